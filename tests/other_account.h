// A second account for the Linux tests that show what another account on the
// machine can and cannot do to us: "nobody". What it would plant (a link, a
// lock file) is made by the test, run as root, and given to that account,
// which is all that the layer can see of who made it.
#ifndef VTL_TESTS_OTHER_ACCOUNT_H
#define VTL_TESTS_OTHER_ACCOUNT_H

#ifndef _WIN32

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace vtltest {

struct OtherAccount {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The account "nobody"; false, with the reason, when the tests can't give it files
// (they must run as root, and the account must exist and not be ours).
inline bool FindOtherAccount(OtherAccount* account, std::string* whyNot) {
    if (geteuid() != 0) {
        *whyNot = "needs root to act as a second account (nobody)";
        return false;
    }
    const struct passwd* pw = getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == 0) {
        *whyNot = "there is no account nobody";
        return false;
    }
    account->uid = pw->pw_uid;
    account->gid = pw->pw_gid;
    return true;
}

// Gives a file, folder or link to that account, as if it had made it there
// (a plant); false when that fails.
inline bool GiveTo(const OtherAccount& account, const std::string& path) {
    return lchown(path.c_str(), account.uid, account.gid) == 0;
}

}  // namespace vtltest

#endif  // !_WIN32
#endif  // VTL_TESTS_OTHER_ACCOUNT_H
