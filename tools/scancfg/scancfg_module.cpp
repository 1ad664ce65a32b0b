/*
 * Finds a component module on disk, loads it with the platform's loader and creates the settings
 * object through the module's class factory; a step that fails yields a message with advice on
 * what to do. Load must succeed before Create, which calls the entry point that Load stored, and
 * FileVersion works from the path or the handle that Load kept. The default location and the hint
 * in the messages both start from the running program's own file. Loading and version text have
 * separate Windows and Linux branches, while the class factory steps are common to both.
 */
#include "scancfg_module.h"

#include <cstdio>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>
#endif

#include "scancfg_fields.h"
#include "vtlscancfg_ids.h"
#include "vtlscancfg_qkcom.h"

namespace scancfg {

// The cast to DWORD comes before the widening: where unsigned long has 64 bits, a negative HRESULT
// would otherwise be sign-extended to 16 digits and overrun the text's fixed form. Ten characters
// and the terminator fit in buf.
std::string HexResult(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(static_cast<DWORD>(hr)));
    return buf;
}

#ifdef _WIN32
// The first call measures, the second converts. The length is passed explicitly, so n counts no
// terminator; empty text returns early because MultiByteToWideChar treats a length of 0 as an
// error.
static std::wstring Wide(const std::string& s) {
    if (s.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}
// With a length of -1 the count includes the terminator, so n is 0 on failure and 1 for empty
// text, and both give an empty string. For "abc" n is 4 and s gets 3 characters.
static std::string Narrow(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string s(static_cast<size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    return s;
}
#endif

std::string SelfPath() {
#ifdef _WIN32
    std::vector<wchar_t> buf(32768);
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A return equal to the buffer size means that the path was truncated, so it is dropped rather
    // than used in part.
    if (n == 0 || n >= buf.size()) return std::string();
    return Narrow(buf.data());
#else
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return std::string();
    // readlink writes no terminator, so the string is built from the returned length.
    return std::string(buf.data(), static_cast<size_t>(n));
#endif
}

namespace {

bool GetFileAttributesOk(const std::string& path) {
#ifdef _WIN32
    return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    return access(path.c_str(), F_OK) == 0;
#endif
}

}  // namespace

// "/opt/x/scancfg" gives "/opt/x" and "/scancfg" gives "/", which must keep its separator to stay
// the root. Text with no separator gives ".", and so does the empty result of a failed SelfPath.
std::string FolderOf(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos) return ".";
    if (cut == 0) return path.substr(0, 1);
    return path.substr(0, cut);
}

std::string DefaultModulePath() {
#ifdef _WIN32
    return FolderOf(SelfPath()) + "\\" + kModuleFileName;
#else
    return FolderOf(SelfPath()) + "/" + kModuleFileName;
#endif
}

// The module stays loaded until the process ends, as a host keeps its
// modules: its process-wide state (the log settings, the platform layer's
// caches) lives as long as the process does, and a leak checker still sees it.
Module::~Module() {}

#ifdef _WIN64
// _WIN32 is defined in 64-bit builds as well, so _WIN64 has to be tested first, here and in
// ModuleHint.
static const char kNotOfThisBitness[] = "it is not a 64-bit Windows DLL: a 64-bit program loads the win64 module";
#elif defined(_WIN32)
static const char kNotOfThisBitness[] = "it is not a 32-bit Windows DLL: a 32-bit program loads the win32 module";
#endif

// What to do about a module that is missing or can't be loaded: in the build
// folder (it holds CMakeCache.txt) build it; an installed copy needs the
// module's file beside it, as the package installs them.
std::string ModuleHint() {
    const std::string folder = FolderOf(SelfPath());
#ifdef _WIN64
    const char* sep = "\\";
    const char* preset = "win64";
#elif defined(_WIN32)
    const char* sep = "\\";
    const char* preset = "win32";
#else
    const char* sep = "/";
    const char* preset = "posix";
#endif
    if (GetFileAttributesOk(folder + sep + "CMakeCache.txt"))
        return std::string("build it (cmake --build --preset ") + preset +
               " --target vtlscancfg) or give its path with --module PATH";
    return std::string("put ") + kModuleFileName + " beside this program (in " + QuotePath(folder) +
           ", where the package installs it with scancfg) or give its path with --module PATH";
}

// The path is stored before anything can fail, since Create and FileVersion use it later. A false
// return may still leave m_handle set, when the file loaded but lacks the export.
bool Module::Load(const std::string& path, std::string* error) {
    m_path = path;
#ifdef _WIN32
    // Checked apart from the load because LoadLibraryW reports ERROR_MOD_NOT_FOUND both for a
    // missing file and for a missing dependency; after this check the code can be read as the
    // latter.
    DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = "no module at " + QuotePath(path) + "; " + ModuleHint();
        return false;
    }
    HMODULE h = LoadLibraryW(Wide(path).c_str());
    if (h == nullptr) {
        // Read at once: ModuleHint makes further Win32 calls that can overwrite the thread's last
        // error.
        DWORD code = GetLastError();
        const std::string why = code == ERROR_BAD_EXE_FORMAT ? kNotOfThisBitness
                                : code == ERROR_MOD_NOT_FOUND ? "a DLL that it needs is missing"
                                : code == ERROR_ACCESS_DENIED ? "this account may not read it"
                                : code == ERROR_DLL_INIT_FAILED ? "its start-up code failed"
                                : "the loader refused it, Win32 code " + std::to_string(code);
        *error = "cannot load " + QuotePath(path) + " as a module (" + why + "); " + ModuleHint();
        return false;
    }
    m_handle = h;
    m_getClassObject = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(h, "DllGetClassObject")));
