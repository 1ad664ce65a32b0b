#include "scancfg_demo.h"

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/programs.h"

extern char** environ;
#endif

#include "hostlocal.h"
#include "scancfg_cli.h"
#include "scancfg_errors.h"
#include "scancfg_fields.h"
#include "scancfg_install.h"
#include "scancfg_module.h"
#include "util/command_line.h"
#include "util/handle.h"
#include "util/utf.h"

namespace fs = std::filesystem;
using vtl::platform::g_win32;
using vtl::util::Utf16ToUtf8;
using vtl::util::Utf8ToUtf16;
namespace scancfg {

namespace st = vtl::scan_settings;

namespace {

const char kProductCodeBase[] = "VTLDEMO";
// The file that marks a folder as a demo installation of this program, with
// the product code and store key it made.
const char kMarker[] = "scancfg-demo.txt";
const char kMarkerFirstLine[] = "scancfg demo installation";

#ifdef _WIN32
const char kProgramName[] = "scancfg.exe";
#else
const char kProgramName[] = "scancfg";
#endif

int Fail(const std::string& message) {
    std::fprintf(stderr, "scancfg demo: %s\n", message.c_str());
    return cli::kExitFailure;
}

bool WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

bool SetRegValue(const WString& key, const WCHAR* name, DWORD type, const void* data, DWORD cb) {
    vtl::util::RegKey h;
    if (g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                nullptr, h.Receive(), nullptr) != ERROR_SUCCESS)
        return false;
    return g_win32.RegSetValueExW(h.Get(), name, 0, type, static_cast<const BYTE*>(data), cb) == ERROR_SUCCESS;
}

// A word as a shell takes it back: as it is when it holds only characters
// that no shell treats specially, else quoted (POSIX: '...' with ' as '\'';
// Windows: "..." , which a path can't contain).
std::string ShellQuote(const std::string& word) {
    bool plain = !word.empty();
    for (unsigned char c : word)
        plain &= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
                 std::string("_-./:@%+,=\\").find(static_cast<char>(c)) != std::string::npos;
#ifdef _WIN32
    return plain ? word : "\"" + word + "\"";
#else
    if (plain && word.find('\\') == std::string::npos) return word;
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
#endif
}

// Runs the program copy with these arguments, its output going to ours; its
// exit status, or -1 with *why when it could not be started or did not end.
int RunCopy(const fs::path& program, const std::vector<std::string>& args, std::string* why) {
    std::string shown = "$ scancfg";
    for (const auto& a : args) shown += " " + a;
    std::printf("\n%s\n", shown.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    std::vector<std::wstring> quoted;
    quoted.push_back(vtl::util::QuoteCommandLineArg(program.wstring()));
    for (const auto& a : args) {
        const WString u = Utf8ToUtf16(a);
        quoted.push_back(vtl::util::QuoteCommandLineArg(std::wstring(u.begin(), u.end())));
    }
    std::vector<const wchar_t*> argv;
    for (const auto& q : quoted) argv.push_back(q.c_str());
    argv.push_back(nullptr);
    errno = 0;
    intptr_t rc = _wspawnv(_P_WAIT, program.wstring().c_str(), argv.data());
    if (rc == -1) *why = "could not start " + QuotePath(program.u8string()) + ": " + std::strerror(errno);
    return static_cast<int>(rc);
#else
    // The arguments are made before the start: nothing runs between fork and exec.
    std::vector<std::string> strings;
    strings.push_back(program.string());
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : strings) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (const int e = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); e != 0) {
        *why = "could not start " + QuotePath(program.string()) + ": " + std::strerror(e);
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        *why = "lost the copy " + QuotePath(program.string()) + " while it ran: " + std::strerror(errno);
        return -1;
    }
    if (WIFSIGNALED(status)) {
        *why = "the copy " + QuotePath(program.string()) + " was ended by signal " + std::to_string(WTERMSIG(status)) +
               " (" + strsignal(WTERMSIG(status)) + ")";
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

fs::path FreshFolder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = ".";
#ifdef _WIN32
    unsigned long pid = GetCurrentProcessId();
#else
    unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    for (unsigned n = 0; n < 1000; ++n) {
        fs::path p = base / ("scancfg-demo-" + std::to_string(pid) + (n ? "-" + std::to_string(n) : ""));
        if (fs::create_directory(p, ec)) return p;
    }
    return fs::path();
}

// What an earlier demo in the folder recorded: its product code and store key.
struct Marker {
    std::string productCode;
    std::string store;
};

bool ReadMarker(const fs::path& file, Marker* m) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line != kMarkerFirstLine) return false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("product=", 0) == 0) m->productCode = line.substr(8);
        else if (line.rfind("store=", 0) == 0) m->store = line.substr(6);
    }
    return !m->productCode.empty() && !m->store.empty();
}

