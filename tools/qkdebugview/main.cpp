// qkdebugview: owns the window of class "QK_DEBUG_VIEW" and prints every log
// record that a process sends it with WM_COPYDATA.
//
// On Windows the window is a hidden top-level window; on Linux it is the
// socket stand-in of the platform layer (platform/posix/viewer_channel.h).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/posix/viewer_channel.h"
#endif

#include "platform/win32.h"
#include "util/utf.h"

namespace {

// The record layout: cbSize, dwProcessId, dwThreadId, dwLevel, dwConstant,
// then 2048 UTF-16LE units of text.
constexpr uint32_t kRecordSize = 4116;
constexpr size_t kTextOffset = 20;
constexpr size_t kTextUnits = 2048;
constexpr UINT kWmClose = 0x0010;

const char kUsage[] =
    "usage: qkdebugview [options]\n"
    "Owns the window of class QK_DEBUG_VIEW and prints every log record it receives:\n"
    "time of receipt, process id, thread id, level and text.\n"
    "  --out FILE    append each raw record as received to FILE\n"
    "  --count N     exit after N records\n"
    "  --hang        take messages but never answer them (the senders wait)\n"
    "  --ready FILE  write FILE once the window exists\n"
    "  --help        show this text\n";

struct Options {
    std::string outPath;
    std::string readyPath;
    unsigned long count = 0;  // 0: no limit
    bool hang = false;
};

Options g_opt;
unsigned long g_received = 0;
FILE* g_out = nullptr;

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

// Checks and prints one WM_COPYDATA payload; true when it was a record.
bool TakeRecord(const void* data, DWORD size) {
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
    printf("%s pid=%lu tid=%lu level=%lu %s\n", TimeNow().c_str(), static_cast<unsigned long>(ReadU32(p + 4)),
           static_cast<unsigned long>(ReadU32(p + 8)), static_cast<unsigned long>(ReadU32(p + 12)), text.c_str());
    fflush(stdout);
    ++g_received;
    return true;
}

bool CountReached() { return g_opt.count != 0 && g_received >= g_opt.count; }

bool WriteReady() {
    if (g_opt.readyPath.empty()) return true;
    // Written under another name and renamed, so that a waiter never sees it half done.
    std::string tmp = g_opt.readyPath + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return false;
#ifdef _WIN32
    fprintf(f, "%lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
#else
    fprintf(f, "%lu\n", static_cast<unsigned long>(getpid()));
#endif
    if (fclose(f) != 0) return false;
#ifdef _WIN32
    return MoveFileExA(tmp.c_str(), g_opt.readyPath.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return rename(tmp.c_str(), g_opt.readyPath.c_str()) == 0;
#endif
}

int ParseOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "--hang") {
            g_opt.hang = true;
        } else if (a == "--out" && value(&g_opt.outPath)) {
        } else if (a == "--ready" && value(&g_opt.readyPath)) {
        } else if (a == "--count" && value(&v)) {
            char* end = nullptr;
            g_opt.count = strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end || g_opt.count == 0) {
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
    // A top-level window that is never shown: FindWindowW finds it, and it
    // takes part in the message traffic of the desktop like any other.
    g_hwnd = CreateWindowExW(0, L"QK_DEBUG_VIEW", L"qkdebugview", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, inst, nullptr);
    if (!g_hwnd) {
        fprintf(stderr, "qkdebugview: CreateWindowExW failed (%lu)\n", GetLastError());
        return 1;
    }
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
        fprintf(stderr, "qkdebugview: %s\n", error.c_str());
        return 1;
    }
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

#endif  // _WIN32

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);  // the same line ends on both targets
#endif
    int rc = ParseOptions(argc, argv);
    if (rc >= 0) return rc;
    if (!g_opt.outPath.empty()) {
        g_out = fopen(g_opt.outPath.c_str(), "ab");
        if (!g_out) {
            fprintf(stderr, "qkdebugview: cannot open %s\n", g_opt.outPath.c_str());
            return 1;
        }
    }
    rc = RunViewer();
    if (g_out) fclose(g_out);
    return rc;
}