#else
    if (access(path.c_str(), F_OK) != 0) {
        *error = "no module at " + QuotePath(path) + "; " + ModuleHint();
        return false;
    }
    // RTLD_NOW resolves the module's undefined functions here, so a missing one fails with a
    // reason instead of at a later call. RTLD_LOCAL keeps its symbols out of the lookup for
    // libraries loaded afterwards.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        // The loader's reason, without the path it begins with (quoted, cut, before it).
        const char* reason = dlerror();
        std::string why = reason ? reason : "unknown reason";
        // For the path "/a/m.so" (7 characters) and the reason "/a/m.so: file too short", the
        // first 9 characters match and go, leaving "file too short".
        if (why.compare(0, path.size() + 2, path + ": ") == 0) why.erase(0, path.size() + 2);
        *error = "cannot load " + QuotePath(path) + " as a module (" + why + "); " + ModuleHint();
        return false;
    }
    m_handle = h;
    m_getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(h, "DllGetClassObject"));
#endif
    if (m_getClassObject == nullptr) {
        *error = QuotePath(path) + " is not a component module: it has no export DllGetClassObject; give the path of " +
                 kModuleFileName + " with --module PATH";
        return false;
    }
    return true;
}

#ifdef _WIN32
std::string Module::FileVersion() const {
    const std::wstring path = Wide(m_path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return std::string();
    std::vector<BYTE> info(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, info.data())) return std::string();
    void* value = nullptr;
    UINT chars = 0;
    // The version string is preferred and the numeric block below is the fallback. Both results
    // point into info, so the text is copied out before info goes.
    if (VerQueryValueW(info.data(), L"\\StringFileInfo\\040904b0\\FileVersion", &value, &chars) && value != nullptr &&
        chars > 0)
        return "file version " + Narrow(static_cast<const wchar_t*>(value));
    VS_FIXEDFILEINFO* fixed = nullptr;
    if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &chars) || fixed == nullptr) return std::string();
    char buf[64];
    // Each 32-bit half packs two 16-bit parts, high part first: 0x00010002 and 0x00030004 print as
    // 1.2.3.4.
    std::snprintf(buf, sizeof buf, "file version %lu.%lu.%lu.%lu", static_cast<unsigned long>(fixed->dwFileVersionMS >> 16),
                  static_cast<unsigned long>(fixed->dwFileVersionMS & 0xFFFF), static_cast<unsigned long>(fixed->dwFileVersionLS >> 16),
                  static_cast<unsigned long>(fixed->dwFileVersionLS & 0xFFFF));
    return buf;
}
#else
namespace {

// Carried through dl_iterate_phdr's void pointer: base selects the object, hex receives the result
// and stays empty when no ID is found.
struct BuildIdSearch {
    ElfW(Addr) base;
    std::string hex;
};

// The NT_GNU_BUILD_ID note of the loaded object at search->base.
int FindBuildId(struct dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<BuildIdSearch*>(data);
    // Returning 0 moves on to the next loaded object; a nonzero return ends the walk.
    if (info->dlpi_addr != search->base) return 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
        const char* end = p + ph.p_memsz;
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
            const char* name = p + sizeof(ElfW(Nhdr));
            // Name and descriptor are each padded to 4 bytes, so a length of 5 advances by 8. The
            // lengths in the header are the unpadded ones.
            const char* desc = name + ((note->n_namesz + 3) & ~3u);
            // A descriptor that would run past the segment ends the scan of that segment before
            // any of it is read.
            if (desc + note->n_descsz > end) break;
            // The name length of 4 counts the terminator after "GNU", hence only 3 characters are
            // compared.
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::string(name, 3) == "GNU") {
                char b[3];
                for (ElfW(Word) k = 0; k < note->n_descsz; ++k) {
                    // Without the unsigned char cast a byte such as 0xAB could be negative and
                    // print as ffffffab, cut to "ff" by the buffer.
                    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(desc[k]));
                    search->hex += b;
                }
                return 1;
            }
            p = desc + ((note->n_descsz + 3) & ~3u);
        }
    }
    return 1;
}

}  // namespace

