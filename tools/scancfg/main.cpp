// scancfg: the reference host of the scan settings module. Loads the module at
// run time, creates its component with the local host components, and shows
// and edits the scan settings of the scheduled scan task.
//
// This file: the command line and the dispatch to the commands (scancfg_cli.h
// names the file of each).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "scancfg_cli.h"
#include "scancfg_demo.h"
#include "util/handle.h"
#include "util/utf.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#endif

using namespace scancfg;
using namespace scancfg::cli;
using vtl::util::Utf16ToUtf8;
using vtl::util::Utf8ToUtf16;

namespace {

bool IsHelp(const std::string& a) { return a == "--help" || a == "-h"; }

std::string Upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// --store as show prints it (HKLM\...) or as reg.exe and regedit write it
// (HKEY_LOCAL_MACHINE\...) names the key under HKEY_LOCAL_MACHINE; another
// root is refused. *error is empty when the name is taken.
std::string StoreKeyOf(const std::string& given, std::string* error) {
    const size_t cut = given.find('\\');
    const std::string root = Upper(given.substr(0, cut));
    if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") return cut == std::string::npos ? std::string() : given.substr(cut + 1);
    for (const char* other : {"HKCU", "HKEY_CURRENT_USER", "HKCR", "HKEY_CLASSES_ROOT", "HKU", "HKEY_USERS", "HKCC",
                              "HKEY_CURRENT_CONFIG"})
        if (root == other)
            *error = "--store " + QuoteArg(given) + " is under " + other +
                     "; the store is a key under HKEY_LOCAL_MACHINE (e.g. HKLM\\" + std::string(kDefaultStore) + ")";
    return given;
}

#ifndef VTL_VERSION
#define VTL_VERSION "unknown"
#endif

// scancfg --version: this program's version (on Windows read back from its
// own version resource, which is what the shell and installers show) and
// what the module it loads says of its own.
int PrintVersion(const Options& o) {
#ifdef _WIN32
    const WString self = Utf8ToUtf16(SelfPath());
    DWORD ignored = 0;
    const DWORD size = self.empty() ? 0 : GetFileVersionInfoSizeW(self.c_str(), &ignored);
    std::vector<BYTE> info(size);
    auto text = [&](const wchar_t* name) -> std::string {
        void* value = nullptr;
        UINT chars = 0;
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
        if (!VerQueryValueW(info.data(), path.c_str(), &value, &chars) || value == nullptr) return std::string();
        const wchar_t* w = static_cast<const wchar_t*>(value);
        return Utf16ToUtf8(WString(w, w + std::wcslen(w)));
    };
    if (size == 0 || !GetFileVersionInfoW(self.c_str(), 0, size, info.data()) ||
        text(L"FileVersion").empty()) {
        std::fprintf(stderr, "scancfg: this program carries no version resource (built %s)\n", VTL_VERSION);
        return kExitFailure;
    }
    std::printf("scancfg %s (%s %s)\n", text(L"FileVersion").c_str(), text(L"ProductName").c_str(),
                text(L"ProductVersion").c_str());
#else
    std::printf("scancfg %s (vtlscancfg %s)\n", VTL_VERSION, VTL_VERSION);
#endif
    Module module;
    std::string error;
    if (!module.Load(ModulePath(o), &error)) {
        std::fflush(stdout);
        return Failure(error);
    }
    const std::string version = module.FileVersion();
    std::printf("module %s: %s\n", Printable(module.Path()).c_str(),
                version.empty() ? "its version can't be read" : Printable(version).c_str());
    return kExitOk;
}

int Run(const std::vector<std::string>& argv) {
    Options o;
    bool version = false;
    const size_t argc = argv.size();
    for (size_t i = 1; i < argc; ++i) {
        const std::string& a = argv[i];
        if (a == "--module" || a == "--store") {
            if (i + 1 >= argc) return UsageError(a + " needs a value, e.g. " + a + (a == "--module" ? " ./" + std::string(kModuleFileName) : " " + std::string(kDefaultStore)));
            if (a == "--store") o.storeGiven = true;
            (a == "--module" ? o.module : o.store) = argv[++i];
        } else if (a.rfind("--module=", 0) == 0) {
            o.module = a.substr(9);
        } else if (a.rfind("--store=", 0) == 0) {
            o.store = a.substr(8);
            o.storeGiven = true;
        } else if (IsHelp(a)) {
            o.help = true;
        } else if (a == "--version" && o.command.empty()) {
            version = true;
        } else if (o.command.empty() && (a.empty() || a[0] != '-')) {
            o.command = a;
        } else if (o.command.empty()) {
            return UsageError("unknown option " + QuoteArg(a) + "; see scancfg --help");
        } else {
            o.args.push_back(a);
        }
    }
    if (o.storeGiven) {
        std::string error;
        o.store = StoreKeyOf(o.store, &error);
        if (!error.empty()) return UsageError(error);
    }
    if (o.store.empty()) return UsageError("--store needs a registry key, e.g. " + std::string(kDefaultStore));
    if (version && !o.help) return PrintVersion(o);
    if (o.command == "help" && !(o.help && o.args.empty())) {
        o.help = true;
        o.command = o.args.empty() ? std::string() : o.args[0];
        o.args.clear();
    }
    if (o.command.empty()) {
        if (o.help) {
            std::fputs(ProgramHelp().c_str(), stdout);
            return kExitOk;
        }
        std::fputs(ProgramHelp().c_str(), stderr);
        return UsageError("no command given; try scancfg show");
    }
    struct Command {
        const char* name;
        std::string (*help)();
        int (*run)(const Options&);
    };
    static const Command commands[] = {
        {"show", [] { return std::string(kShowHelp); }, CmdShow},
        {"get", [] { return std::string(kGetHelp); }, CmdGet},
        {"set", SetHelp, CmdSet},
        {"reset", ResetHelp, CmdReset},
        {"lock", LockHelp, CmdLock},
        {"export", [] { return std::string(kExportHelp); }, CmdExport},
        {"import", [] { return std::string(kImportHelp); }, CmdImport},
        {"demo", [] { return std::string(kDemoHelp); },
         [](const Options& opt) { return RunDemo(opt.module, opt.storeGiven ? opt.store : std::string(), opt.args); }},
        {"help", [] { return std::string(kHelpHelp); }, nullptr},
    };
    for (const auto& c : commands) {
        if (o.command != c.name) continue;
        if (o.help) return std::fputs(c.help().c_str(), stdout), kExitOk;
        if (c.run != nullptr) return c.run(o);
    }
    return UsageError("unknown command " + QuoteArg(o.command) + "; the commands are show, get, set, reset, lock, export, import, demo, help");
}

// The arguments as UTF-8: on Windows from the UTF-16 command line (the ANSI
// argv loses what the code page lacks), elsewhere as given.
bool Arguments(int argc, char** argv, std::vector<std::string>* out, std::string* error) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int n = 0;
    LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
    const vtl::util::LocalMemory owned(w);
    if (w == nullptr) {
        *error = "cannot read the command line (Windows error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    for (int i = 0; i < n; ++i) {
        const int len = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w[i], -1, nullptr, 0, nullptr, nullptr);
        if (len <= 0) {
            *error = "argument " + std::to_string(i) + " is not valid UTF-16 (a lone surrogate)";
            return false;
        }
        std::string s(static_cast<size_t>(len - 1), '\0');
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w[i], -1, &s[0], len, nullptr, nullptr);
        out->push_back(s);
    }
