// The log settings, read from "JQV.INI" in the suite's data folder, and their
// refresh at most once every kLogRefreshIntervalMs.
//
// The settings are kept in a few static slots. Readers pin the published slot
// (LogSettingsPin); a refresh, run by one thread at a time, fills a slot that
// no reader holds and publishes it with one atomic store, so that no log call
// ever sees a half-built set (a path in the middle of being composed, say).
// Nothing is allocated, and the slots are constant-initialised.
//
// A slot also holds a use of the log file's mutex (log_mutex.cpp), opened by
// the refresh that filled it or shared with the settings before when the file
// is the same. A retired slot lets go of its use once no writer pins it: at
// the refresh that retires it, or, when a writer still held the retired slot
// then, at the first log call that lets go of a slot afterwards. Slots let go
// under the refresh flag, so one thread at a time.
//
// A log call that finds another thread refreshing goes on with the published
// settings, except before the first refresh has published anything: then it
// waits for that refresh (at most kFirstRefreshWaitMs), since the values at
// load would drop its line.
#include <string.h>

#include <chrono>

#include "install/install.h"
#include "log/debug_view_record.h"
#include "log/log_internal.h"
#include "util/wstr.h"

namespace vtl {
namespace log {

using platform::g_win32;
using util::BoundedCat;

namespace {

constexpr int kSlotCount = 3;

struct alignas(64) SettingsSlot {
    LogSettings settings;
    std::atomic<int> readers;
};

// The values at load: nothing passes the mask of 0 until the first refresh.
constexpr LogSettings kSettingsAtLoad = {
    0, 0, LOG_OUTPUT_FILE, 512, {0}, nullptr, {{0}, {0}, {0}, {0}, {0}, nullptr, 0, false}};

SettingsSlot g_slots[kSlotCount] = {
    {kSettingsAtLoad, {0}},
    {kSettingsAtLoad, {0}},
    {kSettingsAtLoad, {0}},
};
std::atomic<int> g_current{0};
std::atomic<bool> g_refreshing{false};
std::atomic<bool> g_viewerTimedOut{false};
// A retired slot still holds an open mutex (a writer held the slot when it was
// retired): the next release of a pin closes what it can.
std::atomic<bool> g_retiredMutexOpen{false};
// The module is unloading: the mutexes are closed, none is opened again.
std::atomic<bool> g_mutexesClosed{false};
// The first refresh of the process has published its settings.
std::atomic<bool> g_firstRefreshPublished{false};

const WCHAR kSection[] = WTXT("DEBUG");

bool WritesToFile(const LogSettings& s) {
    return (s.outputs & LOG_OUTPUT_FILE) != 0 && (s.logSwitch & 1u) != 0 && s.levelMask != 0;
}

bool HeldByReader(int slot) { return g_slots[slot].readers.load() != 0; }

// Under the refresh flag, for a slot that is not published and that no reader
// holds: lets go of its use of the mutex.
void ReleaseSlotMutex(int slot) {
    LogFileTarget& file = g_slots[slot].settings.file;
    ReleaseLogMutex(file.mutexRef);
    file.mutexRef = 0;
    file.mutex = nullptr;
}

// Under the refresh flag: the retired slots that no reader holds let go of
// their mutexes; notes whether a retired slot still holds one.
void CloseRetiredMutexes() {
    int current = g_current.load();
    bool stillOpen = false;
    for (int i = 0; i < kSlotCount; ++i) {
        if (i == current || g_slots[i].settings.file.mutexRef == 0) continue;
        if (HeldByReader(i)) {
            stillOpen = true;
            continue;
        }
        ReleaseSlotMutex(i);
    }
    g_retiredMutexOpen.store(stillOpen);
}

// The mutex of the file that next writes to: the one of the published
// settings when the file is the same, else a new one. A "Local\" mutex is
// kept only while "Global\" is still refused: once another writer (a service,
// an administrator) has made the machine's mutex, this process moves to it
// at its next refresh instead of staying apart from that writer for good.
void AttachMutex(const LogSettings& published, LogFileTarget* file) {
    if (g_mutexesClosed.load()) return;
    if (published.file.mutexRef != 0 && util::WEqual(published.file.lockName, file->lockName)) {
        LogMutexUse use;
        if (published.file.sessionOnly) use = AcquireLogMutex(file->lockName, true);
        if (use.Ref() != 0) {
            file->sessionOnly = false;
        } else {
            use = ShareLogMutex(published.file.mutexRef);
            file->sessionOnly = published.file.sessionOnly;
        }
        file->mutexRef = use.Keep(&file->mutex);
        return;
    }
    LogMutexUse use = AcquireLogMutex(file->lockName, false, &file->sessionOnly);
    file->mutexRef = use.Keep(&file->mutex);
}

// Waits, at most kFirstRefreshWaitMs by the steady clock (the tick count
// can stand still), until the first refresh has published its settings.
void WaitForTheFirstRefresh() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFirstRefreshWaitMs);
    while (!g_firstRefreshPublished.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        g_win32.Sleep(1);
    }
}

}  // namespace