// The first entry of an earlier demo's folder that the demo does not make
// (its program, module, on Linux the platform library, files, data folder,
// registry file with its lock and temporary files, and the log files), or
// empty.
std::string ForeignEntry(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().u8string();
        bool made = name == kProgramName || name == kModuleFileName || name == kMarker || name == "NetConfig.ini" ||
                    name == "data" || name == "logfiles" || name.rfind("registry.reg", 0) == 0 ||
                    (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0);
#ifndef _WIN32
        made = made || name == vtl::platform::posix::kLayerLibraryName;
#endif
        if (!made) return name;
    }
    return std::string();
}

// Whether any of the installation keys of a product code exist.
bool ProductKeysExist(const std::string& code) {
    const std::optional<WString> cpuKey = CpuLimitKey(Utf8ToUtf16(code));
    return KeyExists(WTXT("Software\\Vantel\\") + Utf8ToUtf16(code)) || (cpuKey && KeyExists(*cpuKey));
}

// The demo's folder and the files in it.
struct DemoFolder {
    fs::path dir;
    fs::path program;
    fs::path data;
    fs::path registry;  // Linux: the demo's registry file
    Marker earlier;     // what an earlier demo in it recorded
    bool ours = false;  // an earlier demo's folder, made again
};

// The command's own arguments: --dir DIR (or --dir=DIR) at most.
int ParseDemoArgs(const std::vector<std::string>& args, fs::path* dir) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--dir" && i + 1 < args.size()) {
            *dir = fs::u8path(args[++i]);
        } else if (args[i].rfind("--dir=", 0) == 0) {
            *dir = fs::u8path(args[i].substr(6));
        } else {
            std::fprintf(stderr, "scancfg: demo takes only --dir DIR, not %s; see scancfg demo --help\n", QuoteArg(args[i]).c_str());
            return cli::kExitUsage;
        }
    }
    return cli::kExitOk;
}

// The folder: new, empty, or an earlier demo's. Anything else is the user's
// and stays as it is.
int PrepareDemoFolder(DemoFolder* f) {
    std::error_code ec;
    fs::path& dir = f->dir;
    // Refused up front: the module could never find an installation there.
    const std::string longest = std::string("\\") + kProgramName + ".log";
    if (dir.empty()) {
        dir = FreshFolder();
        if (dir.empty()) return Fail("could not make a folder under the temporary folder; give one with --dir DIR");
        if (const std::string problem = FolderProblem(dir.u8string(), longest); !problem.empty()) {
            fs::remove(dir, ec);  // the empty folder just made
            return Fail(problem + " (the temporary folder; give another with --dir DIR)");
        }
    } else {
        dir = fs::absolute(dir, ec);
        if (const std::string problem = FolderProblem(dir.u8string(), longest); !problem.empty()) return Fail(problem);
        if (fs::exists(fs::symlink_status(dir, ec))) {
            if (!fs::is_directory(fs::symlink_status(dir, ec)))
                return Fail(QuotePath(dir.u8string()) + " exists and is not a folder; give a new or empty folder with --dir");
            f->ours = ReadMarker(dir / kMarker, &f->earlier);
            if (!f->ours && !fs::is_empty(dir, ec))
                return Fail("the folder " + QuotePath(dir.u8string()) +
                            " holds files that no demo of this program made (it has no " + kMarker +
                            "); nothing was changed: give a new or empty folder with --dir");
            if (const std::string foreign = f->ours ? ForeignEntry(dir) : std::string(); !foreign.empty())
                return Fail("the folder " + QuotePath(dir.u8string()) + " of an earlier demo also holds " +
                            QuotePath(foreign) + ", which no demo makes; nothing was changed: move it away or give "
                            "another folder with --dir");
        } else {
            fs::create_directories(dir, ec);
            if (!fs::is_directory(dir, ec)) return Fail("could not make the folder " + QuotePath(dir.u8string()) + ": " + ec.message());
        }
    }
    dir = fs::absolute(dir, ec);
    f->program = dir / kProgramName;
    f->data = dir / "data";
    f->registry = dir / "registry.reg";
    std::printf("Demo installation in %s%s\n", Printable(dir.u8string()).c_str(), f->ours ? " (an earlier demo's, made again)" : "");
    return cli::kExitOk;
}