#else
    (void)error;
    for (int i = 0; i < argc; ++i) out->push_back(argv[i]);
#endif
    return true;
}

}  // namespace

#ifdef _WIN32
// What this program prints is UTF-8: a console shows it as such while the
// program runs, and gets its own code page back at the end.
struct ConsoleUtf8 {
    UINT old = GetConsoleOutputCP();
    ConsoleUtf8() {
        if (old != 0) SetConsoleOutputCP(CP_UTF8);
    }
    ~ConsoleUtf8() {
        std::fflush(stdout);
        if (old != 0) SetConsoleOutputCP(old);
    }
};
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    const ConsoleUtf8 console;
#else
    // A write past the file size limit fails with EFBIG and is reported,
    // instead of ending the process in the middle of it.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    try {
        std::vector<std::string> args;
        std::string error;
        if (!Arguments(argc, argv, &args, &error)) return UsageError(error);
        if (const char* fault = std::getenv("VTL_SCANCFG_TEST_THROW"); fault != nullptr && *fault != 0)
            throw std::runtime_error(std::string("test fault ") + fault);  // the tests' way into the handler below
        const int rc = Run(args);
        std::fflush(stdout);
        return rc;
    } catch (const std::bad_alloc&) {
        return Failure("out of memory; nothing more was done");
    } catch (const std::exception& e) {
        return Failure(std::string("internal error: ") + e.what() + "; the store is as the last report says");
    } catch (...) {
        return Failure("internal error; the store is as the last report says");
    }
}

