// The installation the log benchmarks log into: a temporary folder (under
// TMPDIR) with the executable's NetConfig.ini, a registry file naming the data
// folder, and JQV.INI there with action lines going to bench.log beside the
// executable. Setup points the module at it (the environment and the
// platform table's GetModuleFileNameW) and runs the first settings refresh.
#ifndef VTL_BENCH_INSTALL_H
#define VTL_BENCH_INSTALL_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "bench_temp.h"
#include "log/log_internal.h"
#include "platform/win32.h"
#include "util/utf.h"

namespace vtlbench {

inline vtl::util::WString WinPath(const std::string& posix) {
    vtl::util::WString w(posix.begin(), posix.end());
    for (auto& c : w)
        if (c == u'/') c = u'\\';
    return u"Z:" + w;
}

struct BenchInstall {
    TempFolder folder{"vtlbench"};
    std::string dir{folder.Path()};
    vtl::util::WString exe;
    vtl::util::WString logFile;

    // logSizeKb: far above what a run writes, so that the loop never rotates.
    explicit BenchInstall(unsigned long logSizeKb) {
        const std::string data = dir + "/data";
        mkdir(data.c_str(), 0700);
        exe = WinPath(dir + "/host.exe");
        logFile = WinPath(dir + "/bench.log");
        std::string escaped;
        for (char c : "Z:" + data) escaped += c == '/' ? std::string("\\\\") : std::string(1, c);
        const std::string reg = dir + "/registry.reg";
        Write(reg, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Vantel\\BENCH]\n"
                   "\"datapath\"=\"" + escaped + "\"\n");
        setenv("VTL_REGISTRY_FILE", reg.c_str(), 1);
        Write(dir + "/NetConfig.ini", "[SETTING]\nINI=BENCH.1\n");
        Write(data + "/JQV.INI", "[DEBUG]\nLEVEL=0x40\nOUTPUT=1\nLOGSIZE=" + std::to_string(logSizeKb) +
                                     "\nLOGNAME=" + std::string(logFile.begin(), logFile.end()) + "\n");
    }
    static void Write(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "w");
        if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
            perror(path.c_str());
            exit(1);
        }
    }
};

inline BenchInstall* g_install = nullptr;

inline DWORD WINAPI BenchModuleFileName(HMODULE, LPWSTR out, DWORD size) {
    size_t n = g_install->exe.size();
    if (n >= size) n = size - 1;
    memcpy(out, g_install->exe.data(), n * sizeof(WCHAR));
    out[n] = 0;
    return static_cast<DWORD>(n);
}

// Makes the installation on first use, points the module at it and runs a
// first settings refresh (again on each call: another benchmark of the same
// program may have put the platform table back).
inline void PointModuleAtInstall(unsigned long logSizeKb) {
    if (g_install == nullptr) {
        g_install = new BenchInstall(logSizeKb);
        atexit([] { delete g_install; });
    }
    vtl::platform::g_win32.GetModuleFileNameW = &BenchModuleFileName;
    vtl::log::ResetLogSettingsForTest();
    vtl::log::LogMessage(nullptr, 0);
}

}  // namespace vtlbench

#endif  // VTL_BENCH_INSTALL_H
