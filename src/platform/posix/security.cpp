// Security descriptors from SDDL strings. Linux has no access lists on named
// objects; what the layer keeps of a descriptor is the access that it grants
// Everyone, which decides whether a named mutex's lock file may be opened by
// other accounts. The string is still read whole and refused when it is not
// well formed, as Windows does.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/posix/posix_internal.h"
#include "platform/posix/security.h"

#ifndef ERROR_UNKNOWN_REVISION
#define ERROR_UNKNOWN_REVISION 1305L
#endif
#ifndef ERROR_INVALID_ACL
#define ERROR_INVALID_ACL 1336L
#endif

namespace vtl {
namespace platform {
namespace posix {
namespace {

constexpr uint32_t kMagic = 0x53445631;  // "SDV1"

struct Descriptor {
    uint32_t magic;
    DWORD everyoneAllowed;
    DWORD everyoneDenied;
};

// Rights of an ACE: a number (0x hex, 0 octal or decimal) or two-letter codes.
bool ParseRights(const std::string& text, DWORD* rights) {
    if (text.empty()) return false;
    if (text[0] >= '0' && text[0] <= '9') {
        char* end = nullptr;
        unsigned long v = strtoul(text.c_str(), &end, 0);
        if (end == nullptr || *end != 0 || v > 0xFFFFFFFFul) return false;
        *rights = static_cast<DWORD>(v);
        return true;
    }
    if (text.size() % 2 != 0) return false;
    struct Code {
        const char* name;
        DWORD rights;
    };
    static const Code kCodes[] = {
        {"GA", MUTEX_ALL_ACCESS}, {"GX", SYNCHRONIZE}, {"GR", 0x00020001u}, {"GW", 0x00020000u},
        {"RC", 0x00020000u},      {"SD", 0x00010000u}, {"WD", 0x00040000u}, {"WO", 0x00080000u},
    };
    DWORD all = 0;
    for (size_t i = 0; i < text.size(); i += 2) {
        bool known = false;
        for (const Code& c : kCodes) {
            if (text.compare(i, 2, c.name) == 0) {
                all |= c.rights;
                known = true;
            }
        }
        if (!known) return false;
    }
    *rights = all;
    return true;
}

bool ValidSid(const std::string& sid) {
    if (sid.size() == 2) return sid[0] >= 'A' && sid[0] <= 'Z' && sid[1] >= 'A' && sid[1] <= 'Z';
    return sid.compare(0, 4, "S-1-") == 0 && sid.find_first_not_of("S-0123456789") == std::string::npos;
}

// "(type;flags;rights;object;inherited object;sid)" from pos, past its ")".
bool ParseAce(const std::string& s, size_t* pos, Descriptor* d, bool dacl) {
    size_t close = s.find(')', *pos);
    if (s[*pos] != '(' || close == std::string::npos) return false;
    std::string body = s.substr(*pos + 1, close - *pos - 1);
    *pos = close + 1;
    std::string fields[6];
    size_t start = 0;
    for (int i = 0; i < 6; ++i) {
        size_t semi = body.find(';', start);
        if ((i < 5) != (semi != std::string::npos)) return false;
        fields[i] = body.substr(start, (i < 5 ? semi : body.size()) - start);
        start = semi + 1;
    }
    DWORD rights = 0;
    if (fields[0].empty() || !ParseRights(fields[2], &rights) || !ValidSid(fields[5])) return false;
    if (dacl && fields[5] == "WD") {
        if (fields[0] == "A") d->everyoneAllowed |= rights;
        else if (fields[0] == "D") d->everyoneDenied |= rights;
    }
    return true;
}

// Whether an "O:", "G:", "D:" or "S:" part begins at i.
bool PartStartsAt(const std::string& s, size_t i) {
    return i + 1 < s.size() && s[i + 1] == ':' && strchr("OGDS", s[i]) != nullptr;
}

// ERROR_SUCCESS, or why the string is refused: a malformed entry of an
// access list is ERROR_INVALID_ACL, anything else ERROR_INVALID_PARAMETER, as
// Windows answers.
DWORD ParseSddl(const std::string& s, Descriptor* d) {
    size_t pos = 0;
    while (pos < s.size()) {
        if (!PartStartsAt(s, pos)) return ERROR_INVALID_PARAMETER;
        char part = s[pos];
        pos += 2;
        if (part == 'O' || part == 'G') {
            size_t end = pos;
            while (end < s.size() && !PartStartsAt(s, end)) ++end;
            if (!ValidSid(s.substr(pos, end - pos))) return ERROR_INVALID_PARAMETER;
            pos = end;
        } else {
            while (pos < s.size() && s[pos] != '(' && !PartStartsAt(s, pos)) ++pos;  // the list's flags
            while (pos < s.size() && s[pos] == '(')
                if (!ParseAce(s, &pos, d, part == 'D')) return ERROR_INVALID_ACL;
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

DWORD EveryoneAccess(const SECURITY_ATTRIBUTES* sa) {
    if (sa == nullptr || sa->lpSecurityDescriptor == nullptr) return 0;
    const Descriptor* d = static_cast<const Descriptor*>(sa->lpSecurityDescriptor);
    if (d->magic != kMagic) return 0;
    return d->everyoneAllowed & ~d->everyoneDenied;
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl

using namespace vtl::platform::posix;

BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                                 DWORD StringSDRevision,
                                                                 PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                                 PULONG SecurityDescriptorSize) {
    if (StringSecurityDescriptor == nullptr || SecurityDescriptor == nullptr) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (StringSDRevision != SDDL_REVISION_1) {
        SetLastErrorCode(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    Descriptor parsed = {kMagic, 0, 0};
    DWORD refused = ERROR_SUCCESS;
    try {
        refused = ParseSddl(vtl::platform::Utf16ToUtf8(StringSecurityDescriptor), &parsed);
    } catch (...) {
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (refused != ERROR_SUCCESS) {
        SetLastErrorCode(refused);
        return FALSE;
    }
    Descriptor* d = static_cast<Descriptor*>(malloc(sizeof(Descriptor)));
    if (d == nullptr) {
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *d = parsed;
    *SecurityDescriptor = d;
    if (SecurityDescriptorSize != nullptr) *SecurityDescriptorSize = sizeof(Descriptor);
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}

// Frees what the layer's functions allocated for the caller.
HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    free(hMem);
    return nullptr;
}