std::atomic<DWORD> g_dwLogRefreshTick{0};

LogSettingsPin::LogSettingsPin() {
    for (;;) {
        int slot = g_current.load();
        g_slots[slot].readers.fetch_add(1);
        // Still published? Then no refresh will touch it until we let go;
        // otherwise a refresh may be filling it: let go and take the new one.
        if (g_current.load() == slot) {
            m_slot = slot;
            m_settings = &g_slots[slot].settings;
            return;
        }
        g_slots[slot].readers.fetch_sub(1);
    }
}

void LogSettingsPin::Release() {
    if (m_settings == nullptr) return;
    m_settings = nullptr;
    g_slots[m_slot].readers.fetch_sub(1);
    if (!g_retiredMutexOpen.load()) return;
    bool expected = false;
    if (!g_refreshing.compare_exchange_strong(expected, true)) return;  // that refresh closes them
    CloseRetiredMutexes();
    g_refreshing.store(false);
}

bool LogFileMutexesClosed() { return g_mutexesClosed.load(); }

void CloseLogFileMutexesAtUnload() {
    g_mutexesClosed.store(true);
    DropMovedLogFile();
    bool expected = false;
    if (g_refreshing.compare_exchange_strong(expected, true)) {  // else a refresh runs: the process is ending
        for (int i = 0; i < kSlotCount; ++i) {
            if (!HeldByReader(i)) ReleaseSlotMutex(i);
        }
        g_refreshing.store(false);
    }
    GiveUpLogMutexes();  // what a writer still holds
}

void GetLogSettingsFile(WCHAR* file) {
    WCHAR productCode[install::kInstallCch];
    memset(productCode, 0, sizeof(productCode));
    install::GetProductCode(productCode);
    memset(file, 0, install::kInstallCch * sizeof(WCHAR));
    install::GetDataPath(productCode, file);
    BoundedCat(file, install::kInstallCch, WTXT("JQV.INI"));
}

DWORD GetLogNumber(const WCHAR* key, DWORD defaultValue) {
    WCHAR file[install::kInstallCch];
    GetLogSettingsFile(file);

    WCHAR text[MAX_PATH + 1];
    memset(text, 0, sizeof(text));
    g_win32.GetPrivateProfileStringW(kSection, key, WTXT(""), text, MAX_PATH, file);
    text[MAX_PATH] = 0;
    if (text[0] == 0) return defaultValue;

    g_win32.CharUpperW(text);

    // Octal after a leading 0, hexadecimal after a leading 0X, else decimal;
    // the first reading that gives a value other than zero counts.
    DWORD value = 0;
    if (text[0] == WTXT('0')) {
        DWORD v = 0;
        if (util::ScanOctal(text + 1, &v) == 1 && v != 0) return v;
        if (text[1] == WTXT('X')) {
            v = 0;
            if (util::ScanHex(text + 2, &v) == 1 && v != 0) return v;
        }
    }
    LONG d = 0;
    if (util::ScanDecimal(text, &d) == 1) value = static_cast<DWORD>(d);
    return value != 0 ? value : defaultValue;
}

