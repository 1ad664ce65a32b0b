// Edits of a .reg document that keep its other lines: each edit changes only
// the lines of what it touches and is kept only when the edited lines read
// back as the edited tree.
#ifndef VTL_PLATFORM_POSIX_REG_EDIT_H
#define VTL_PLATFORM_POSIX_REG_EDIT_H

#include <string>
#include <vector>

#include "platform/posix/reg_text.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

// Edits. A path names a key from its hive down (canonical hive name first);
// a hive always exists. Each edit changes only the lines of what it touches:
// a changed value's lines are replaced, a new value goes at the end of its
// key's last section (or a new section at the end of the file), a deleted
// value's or key's lines are removed. Results: ERROR_SUCCESS;
// ERROR_FILE_NOT_FOUND when the key (or, for a deletion, the value) is
// missing; ERROR_INVALID_PARAMETER when the file can't hold the name (a line
// end in it, an unpaired surrogate). After a failure the document is as it was.
LONG RegDocSetValue(RegDocument* doc, const std::vector<vtl::platform::WString>& path, const vtl::platform::WString& name, DWORD type,
                    const std::vector<BYTE>& data);
LONG RegDocCreateKey(RegDocument* doc, const std::vector<vtl::platform::WString>& path);
LONG RegDocDeleteValue(RegDocument* doc, const std::vector<vtl::platform::WString>& path, const vtl::platform::WString& name);
// The key and everything below it; never a hive.
LONG RegDocDeleteKey(RegDocument* doc, const std::vector<vtl::platform::WString>& path);
// The key's values and subkeys; the key stays.
LONG RegDocClearKey(RegDocument* doc, const std::vector<vtl::platform::WString>& path);

// Merges a .reg text into the document as regedit imports it: keys created,
// values set, "[-KEY]" and "name"=- deleted, one edit after the other. A text
// that does not parse completely is refused whole (ERROR_REGISTRY_CORRUPT,
// 1015, with *damage); a failed edit leaves the document partly merged.
LONG RegDocImport(RegDocument* doc, const std::string& bytes, RegDamage* damage);

}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_REG_EDIT_H
