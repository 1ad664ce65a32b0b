// Fuzzes the composition of a log line and its dispatch to the log file, on
// arbitrary messages and levels with the local time and the process and thread
// identifiers steered. The log settings come from stand-ins of the profile
// functions (every level, logging on, file output only, a log file in a
// private folder); the viewer is never looked up.
//
// Invariants: the line is the time, the two identifiers, ": ", the level's tag,
// the message and "\r\n", as composed here independently, cut to 2047 units
// and terminated within its 2048; LogMessage appends exactly that line (as
// bytes, for an ASCII message) to the file when the level passes the mask, and
// nothing otherwise.
#include <fuzzer/FuzzedDataProvider.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "fuzz_support.h"
#include "log/log_internal.h"

using namespace vtlfuzz;
using vtl::platform::g_win32;

namespace {

SYSTEMTIME g_time;
DWORD g_pid, g_tid;
WString g_logName;

void WINAPI FakeLocalTime(LPSYSTEMTIME t) { *t = g_time; }
DWORD WINAPI FakePid(void) { return g_pid; }
DWORD WINAPI FakeTid(void) { return g_tid; }
DWORD WINAPI FakeTick(void) { return 50000; }  // one refresh, at the first call

bool Is(LPCWSTR s, const char* what) {
    if (s == nullptr) return false;
    size_t i = 0;
    for (; s[i] != 0 && what[i] != 0; ++i)
        if (s[i] != static_cast<WCHAR>(what[i])) return false;
    return s[i] == 0 && what[i] == 0;
}

DWORD WINAPI FakeProfileString(LPCWSTR app, LPCWSTR key, LPCWSTR def, LPWSTR out, DWORD size, LPCWSTR file) {
    if (out == nullptr || size == 0) return 0;
    WString text;
    if (Is(app, "DEBUG")) {
        const char* v = Is(key, "LEVEL") ? "0xFFFFFFFF" : Is(key, "LOG") ? "1" : Is(key, "OUTPUT") ? "1" : "";
        for (const char* p = v; *p; ++p) text.push_back(static_cast<WCHAR>(*p));
        if (Is(key, "LOGNAME")) text = g_logName;
    }
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(out, text.data(), n * sizeof(WCHAR));
    out[n] = 0;
    return static_cast<DWORD>(n);
}

UINT WINAPI FakeProfileInt(LPCWSTR, LPCWSTR, INT, LPCWSTR) { return 1024; }  // 1 MiB: no rotation here

LONG WINAPI NoKey(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY result) {
    if (result) *result = nullptr;
    return ERROR_FILE_NOT_FOUND;
}

WString Widen(const char* s) {
    WString out;
    for (; *s; ++s) out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*s)));
    return out;
}

WString Expected(const WString& message, DWORD level) {
    char head[128];
    snprintf(head, sizeof head, "[%04d-%02d-%02d][%02d:%02d:%02d:%03d]", g_time.wYear, g_time.wMonth, g_time.wDay,
             g_time.wHour, g_time.wMinute, g_time.wSecond, g_time.wMilliseconds);
    WString line = Widen(head);
    for (DWORD id : {g_pid, g_tid}) {
        char b[24];
        if (id > 0xFFFF) snprintf(b, sizeof b, "[0x%08X]", id);
        else snprintf(b, sizeof b, "[%04u]", id);
        line += Widen(b);
    }
    line += Widen(": ");
    const char* tag = level == 128 ? "[DETAIL]" : level == 64 ? "[ACTION]" : level == 8 ? "[WAINNING]"
                    : level == 4 ? "[ALERT]" : level == 1 ? "[FATAL]" : "";
    line += Widen(tag) + message + Widen("\r\n");
    return line.substr(0, vtl::log::LOG_LINE_CCH - 1);
}

off_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string logPath = ScratchDir() + "/fuzz.log";
    static bool installed = [] {
        g_logName = WinPath(logPath);
        g_win32.GetLocalTime = &FakeLocalTime;
        g_win32.GetCurrentProcessId = &FakePid;
        g_win32.GetCurrentThreadId = &FakeTid;
        g_win32.GetTickCount = &FakeTick;
        g_win32.GetPrivateProfileStringW = &FakeProfileString;
        g_win32.GetPrivateProfileIntW = &FakeProfileInt;
        g_win32.RegOpenKeyExW = &NoKey;
        return true;
    }();
    (void)installed;

    FuzzedDataProvider fdp(data, size);
    g_time.wYear = fdp.ConsumeIntegral<WORD>();
    g_time.wMonth = fdp.ConsumeIntegral<WORD>();
    g_time.wDay = fdp.ConsumeIntegral<WORD>();
    g_time.wHour = fdp.ConsumeIntegral<WORD>();
    g_time.wMinute = fdp.ConsumeIntegral<WORD>();
    g_time.wSecond = fdp.ConsumeIntegral<WORD>();
    g_time.wMilliseconds = fdp.ConsumeIntegral<WORD>();
    g_pid = fdp.ConsumeBool() ? fdp.ConsumeIntegral<DWORD>() : fdp.ConsumeIntegralInRange<DWORD>(0, 0x1FFFF);
    g_tid = fdp.ConsumeBool() ? fdp.ConsumeIntegral<DWORD>() : fdp.ConsumeIntegralInRange<DWORD>(0, 0x1FFFF);
    static const DWORD kLevels[] = {0, 1, 2, 3, 4, 8, 16, 64, 128, 0xFFFFFFFF};
    const DWORD level = fdp.ConsumeBool() ? fdp.ConsumeIntegral<DWORD>() : fdp.PickValueInArray(kLevels);
    // Long messages now and then: repeat the rest of the input.
    const int repeat = fdp.ConsumeIntegralInRange<int>(0, 3) == 0 ? 40 : 1;
    std::vector<uint8_t> rest = fdp.ConsumeRemainingBytes<uint8_t>();
    WString message;
    for (int i = 0; i < repeat; ++i) message += BytesToUnits(rest.data(), rest.size());
    message = message.substr(0, message.find(WCHAR(0)));

    std::vector<WCHAR> line(vtl::log::LOG_LINE_CCH + 8, 0xCCCC);
    vtl::log::ComposeLogLine(line.data(), message.c_str(), level);
    const WString want = Expected(message, level);
    FUZZ_CHECK(line[vtl::log::LOG_LINE_CCH] == 0xCCCC, "the line buffer was written past its 2048 units");
    FUZZ_CHECK(WString(line.data()) == want, "line \"%s\", expected \"%s\"", Printable(line.data()).c_str(),
               Printable(want.c_str()).c_str());

    // Through the log: exactly the line is appended, when the gate lets it.
    bool ascii = true;
    for (WCHAR c : message) ascii &= c < 0x80;
    if (FileSize(logPath) > (512 << 10)) unlink(logPath.c_str());
    const off_t before = FileSize(logPath);
    vtl::log::LogMessage(message.c_str(), level);
    const off_t after = FileSize(logPath);
    if (level == 0) {
        FUZZ_CHECK(after == before, "level 0 was written");
    } else if (ascii) {
        FUZZ_CHECK(after - before == static_cast<off_t>(want.size()), "%lld bytes appended for a line of %zu",
                   static_cast<long long>(after - before), want.size());
    }
    return 0;
}