// Linux: the registry of this demo is a file of its own; the program copies
// started below find it through the environment. Windows: the system's.
int UseDemoRegistry(const DemoFolder& f) {
#ifdef _WIN32
    (void)f;
#else
    if (!WriteFile(f.registry, "Windows Registry Editor Version 5.00\r\n\r\n")) return Fail("could not write the registry file");
    setenv("VTL_REGISTRY_FILE", f.registry.c_str(), 1);
#endif
    return cli::kExitOk;
}

// The store key that a new demo of product code uses unless --store names one.
std::string DemoStoreKey(const std::string& code) {
#ifdef _WIN32
    return "Software\\Vantel\\ScanCfg\\" + code;
#else
    (void)code;  // the demo's registry file is its own
    return kDefaultStore;
#endif
}

// The product code and store key: the earlier demo's, or the first ones whose
// keys do not exist, so that no key another installation or demo made is
// written.
int ChooseProductAndStore(const DemoFolder& f, const std::string& storeGiven, std::string* productCode,
                          std::string* store) {
    *productCode = f.earlier.productCode;
    *store = f.earlier.store;
    if (f.ours) {
        if (!storeGiven.empty() && storeGiven != *store)
            return Fail("this folder's demo uses the store key HKLM\\" + *store + "; leave out --store (or give that one)");
        return cli::kExitOk;
    }
    for (int n = 1; n <= 100 && productCode->empty(); ++n) {
        const std::string code = kProductCodeBase + (n == 1 ? std::string() : std::to_string(n));
        const std::string key = storeGiven.empty() ? DemoStoreKey(code) : storeGiven;
        if (ProductKeysExist(code)) continue;
        if (KeyExists(Utf8ToUtf16(key))) {
            if (!storeGiven.empty())
                return Fail("the store key HKLM\\" + key + " exists and no demo made it; nothing was changed: leave out --store");
            continue;
        }
        *productCode = code;
        *store = key;
    }
    if (productCode->empty()) return Fail("every product code from VTLDEMO to VTLDEMO100 is in use; remove an old demo's keys");
    return cli::kExitOk;
}

// source into the folder as target; a copy an earlier demo made is replaced
// (removed first: overwriting in place fails on some Windows file systems).
// A failure names what and where it went.
int CopyBeside(const fs::path& source, const fs::path& target, const std::string& what, const fs::path& where) {
    std::error_code ec;
    if (fs::equivalent(source, target, ec)) return cli::kExitOk;
    fs::remove(target, ec);
    fs::copy_file(source, target, ec);
    if (ec) return Fail("could not copy " + what + " to " + QuotePath(where.u8string()) + ": " + ec.message());
    return cli::kExitOk;
}