std::string Module::FileVersion() const {
    if (m_handle == nullptr) return std::string();
    struct link_map* map = nullptr;
    if (dlinfo(m_handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return std::string();
    // l_addr is the same load offset that dl_iterate_phdr reports as dlpi_addr, which is how the
    // callback recognises this module.
    BuildIdSearch search{map->l_addr, std::string()};
    dl_iterate_phdr(FindBuildId, &search);
    if (search.hex.empty()) return "no version (a Linux shared object carries none, and this one has no build ID)";
    return "no version (a Linux shared object carries none); GNU build ID " + search.hex;
}
#endif

// Requires a Load that returned true, as m_getClassObject is called without a null check. Success
// needs both a non-negative HRESULT and a non-null pointer, at the factory step and again at the
// object step.
vtl::util::ComRef<ScanCfgApi> Module::Create(IUnknown* hostTable, std::string* error) {
    void* pv = nullptr;
    HRESULT hr = m_getClassObject(CLSID_ScanCfg, IID_IQKClassFactory, &pv);
    if (hr < 0 || pv == nullptr) {
        *error = "the module " + QuotePath(m_path) +
                 " does not offer the scan settings class {0E1A5123-78E6-49B1-9CC3-84585F98E618} "
                 "(DllGetClassObject returned " + HexResult(hr) + "); give the path of " + kModuleFileName +
                 " with --module PATH";
        return nullptr;
    }
    auto factory = vtl::util::ComRef<qkdk::qkcom::IQKClassFactory>::Adopt(
        static_cast<qkdk::qkcom::IQKClassFactory*>(pv));
    void* object = nullptr;
    hr = factory->CreateInstanceWithHost(hostTable, nullptr, IID_IScanCfg, &object);
    // The factory is let go before the result is examined, so the failure path and the success
    // path both leave it released.
    factory.Reset();
    if (hr < 0 || object == nullptr) {
        *error = "the module " + QuotePath(m_path) + " could not create the scan settings component with this host "
                 "(CreateInstanceWithHost returned " + HexResult(hr) + "); check that the host's registry is writable";
        return nullptr;
    }
    // The cast from void* is valid only because IID_IScanCfg was the interface requested above;
    // the two must change together.
    return vtl::util::ComRef<ScanCfgApi>::Adopt(static_cast<ScanCfgApi*>(object));
}

}  // namespace scancfg
