// qkdebugview: owns the window of class "QK_DEBUG_VIEW" and prints every log
// record that a process sends it with WM_COPYDATA.
//
// On Windows the window is a hidden top-level window; on Linux it is the
// socket stand-in of the platform layer (platform/posix/programs.h).
// On Windows the arguments are taken as UTF-16 (CommandLineToArgvW) and
// converted to UTF-8 once; every file is opened through its UTF-16 name.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// (after windows.h, whose types it uses)
#include <shellapi.h>
#else
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/posix/programs.h"
#endif

#include "log/log.h"
#include "platform/win32.h"
#include "util/handle.h"
#include "util/utf.h"

#ifndef VTL_VERSION
#define VTL_VERSION "unknown"
#endif

namespace {

// The record layout: cbSize, dwProcessId, dwThreadId, dwLevel, dwConstant,
// then 2048 UTF-16LE units of text.
constexpr uint32_t kRecordSize = 4116;
constexpr size_t kTextOffset = 20;
constexpr size_t kTextUnits = 2048;
constexpr UINT kWmClose = 0x0010;

const char kUsage[] =
    "usage: qkdebugview [--out FILE] [--count N] [--hang] [--ready FILE]\n"
    "\n"
    "Owns the window of class QK_DEBUG_VIEW (on Linux a socket in the private runtime\n"
    "folder: VTL_RUNTIME_DIR, else $XDG_RUNTIME_DIR/vtlscancfg, else /tmp/vtlscancfg-<uid>)\n"
    "and prints every log record it receives, one line each:\n"
    "  TIME pid=P tid=T NAME level=N TEXT\n"
    "time of receipt, the sender's process and thread, the level's name and value\n"
    "(1 FATAL, 4 ALERT, 8 WARNING, 64 ACTION, 128 DETAIL; any other value: -), text.\n"
    "A log sends here when OUTPUT in the [DEBUG] section of its JQV.INI has the viewer\n"
    "bit (4; 1 is the log file, 2 the debugger: OUTPUT=7 for all three) and LEVEL lets\n"
    "the level through (LEVEL=0xFF for all); it reads JQV.INI at most every 10 s.\n"
    "\n"
    "options:\n"
    "  --out FILE    append each raw record (4116 bytes) as received to FILE\n"
    "  --count N     exit after N records\n"
    "  --hang        take messages but never answer them (the senders wait)\n"
    "  --ready FILE  write FILE (this process's id) once the window exists\n"
    "  --version     the version of this program\n"
    "  --help, -h    show this text\n"
    "\n"
    "exit status:\n"
    "  0  done (--count records received, or the window was closed)\n"
    "  1  failure (the window or its socket can't be made: the message says why)\n"
    "  2  usage error\n"
    "\n"
    "examples:\n"
    "  qkdebugview                       print records until stopped (Ctrl+C)\n"
    "  qkdebugview --count 1             wait for one record, e.g. of scancfg set\n"
    "  qkdebugview --out records.bin     keep the raw records for a bug report\n";

struct Options {
    std::string outPath;
    std::string readyPath;
    unsigned long count = 0;  // 0: no limit
    bool hang = false;
};

Options g_opt;
unsigned long g_received = 0;
FILE* g_out = nullptr;

// The names of the levels that the log tags; other values have none.
const char* LevelName(uint32_t level) {
    using namespace vtl::log;
    switch (level) {
        case LOG_LEVEL_FATAL: return "FATAL";
        case LOG_LEVEL_ALERT: return "ALERT";
        case LOG_LEVEL_WARNING: return "WARNING";
        case LOG_LEVEL_ACTION: return "ACTION";
        case LOG_LEVEL_DETAIL: return "DETAIL";
        default: return "-";
    }
}

uint32_t ReadU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// UTF-16LE units (up to the first zero unit, at most n) as UTF-8.
std::string TextOf(const unsigned char* p, size_t n) {
    vtl::util::WString units;
    for (size_t i = 0; i < n; ++i) {
        WCHAR c = static_cast<WCHAR>(p[2 * i] | (p[2 * i + 1] << 8));
        if (c == 0) break;
        units += c;
    }
    return vtl::util::Utf16ToUtf8(units);
}

std::string TimeNow() {
    char buf[32];
#ifdef _WIN32
    SYSTEMTIME st;
    GetLocalTime(&st);
    snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03u", st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
#else
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
             static_cast<int>(tv.tv_usec / 1000));
#endif
    return buf;
}

// Files by their UTF-8 name; on Windows through the UTF-16 form, so that any
// name the command line can carry opens.
FILE* OpenFile(const std::string& path, const char* mode) {
#ifdef _WIN32
    std::wstring wmode(mode, mode + strlen(mode));
    return _wfopen(vtl::util::Utf8ToUtf16(path).c_str(), wmode.c_str());
#else
    return fopen(path.c_str(), mode);
#endif
}