DWORD GetLogSizeLimit() {
    WCHAR file[install::kInstallCch];
    GetLogSettingsFile(file);
    return g_win32.GetPrivateProfileIntW(kSection, WTXT("LOGSIZE"), 512, file);
}

void GetLogName(WCHAR* logFile) {
    WCHAR file[install::kInstallCch];
    GetLogSettingsFile(file);
    g_win32.GetPrivateProfileStringW(kSection, WTXT("LOGNAME"), WTXT(""), logFile, LOG_FILE_CCH, file);
    logFile[LOG_FILE_CCH - 1] = 0;
}

void RefreshLogSettings() {
    DWORD now = g_win32.GetTickCount();
    if (static_cast<DWORD>(now - g_dwLogRefreshTick.load()) <= kLogRefreshIntervalMs) return;

    bool expected = false;
    if (!g_refreshing.compare_exchange_strong(expected, true)) {
        // Another thread refreshes. Before the first refresh of the process
        // nothing has been published but the values at load, whose level
        // mask lets no line through: wait for that first set instead.
        if (!g_firstRefreshPublished.load()) WaitForTheFirstRefresh();
        return;
    }

    // Another thread may have finished a refresh since our first look.
    now = g_win32.GetTickCount();
    if (static_cast<DWORD>(now - g_dwLogRefreshTick.load()) <= kLogRefreshIntervalMs) {
        g_refreshing.store(false);
        return;
    }

    CloseRetiredMutexes();
    int current = g_current.load();
    int target = -1;
    for (int i = 0; i < kSlotCount; ++i) {
        if (i != current && g_slots[i].readers.load() == 0) {
            target = i;
            break;
        }
    }
    if (target < 0) {
        // Every other slot is still held by a reader: try again at the next call.
        g_refreshing.store(false);
        return;
    }
    ReleaseSlotMutex(target);  // a reader may have let go of it just now

    const LogSettings& old = g_slots[current].settings;
    LogSettings& next = g_slots[target].settings;
    memset(&next, 0, sizeof(next));
    next.levelMask = GetLogNumber(WTXT("LEVEL"), 0);
    next.logSwitch = GetLogNumber(WTXT("LOG"), 0xFFFFFFFFu);
    next.outputs = GetLogNumber(WTXT("OUTPUT"), LOG_OUTPUT_FILE | LOG_OUTPUT_DEBUGGER);
    next.sizeLimitKB = GetLogSizeLimit();
    BuildLogFilePath(next.fileName);
    next.viewer = old.viewer;
    if ((next.outputs & LOG_OUTPUT_VIEWER) != 0 && !g_win32.IsWindow(next.viewer)) {
        next.viewer = g_win32.FindWindowW(VTL_DEBUG_VIEW_CLASS, nullptr);
    }

    if (WritesToFile(next)) {
        ResolveLogFile(next.fileName, &next.file);
        AttachMutex(old, &next.file);
    }

    g_current.store(target);
    g_firstRefreshPublished.store(true);
    CloseRetiredMutexes();  // the settings before, unless a writer holds them
    g_viewerTimedOut.store(false);
    g_dwLogRefreshTick.store(g_win32.GetTickCount());
    g_refreshing.store(false);
}

bool ViewerSkipped() { return g_viewerTimedOut.load(std::memory_order_relaxed); }

void MarkViewerTimedOut() { g_viewerTimedOut.store(true, std::memory_order_relaxed); }

void ResetLogSettingsForTest() {
    DropMovedLogFile();
    for (int i = 0; i < kSlotCount; ++i) ReleaseSlotMutex(i);
    for (int i = 0; i < kSlotCount; ++i) g_slots[i].settings = kSettingsAtLoad;
    g_retiredMutexOpen.store(false);
    g_firstRefreshPublished.store(false);
    g_current.store(0);
    g_viewerTimedOut.store(false);
    g_dwLogRefreshTick.store(0);
}

LogSettings GetLogSettingsForTest() {
    LogSettingsPin pin;
    return pin.Get();
}

}  // namespace log
}  // namespace vtl