// The mark, the host program and the module side by side (the installation
// file is looked for beside the host's executable), on Linux the platform
// library that both link (found beside them through their run path $ORIGIN),
// the installation file and the log settings.
int WriteDemoFiles(const DemoFolder& f, const fs::path& moduleSource, const std::string& productCode,
                   const std::string& store) {
    // The mark goes first: a demo cut short is still known as ours.
    if (!WriteFile(f.dir / kMarker, std::string(kMarkerFirstLine) + "\nproduct=" + productCode + "\nstore=" + store + "\n"))
        return Fail("could not write " + QuotePath((f.dir / kMarker).u8string()));
    if (int rc = CopyBeside(fs::u8path(SelfPath()), f.program, "this program", f.program); rc != cli::kExitOk) return rc;
    if (int rc = CopyBeside(moduleSource, f.dir / kModuleFileName, "the module", f.dir); rc != cli::kExitOk) return rc;
#ifndef _WIN32
    const fs::path layerSource = fs::u8path(vtl::platform::posix::LayerLibraryPath());
    if (layerSource.empty()) return Fail("could not find the file of the platform library this program loaded");
    if (int rc = CopyBeside(layerSource, f.dir / vtl::platform::posix::kLayerLibraryName, "the platform library", f.dir);
        rc != cli::kExitOk)
        return rc;
#endif
    if (!WriteFile(f.dir / "NetConfig.ini", "[SETTING]\r\nINI=" + productCode + ".ini\r\n"))
        return Fail("could not write NetConfig.ini in " + QuotePath(f.dir.u8string()));
    std::error_code ec;
    fs::create_directories(f.data, ec);
    if (!WriteFile(f.data / "JQV.INI", "[DEBUG]\r\nLEVEL=0xFF\r\nLOG=1\r\nOUTPUT=1\r\n"))
        return Fail("could not write the log settings file in " + QuotePath(f.data.u8string()));
    std::printf("  %-28s the mark of this demo: product %s, store HKLM\\%s\n", kMarker, productCode.c_str(), store.c_str());
    std::printf("  %-28s [SETTING] INI=%s.ini (product code %s)\n", "NetConfig.ini", productCode.c_str(), productCode.c_str());
    std::printf("  %-28s [DEBUG] LEVEL=0xFF LOG=1 OUTPUT=1 (log to file)\n", "data/JQV.INI");
#ifndef _WIN32
    std::printf("  %-28s the registry (VTL_REGISTRY_FILE)\n", "registry.reg");
#endif
    return cli::kExitOk;
}

// The product's keys: the data path and the CPU-limit level.
int WriteProductKeys(const DemoFolder& f, const std::string& productCode) {
    const WString code = Utf8ToUtf16(productCode);
    const std::optional<WString> cpuKey = CpuLimitKey(code);
    if (!cpuKey) return Fail("the product code " + Printable(productCode) + " names no CPU-limit key: " + NoCpuLimitKeyWhy(code));
    const WString dataPath = WinPathOf(f.data.u8string());
    const WString productKey = WTXT("Software\\Vantel\\") + code;
    if (!SetRegValue(productKey, WTXT("datapath"), REG_SZ, dataPath.c_str(),
                     static_cast<DWORD>((dataPath.size() + 1) * sizeof(WCHAR))))
        return Fail("could not write HKLM\\" + Utf16ToUtf8(productKey) + "; check that the registry is writable");
    const DWORD cpuLimit = st::CpuLimitPercent(1);
    if (!SetRegValue(*cpuKey, st::kCpuLimitValue, REG_DWORD, &cpuLimit, sizeof cpuLimit))
        return Fail("could not write HKLM\\" + Utf16ToUtf8(*cpuKey));
    std::printf("  HKLM\\%s  datapath = %s\n", Utf16ToUtf8(productKey).c_str(), Printable(Utf16ToUtf8(dataPath)).c_str());
    std::printf("  HKLM\\%s  %s = %lu\n", Utf16ToUtf8(*cpuKey).c_str(), Utf16ToUtf8(st::kCpuLimitValue).c_str(),
                static_cast<unsigned long>(cpuLimit));
    return cli::kExitOk;
}

// The host's settings store: the scheduled scan task's settings, its three
// locks (all open) and block 25.
int FillDemoStore(const std::string& store) {
    vtlhost::LocalHost host(Utf8ToUtf16(store).c_str());
    host.EraseStore();
    // The demo's settings as a record; each setting is stored as the module
    // would store it.
    ScanCfgRecord demo{};
    demo.FileTypeFilter = 0x1F7;
    demo.PackageSizeLimit = 35;
    demo.AutoTreatInfected = 1;
    demo.Options = SCF_PACKAGE_SIZE_LIMIT | SCF_ONLY_SCAN_POP_MALWARE | SCF_USE_AI;
    bool stored = true;
    for (const auto& s : st::kSettings)
        if (s.source == st::SettingSource::kStore) stored = stored && host.PutDword(st::kService, s.key, st::StoredValue(demo, s));
    for (const auto& g : st::kLockGroups) stored = stored && host.PutDword(st::kService, g.lockKey, 0);
    if (!stored) return Fail("could not write the host's settings store HKLM\\" + store);
    std::vector<BYTE> block(SCANCFG_BLOCK25_SIZE);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<BYTE>((i * 7 + 3) & 0xFF);
    if (!host.PutBlock(block.data(), static_cast<DWORD>(block.size()))) return Fail("could not write block 25");
    std::printf("  HKLM\\%s  the host's settings store and block 25\n", store.c_str());
    return cli::kExitOk;
}