bool ReplaceFile(const std::string& from, const std::string& to) {
#ifdef _WIN32
    return MoveFileExW(vtl::util::Utf8ToUtf16(from).c_str(), vtl::util::Utf8ToUtf16(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return rename(from.c_str(), to.c_str()) == 0;
#endif
}

// Checks and prints one WM_COPYDATA payload; true when it was a record.
bool TakeRecordUnguarded(const void* data, DWORD size) {
    if (!data || size != kRecordSize) {
        fprintf(stderr, "qkdebugview: ignored a message of %lu bytes (a record has %lu)\n",
                static_cast<unsigned long>(size), static_cast<unsigned long>(kRecordSize));
        return false;
    }
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t cbSize = ReadU32(p);
    if (cbSize != kRecordSize) {
        fprintf(stderr, "qkdebugview: ignored a record whose size field says %lu\n", static_cast<unsigned long>(cbSize));
        return false;
    }
    if (g_out) {
        fwrite(p, 1, kRecordSize, g_out);
        fflush(g_out);
    }
    std::string text = TextOf(p + kTextOffset, kTextUnits);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    uint32_t level = ReadU32(p + 12);
    printf("%s pid=%lu tid=%lu %s level=%lu %s\n", TimeNow().c_str(), static_cast<unsigned long>(ReadU32(p + 4)),
           static_cast<unsigned long>(ReadU32(p + 8)), LevelName(level), static_cast<unsigned long>(level),
           text.c_str());
    fflush(stdout);
    ++g_received;
    return true;
}

// The window procedure runs under the system's frames, which no exception may
// cross: one that escapes a record drops that record.
bool TakeRecord(const void* data, DWORD size) {
    try {
        return TakeRecordUnguarded(data, size);
    } catch (const std::exception& e) {
        fprintf(stderr, "qkdebugview: dropped a record: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "qkdebugview: dropped a record\n");
    }
    return false;
}

bool CountReached() { return g_opt.count != 0 && g_received >= g_opt.count; }

bool WriteReady() {
    if (g_opt.readyPath.empty()) return true;
    // Written under another name and renamed, so that a waiter never sees it half done.
    std::string tmp = g_opt.readyPath + ".tmp";
    FILE* f = OpenFile(tmp, "wb");
    if (!f) return false;
#ifdef _WIN32
    fprintf(f, "%lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
#else
    fprintf(f, "%lu\n", static_cast<unsigned long>(getpid()));
#endif
    if (fclose(f) != 0) return false;
    return ReplaceFile(tmp, g_opt.readyPath);
}

// Says where the viewer listens, once it does, and what sends to it.
void SayListening(const std::string& where) {
    printf("qkdebugview %s: listening as the window of class QK_DEBUG_VIEW%s\n", VTL_VERSION, where.c_str());
    printf("qkdebugview: a log sends here with OUTPUT bit 4 in its JQV.INI (e.g. OUTPUT=7) and LEVEL letting the "
           "level through; it reads the file at most every 10 s\n");
    fflush(stdout);
}

int ParseOptions(const std::vector<std::string>& args) {
    const size_t argc = args.size();
    for (size_t i = 1; i < argc; ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            printf("qkdebugview %s\n", VTL_VERSION);
            return 0;
        } else if (a == "--hang") {
            g_opt.hang = true;
        } else if (a == "--out" && value(&g_opt.outPath)) {
        } else if (a == "--ready" && value(&g_opt.readyPath)) {
        } else if (a == "--count" && value(&v)) {
            char* end = nullptr;
            errno = 0;
            g_opt.count = strtoul(v.c_str(), &end, 10);
            if (v.empty() || v[0] == '-' || *end || g_opt.count == 0 || errno == ERANGE) {
                fprintf(stderr, "qkdebugview: --count needs a positive number\n");
                return 2;
            }
        } else {
            fprintf(stderr, "qkdebugview: unknown or incomplete option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    return -1;
}

#ifdef _WIN32

HANDLE g_stopEvent = nullptr;
HWND g_hwnd = nullptr;

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_COPYDATA: {
            const COPYDATASTRUCT* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
            bool ok = cds && TakeRecord(cds->lpData, cds->cbData);
            if (g_opt.hang) {
                // Never return, so the sender never gets its answer; only a
                // stop request ends the program.
                WaitForSingleObject(g_stopEvent, INFINITE);
                ExitProcess(0);
            }
            if (CountReached()) PostQuitMessage(0);
            return ok ? TRUE : FALSE;
        }
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

BOOL WINAPI ConsoleHandler(DWORD) {
    SetEvent(g_stopEvent);
    if (g_hwnd) PostMessageW(g_hwnd, WM_CLOSE, 0, 0);
    return TRUE;
}

bool UnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Why no window could be made, as far as this process can tell: under Wine
// a window needs an X display; on Windows a desktop (a service without an
// interactive window station has none).
void ExplainNoWindow(DWORD error) {
    fprintf(stderr, "qkdebugview: cannot create the window of class QK_DEBUG_VIEW (CreateWindowExW failed, error %lu)\n",
            static_cast<unsigned long>(error));
    if (UnderWine()) {
        wchar_t display[256];
        DWORD n = GetEnvironmentVariableW(L"DISPLAY", display, 256);
        if (n == 0 || n >= 256) {
            fprintf(stderr,
                    "qkdebugview: there is no display: Wine makes windows on an X server, and DISPLAY is not set.\n"
                    "qkdebugview: set DISPLAY to a running X server (e.g. DISPLAY=:0), or start one for it:\n"
                    "qkdebugview:   Xvfb :99 -nolisten tcp & DISPLAY=:99 wine qkdebugview.exe\n");
        } else {
            fprintf(stderr,
                    "qkdebugview: Wine could not open the display DISPLAY=%s: start an X server there, or set DISPLAY "
                    "to a running one (or start one: Xvfb :99 -nolisten tcp & DISPLAY=:99 wine qkdebugview.exe)\n",
                    vtl::util::Utf16ToUtf8(display).c_str());
        }
    } else {
        fprintf(stderr,
                "qkdebugview: there is no desktop to make the window on: run it in the session of a logged-on user "
                "(not as a service)\n");
    }
}

int RunViewer() {
    g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(ConsoleHandler, TRUE);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = inst;
    wc.lpszClassName = L"QK_DEBUG_VIEW";
    if (!RegisterClassW(&wc)) {
        fprintf(stderr, "qkdebugview: RegisterClassW failed (%lu)\n", GetLastError());
        return 1;
    }
    if (HWND other = FindWindowW(L"QK_DEBUG_VIEW", nullptr)) {
        // The log sends to the first window it finds: a second viewer would
        // receive nothing.
        DWORD pid = 0;
        GetWindowThreadProcessId(other, &pid);
        fprintf(stderr, "qkdebugview: a window of class QK_DEBUG_VIEW already exists (process %lu); stop that viewer first\n",
                static_cast<unsigned long>(pid));
        return 1;
    }
    // A top-level window that is never shown: FindWindowW finds it, and it
    // takes part in the message traffic of the desktop like any other.
    g_hwnd = CreateWindowExW(0, L"QK_DEBUG_VIEW", L"qkdebugview", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, inst, nullptr);
    if (!g_hwnd) {
        ExplainNoWindow(GetLastError());
        return 1;
    }
    SayListening("");
    if (!WriteReady()) {
        fprintf(stderr, "qkdebugview: cannot write %s\n", g_opt.readyPath.c_str());
        DestroyWindow(g_hwnd);
        return 1;
    }
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    if (IsWindow(g_hwnd)) DestroyWindow(g_hwnd);
    return 0;
}

// The command line as UTF-16, converted once.
std::vector<std::string> Arguments(int, char**) {
    std::vector<std::string> args;
    int n = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wargv) throw std::runtime_error("cannot read the command line");
    const vtl::util::LocalMemory owned(wargv);
    for (int i = 0; i < n; ++i) args.push_back(vtl::util::Utf16ToUtf8(wargv[i]));
    return args;
}

#else  // !_WIN32

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

int RunViewer() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    vtl::platform::posix::ViewerWindow window;
    std::string error;
    if (!window.Create(WTXT("QK_DEBUG_VIEW"), &error)) {
        fprintf(stderr, "qkdebugview: cannot create the window of class QK_DEBUG_VIEW: %s\n", error.c_str());
        return 1;
    }
    SayListening(" on the socket " + window.SocketPath());
    if (!WriteReady()) {
        fprintf(stderr, "qkdebugview: cannot write %s\n", g_opt.readyPath.c_str());
        return 1;
    }
    bool closeAsked = false;
    auto handler = [&](const vtl::platform::posix::ViewerMessage& m, LRESULT* result) {
        *result = 0;
        if (m.msg == WM_COPYDATA) {
            *result = TakeRecord(m.data, m.size) ? TRUE : FALSE;
            return !g_opt.hang;
        }
        if (m.msg == kWmClose) closeAsked = true;
        return true;
    };
    while (!g_stop && !closeAsked && !CountReached()) {
        if (window.Pump(200, handler) < 0) {
            fprintf(stderr, "qkdebugview: the window failed\n");
            return 1;
        }
    }
    window.Close();
    return 0;
}

std::vector<std::string> Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

#endif  // _WIN32

int Run(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);  // the same line ends on both targets
#endif
    int rc = ParseOptions(Arguments(argc, argv));
    if (rc >= 0) return rc;
    if (!g_opt.outPath.empty()) {
        g_out = OpenFile(g_opt.outPath, "ab");
        if (!g_out) {
            fprintf(stderr, "qkdebugview: cannot open %s: %s\n", g_opt.outPath.c_str(), strerror(errno));
            return 1;
        }
    }
    rc = RunViewer();
    if (g_out && fclose(g_out) != 0) {
        fprintf(stderr, "qkdebugview: cannot write %s\n", g_opt.outPath.c_str());
        rc = 1;
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "qkdebugview: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "qkdebugview: an unexpected error ended the program\n");
    }
    return 1;
}