// The store's arguments for the program copy: none for the default store.
std::vector<std::string> StoreArgs(const std::string& store) {
    if (store == kDefaultStore) return {};
    return {"--store", store};
}

// Runs the program copy through the demo's commands, each with the exit
// status it must end with: the second set asks for changes that the lock
// holds back, so it ends with kExitHeldBack.
int RunDemoCommands(const DemoFolder& f, const std::string& store) {
    const std::vector<std::string> common = StoreArgs(store);
    const struct {
        std::vector<std::string> args;
        int exitStatus;
    } steps[] = {
        {{"show"}, cli::kExitOk},
        {{"set", "CpuLimitLevel=0", "UseAI=off", "FileTypeFilter=0xf7", "--follow-log"}, cli::kExitOk},
        {{"lock", "scan-scope", "on"}, cli::kExitOk},
        {{"set", "CpuLimitLevel=2", "PackageSizeLimit=50", "AutoTreatInfected=2", "AlertSound=on", "--follow-log"},
         cli::kExitHeldBack},
        {{"lock"}, cli::kExitOk},
        {{"show"}, cli::kExitOk},
    };
    for (const auto& step : steps) {
        std::vector<std::string> args = step.args;
        args.insert(args.end(), common.begin(), common.end());
        std::string why;
        const int rc = RunCopy(f.program, args, &why);
        if (!why.empty()) return Fail("the step \"scancfg " + step.args[0] + "\" failed: " + why);
        if (rc != step.exitStatus)
            return Fail("the step \"scancfg " + step.args[0] + "\" ended with exit status " + std::to_string(rc) +
                        " instead of " + std::to_string(step.exitStatus));
        if (rc != cli::kExitOk) std::printf("(exit status %d: done, except what the lock held back, as it should)\n", rc);
    }
    return cli::kExitOk;
}

// How to go on with the installation: the line is quoted for the shell it is
// pasted into (cmd on Windows, a POSIX shell on Linux).
void PrintHowToGoOn(const DemoFolder& f, const std::string& store) {
    const std::string storeArg = store == kDefaultStore ? std::string() : " --store " + ShellQuote(store);
    std::printf("\nThe demo installation stays in %s; to go on with it:\n", Printable(f.dir.u8string()).c_str());
#ifdef _WIN32
    std::printf("  \"%s\" show%s\n", Printable(f.program.u8string()).c_str(), storeArg.c_str());
#else
    std::printf("  VTL_REGISTRY_FILE=%s %s show%s\n", Printable(ShellQuote(f.registry.string())).c_str(),
                Printable(ShellQuote(f.program.string())).c_str(), storeArg.c_str());
#endif
}

}  // namespace

int RunDemo(const std::string& module, const std::string& storeGiven, const std::vector<std::string>& args) {
    DemoFolder folder;
    if (int rc = ParseDemoArgs(args, &folder.dir); rc != cli::kExitOk) return rc;
    const fs::path moduleSource = fs::u8path(module.empty() ? DefaultModulePath() : module);
    std::error_code ec;
    if (!fs::is_regular_file(moduleSource, ec))
        return Fail("no module at " + QuotePath(moduleSource.u8string()) + "; " + ModuleHint());
    std::string productCode, store;
    if (int rc = PrepareDemoFolder(&folder); rc != cli::kExitOk) return rc;
    if (int rc = UseDemoRegistry(folder); rc != cli::kExitOk) return rc;
    if (int rc = ChooseProductAndStore(folder, storeGiven, &productCode, &store); rc != cli::kExitOk) return rc;
    if (int rc = WriteDemoFiles(folder, moduleSource, productCode, store); rc != cli::kExitOk) return rc;
    if (int rc = WriteProductKeys(folder, productCode); rc != cli::kExitOk) return rc;
    if (int rc = FillDemoStore(store); rc != cli::kExitOk) return rc;
    if (int rc = RunDemoCommands(folder, store); rc != cli::kExitOk) return rc;
    PrintHowToGoOn(folder, store);
    return cli::kExitOk;
}

}  // namespace scancfg
