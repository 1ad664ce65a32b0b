// The log file writer: path resolution, rotation to the backup, the lock that
// serialises writers, and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#ifndef _WIN32
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "log_test_env.h"
#include "util/handle.h"

using namespace vtltest;
using vtl::log::LogFileTarget;
using vtl::platform::g_win32;

namespace {

std::string Read(const std::string& path) {
    std::string s;
    if (!ReadTextFile(path, &s)) return "<missing>";
    return s;
}

// The log file of a configured path, resolved with its mutex as a refresh
// does it; the mutex is closed at the end of the scope.
class Target {
public:
    explicit Target(const WCHAR* path) {
        vtl::log::ResolveLogFile(path, &m_target);
        m_mutex.Reset(vtl::log::OpenLogFileMutex(m_target.lockName));
        m_target.mutex = m_mutex.Get();
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    const LogFileTarget& Get() const { return m_target; }
    void Write(const char* line, DWORD limitKB = 512) const {
        vtl::log::WriteLogFile(m_target, Utf8ToUtf16(line).c_str(), limitKB);
    }

private:
    vtl::util::KernelHandle m_mutex;
    LogFileTarget m_target;
};

void Write(const WString& path, const char* line, DWORD limitKB = 512) {
    Target(path.c_str()).Write(line, limitKB);
}

TEST(LogFile, LimitZeroKeepsTheNewestLineAndTheOneBefore) {
    LogTestEnv env;
    WString log = env.WinFile("trace.log");
    Write(log, "one\r\n", 0);  // a new, empty file is not rotated
    Write(log, "two\r\n", 0);
    Write(log, "three\r\n", 0);
    EXPECT_EQ("three\r\n", Read(env.File("trace.log")));
    EXPECT_EQ("two\r\n", Read(env.File("trace2.log")));
}

TEST(LogFile, AFileOfExactlyTheLimitIsAppendedTo) {
    LogTestEnv env;
    ASSERT_TRUE(WriteTextFile(env.File("t.log"), std::string(1024, 'a')));
    Write(env.WinFile("t.log"), "b", 1);
    EXPECT_EQ(std::string(1024, 'a') + "b", Read(env.File("t.log")));
    EXPECT_FALSE(FileExists(env.File("t2.log")));
    Write(env.WinFile("t.log"), "c", 1);
    EXPECT_EQ("c", Read(env.File("t.log")));
    EXPECT_EQ(std::string(1024, 'a') + "b", Read(env.File("t2.log")));
}

// The backup rule: the path cut at its last dot, wherever it is (also in the
// temporary folder's own name), then "2.log".
WString RuleBackup(const WString& path) {
    size_t dot = path.rfind(WTXT('.'));
    return (dot == WString::npos ? path : path.substr(0, dot)) + Utf8ToUtf16("2.log");
}

TEST(LogFile, PathsAndTheirBackupNames) {
    LogTestEnv env;
    ASSERT_TRUE(MakeDir(env.File("my.dir")));
    ASSERT_TRUE(MakeDir(env.File("logs")));
    struct Case {
        WString path;         // as configured
        std::string file;  // where the line goes, in the test's folder
    } cases[] = {
        {Utf8ToUtf16("trace.txt"), "trace.txt"},          // bare name: beside the executable; backup trace2.log
        {WString(), "host.exe.log"},               // empty: the executable's path + ".log"; backup host.exe2.log
        {env.WinFile("my.dir\\trace"), "my.dir\\trace"},  // last dot in a folder: backup my2.log
        {env.WinFile("logs\\trace"), "logs\\trace"},      // no dot in the name: the last dot before it counts
    };
    const WString folder = env.WinFile("");
    // A native path in the test's folder for a path under folder.
    auto native = [&](const WString& path) {
        std::string name = Utf16ToUtf8(path.substr(folder.size()));
        for (char& ch : name) ch = ch == '\\' ? kSep : ch;
        return env.File(name);
    };
    for (const Case& c : cases) {
        const WString file = env.WinFile(c.file);
        const WString backup = RuleBackup(file);
        LogFileTarget t;
        vtl::log::ResolveLogFile(c.path.c_str(), &t);
        EXPECT_EQ(Utf16ToUtf8(file), Utf16ToUtf8(t.path)) << Utf16ToUtf8(c.path);
        EXPECT_EQ(Utf16ToUtf8(backup), Utf16ToUtf8(t.backup)) << Utf16ToUtf8(c.path);
        // A backup that the rule puts outside the test's own folder (its
        // name holds no dot, the temporary folder's does) is checked by name only.
        if (backup.compare(0, folder.size(), folder) != 0) continue;
        Write(c.path, "first\r\n", 0);
        Write(c.path, "second\r\n", 0);
        EXPECT_EQ("second\r\n", Read(native(file))) << c.file;
        EXPECT_EQ("first\r\n", Read(native(backup))) << Utf16ToUtf8(backup);
    }
    // A null path is the empty one.
    Write(Utf8ToUtf16(""), "first\r\n", 0);
    Target(nullptr).Write("third\r\n", 0);
    EXPECT_EQ("third\r\n", Read(env.File("host.exe.log")));
    EXPECT_EQ("first\r\n", Read(env.File("host.exe2.log")));
}

TEST(LogFile, ReadOnlyBackupIsReplaced) {
    LogTestEnv env;
    ASSERT_TRUE(WriteTextFile(env.File("r2.log"), "stale"));
    WString backup = env.WinFile("r2.log");
    ASSERT_TRUE(g_win32.SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_READONLY));
    Write(env.WinFile("r.log"), "old\r\n", 0);
    Write(env.WinFile("r.log"), "new\r\n", 0);
    EXPECT_EQ("old\r\n", Read(env.File("r2.log")));
    EXPECT_EQ("new\r\n", Read(env.File("r.log")));
}

TEST(LogFile, MissingFolderLosesTheLineSilently) {
    LogTestEnv env;
    Write(env.WinFile("nope\\x.log"), "lost\r\n");
    EXPECT_FALSE(FileExists(env.File("nope")));
}

int g_opens = 0, g_closes = 0;
HANDLE WINAPI CountingCreateFile(LPCWSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e, DWORD f, HANDLE g) {
    HANDLE h = vtl::platform::kRealWin32Api.CreateFileW(a, b, c, d, e, f, g);
    if (h != INVALID_HANDLE_VALUE) ++g_opens;
    return h;
}
BOOL WINAPI CountingClose(HANDLE h) {
    ++g_closes;
    return vtl::platform::kRealWin32Api.CloseHandle(h);
}
int WINAPI FailingConversion(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL) { return 0; }

TEST(LogFile, FailedConversionClosesTheFileAndDropsTheLine) {
    LogTestEnv env;
    Target target(env.WinFile("c.log").c_str());
    g_opens = g_closes = 0;
    {
        ScopedWin32Override<decltype(&::CreateFileW)> open(g_win32.CreateFileW, &CountingCreateFile);
        ScopedWin32Override<decltype(&::CloseHandle)> close(g_win32.CloseHandle, &CountingClose);
        ScopedWin32Override<decltype(&::WideCharToMultiByte)> conv(g_win32.WideCharToMultiByte, &FailingConversion);
        target.Write("dropped\r\n");
    }
    EXPECT_EQ(1, g_opens);
    EXPECT_EQ(1, g_closes);  // the file; the mutex stays open with the target
    EXPECT_EQ("", Read(env.File("c.log")));
}

// Bytes per unit of the thread's code page, as the platform converts them.
int ConvertedBytes(const WString& text) {
    return g_win32.WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
}

TEST(LogFile, TheLongestLineIsWrittenWholeAndLongerTextIsCut) {
    LogTestEnv env;
    Target target(env.WinFile("w.log").c_str());
    // 2047 units of the widest character that the code page has, then a
    // text of more than 2047 units: the writer takes 2047 of them.
    WString widest;
    for (WCHAR c : {static_cast<WCHAR>(0x20AC), static_cast<WCHAR>(0x00E9), static_cast<WCHAR>('x')}) {
        if (widest.empty() || ConvertedBytes(WString(1, c)) > ConvertedBytes(widest)) widest = WString(1, c);
    }
    const int perUnit = ConvertedBytes(widest);
    ASSERT_GT(perUnit, 0);
    vtl::log::WriteLogFile(target.Get(), WString(2047, widest[0]).c_str(), 512);
    EXPECT_EQ(size_t(2047 * perUnit), Read(env.File("w.log")).size());
    WString longer = WString(3000, WTXT('y'));
    vtl::log::WriteLogFile(target.Get(), longer.c_str(), 512);
    EXPECT_EQ(size_t(2047 * perUnit + 2047), Read(env.File("w.log")).size());
    // A cut that would part a surrogate pair comes before the pair.
    WString pair = WString(2046, WTXT('z')) + WString{0xD83D, 0xDE00} + WString(10, WTXT('z'));
    vtl::log::WriteLogFile(target.Get(), pair.c_str(), 512);
    EXPECT_EQ(std::string(2046, 'z'), Read(env.File("w.log")).substr(size_t(2047 * perUnit + 2047)));
}

// Fails as the system does: the failure value, and a last error that says so.
DWORD WINAPI FailingSeek(HANDLE, LONG, PLONG, DWORD) {
    vtl::platform::kRealWin32Api.SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_SET_FILE_POINTER;
}

TEST(LogFile, FailedSeekDropsTheLineInsteadOfOverwritingTheLog) {
    LogTestEnv env;
    Write(env.WinFile("s.log"), "first line\r\n");
    {
        ScopedWin32Override<decltype(&::SetFilePointer)> seek(g_win32.SetFilePointer, &FailingSeek);
        Write(env.WinFile("s.log"), "XX");
    }
    EXPECT_EQ("first line\r\n", Read(env.File("s.log")));
}

// At most 64 of the file's bytes from offset on, read through the platform.
std::string ReadFrom(const WString& path, unsigned long long offset) {
    vtl::util::FileHandle h(g_win32.CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.Valid()) return "<missing>";
    LONG high = static_cast<LONG>(offset >> 32);
    g_win32.SetFilePointer(h.Get(), static_cast<LONG>(static_cast<DWORD>(offset)), &high, FILE_BEGIN);
    char buffer[64];
    DWORD n = 0;
    if (!g_win32.ReadFile(h.Get(), buffer, sizeof buffer, &n, nullptr)) return "<unreadable>";
    return std::string(buffer, n);
}

// A log of 4 GiB - 1 bytes (the largest limit, LOGSIZE saturated) ends at a
// position whose low half is the seek's failure value; it is a valid end, and
// the lines go on there. The file is sparse: it takes no room on the disk.
TEST(LogFile, ALogOfFourGiBLessOneByteIsAppendedTo) {
    LogTestEnv env;
    const WString path = env.WinFile("big.log");
    const unsigned long long size = 0xFFFFFFFFull;
    {
        vtl::util::FileHandle h(g_win32.CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(h.Valid());
        LONG high = 0;
        g_win32.SetLastError(ERROR_SUCCESS);
        ASSERT_EQ(INVALID_SET_FILE_POINTER, g_win32.SetFilePointer(h.Get(), -1, &high, FILE_BEGIN));
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_win32.GetLastError());
        ASSERT_TRUE(g_win32.SetEndOfFile(h.Get())) << "a sparse file of 4 GiB - 1 bytes: error " << g_win32.GetLastError();
    }
    Write(path, "one\r\n", 0xFFFFFFFFu);
    Write(path, "two\r\n", 0xFFFFFFFFu);  // past the limit now: rotated first
    EXPECT_EQ("one\r\n", ReadFrom(env.WinFile("big2.log"), size));
    EXPECT_EQ("two\r\n", ReadFrom(path, 0));
}

// A write that falls short, as on a full disk: the write fails after part of
// the line reached the file. The file is cut back to where the line began,
// so that it holds whole lines and the next line starts on its own.
DWORD g_shortBy = 0;
BOOL WINAPI ShortWrite(HANDLE h, LPCVOID data, DWORD n, LPDWORD written, LPOVERLAPPED o) {
    DWORD part = n > g_shortBy ? n - g_shortBy : 0;
    vtl::platform::kRealWin32Api.WriteFile(h, data, part, written, o);
    vtl::platform::kRealWin32Api.SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

TEST(LogFile, AShortWriteLeavesNoPartOfTheLine) {
    for (DWORD shortBy : {1u, 7u, 20u}) {  // the line less one byte, a part, nothing written
        LogTestEnv env;
        const WString path = env.WinFile("full.log");
        Write(path, "first line\r\n");
        g_shortBy = shortBy;
        {
            ScopedWin32Override<decltype(&::WriteFile)> full(g_win32.WriteFile, &ShortWrite);
            Write(path, "torn line\r\n");
        }
        EXPECT_EQ("first line\r\n", Read(env.File("full.log"))) << "short by " << shortBy;
        Write(path, "next line\r\n");
        EXPECT_EQ("first line\r\nnext line\r\n", Read(env.File("full.log"))) << "short by " << shortBy;
    }
}

#ifndef _WIN32
// A real full disk: a file system of 32 KiB (tmpfs, mounted in a mount
// namespace of a child process, so that the mount goes with the child
// whatever happens), a log that fills it with lines of 100 bytes, and room
// made again. After every line the file holds whole lines only, and the line
// after the room came back follows them. Needs root (CAP_SYS_ADMIN).
std::string FillTheDisk(const LogTestEnv& env, const std::string& mountPoint) {
    if (unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare(CLONE_NEWNS): ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("skip: making the mounts private: ") + strerror(errno);
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=32k,mode=0700") != 0)
        return std::string("skip: mounting a tmpfs of 32k: ") + strerror(errno);
    const std::string filler = mountPoint + "/filler";
    if (!WriteTextFile(filler, std::string(8192, 'f'))) return "the filler file could not be written";
    const WString path = env.WinFile("small\\full.log");
    const std::string line = std::string(98, 'x') + "\r\n";
    const std::string native = mountPoint + "/full.log";
    std::string text;
    size_t lines = 0, stopped = 0;
    for (int i = 0; i < 400 && stopped < 3; ++i) {
        Write(path, line.c_str());
        if (!ReadTextFile(native, &text)) return "the log cannot be read";
        if (text.size() % line.size() != 0)
            return "after line " + std::to_string(i + 1) + " the file holds " + std::to_string(text.size()) +
                   " bytes, a torn line at its end: ..." + text.substr(text.size() - text.size() % line.size());
        stopped = text.size() / line.size() == lines ? stopped + 1 : 0;
        lines = text.size() / line.size();
    }
    if (stopped < 3) return "the file system never filled";
    if (unlink(filler.c_str()) != 0) return "the filler could not be removed";
    const std::string last = std::string(98, 'n') + "\r\n";
    Write(path, last.c_str());
    if (!ReadTextFile(native, &text)) return "the log cannot be read";
    if (text.size() != (lines + 1) * line.size() || text.compare(text.size() - last.size(), last.size(), last) != 0)
        return "after room was made, the file holds " + std::to_string(text.size()) + " bytes ending in ..." +
               text.substr(text.size() > 120 ? text.size() - 120 : 0);
    return "ok " + std::to_string(lines) + " lines";
}

TEST(LogFile, AFullDiskLeavesWholeLinesOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    LogTestEnv env;
    ASSERT_TRUE(MakeDir(env.File("small")));
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        close(out[0]);
        std::string result = FillTheDisk(env, env.File("small"));
        ssize_t ignored = write(out[1], result.data(), result.size());
        (void)ignored;
        _exit(0);
    }
    close(out[1]);
    std::string result;
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
    if (result.compare(0, 6, "skip: ") == 0) GTEST_SKIP() << result.substr(6);
    EXPECT_EQ(0u, result.compare(0, 3, "ok ")) << result;
}
#endif

TEST(LogFile, NonAsciiTextInTheThreadCodePage) {
    LogTestEnv env;
    // Whatever the code page, ASCII stays ASCII and nothing but the text
    // (no terminator, no byte-order mark) reaches the file.
    Write(env.WinFile("a.log"), "caf\xC3\xA9 ok\r\n");
    std::string got = Read(env.File("a.log"));
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ("caf", got.substr(0, 3));
    EXPECT_EQ(" ok\r\n", got.substr(got.size() - 5));
    EXPECT_EQ(std::string::npos, got.find('\0'));
}

DWORD g_waitAnswer = WAIT_OBJECT_0;
DWORD WINAPI SteeredWait(HANDLE, DWORD) { return g_waitAnswer; }

TEST(LogFile, LockTimeoutDropsTheLine) {
    LogTestEnv env;
    Target target(env.WinFile("m.log").c_str());
    ASSERT_NE(nullptr, target.Get().mutex);
    ScopedWin32Override<decltype(&::WaitForSingleObject)> wait(g_win32.WaitForSingleObject, &SteeredWait);
    g_waitAnswer = WAIT_TIMEOUT;
    target.Write("timed out\r\n");
    EXPECT_FALSE(FileExists(env.File("m.log")));
}

std::vector<DWORD> g_waitAnswers;
DWORD WINAPI RecordingWait(HANDLE h, DWORD ms) {
    DWORD answer = vtl::platform::kRealWin32Api.WaitForSingleObject(h, ms);
    g_waitAnswers.push_back(answer);
    return answer;
}

// What another thread's wait of 200 ms for the mutex answers (it lets go
// again at once): WAIT_OBJECT_0 when nobody owns it.
DWORD OtherThreadWaits(HANDLE mutex) {
    DWORD answer = WAIT_FAILED;
    std::thread([&] {
        answer = g_win32.WaitForSingleObject(mutex, 200);
        if (answer == WAIT_OBJECT_0 || answer == WAIT_ABANDONED) g_win32.ReleaseMutex(mutex);
    }).join();
    return answer;
}

// A thread that owned the log file's mutex ended without letting go: the next
// writer is told WAIT_ABANDONED, writes its line and releases the mutex, as it
// does after every line; right after each line another thread gets it at once.
TEST(LogFile, EveryLineReleasesTheMutexAlsoAfterAnAbandonedOwner) {
    LogTestEnv env;
    Target target(env.WinFile("m.log").c_str());
    const HANDLE mutex = target.Get().mutex;
    ASSERT_NE(nullptr, mutex);
    DWORD ownerGot = WAIT_FAILED;
    std::thread([&] { ownerGot = g_win32.WaitForSingleObject(mutex, 1000); }).join();  // ends owning it
    ASSERT_EQ(WAIT_OBJECT_0, ownerGot);

    g_waitAnswers.clear();
    std::vector<DWORD> othersGot;
    {
        ScopedWin32Override<decltype(&::WaitForSingleObject)> wait(g_win32.WaitForSingleObject, &RecordingWait);
        target.Write("after the owner\r\n");
        othersGot.push_back(OtherThreadWaits(mutex));
        target.Write("and one more\r\n");
        othersGot.push_back(OtherThreadWaits(mutex));
    }
    EXPECT_EQ("after the owner\r\nand one more\r\n", Read(env.File("m.log")));
    ASSERT_LE(2u, g_waitAnswers.size());
    EXPECT_EQ(DWORD(WAIT_ABANDONED), g_waitAnswers[0]) << "the first writer after the owner is told";
    EXPECT_EQ((std::vector<DWORD>{WAIT_OBJECT_0, WAIT_OBJECT_0}), othersGot)
        << "the writer kept the mutex after its line (" << WAIT_TIMEOUT << ": still owned)";
}

// However the configuration names one file (a ".." part, a "." part, a
// relative path, a short name), the writers of every spelling meet at one
// canonical path and one mutex, before the file exists and after.
TEST(LogFile, EverySpellingOfOneFileGivesOnePathAndOneMutexName) {
    LogTestEnv env;
    ASSERT_TRUE(MakeDir(env.File("shared-logs-folder")));
    ASSERT_TRUE(MakeDir(env.File("inst")));
    InFolder inst(env.File("inst"));
    ASSERT_TRUE(inst.Ok());
    std::vector<WString> spellings = {
        env.WinFile("shared-logs-folder\\one.log"),
        env.WinFile("inst\\..\\shared-logs-folder\\one.log"),
        env.WinFile("shared-logs-folder\\.\\one.log"),
        Utf8ToUtf16("..\\shared-logs-folder\\one.log"),         // from the current folder
        Utf8ToUtf16(".\\..\\inst\\..\\shared-logs-folder\\one.log"),
    };
#ifdef _WIN32
    WCHAR shortFolder[MAX_PATH] = {0};
    WString longFolder = env.WinFile("shared-logs-folder");
    if (GetShortPathNameW(longFolder.c_str(), shortFolder, MAX_PATH) != 0 && longFolder != shortFolder)
        spellings.push_back(WString(shortFolder) + Utf8ToUtf16("\\one.log"));
#endif
    for (bool exists : {false, true}) {
        if (exists) {
            ASSERT_TRUE(WriteTextFile(env.File("shared-logs-folder") + kSep + "one.log", ""));
        }
        LogFileTarget first;
        vtl::log::ResolveLogFile(spellings[0].c_str(), &first);
        EXPECT_EQ(nullptr, first.mutex);
        for (const WString& spelling : spellings) {
            LogFileTarget t;
            vtl::log::ResolveLogFile(spelling.c_str(), &t);
            EXPECT_EQ(Utf16ToUtf8(first.path), Utf16ToUtf8(t.path)) << Utf16ToUtf8(spelling) << (exists ? " (the file exists)" : "");
            EXPECT_EQ(Utf16ToUtf8(first.backup), Utf16ToUtf8(t.backup)) << Utf16ToUtf8(spelling);
            EXPECT_EQ(Utf16ToUtf8(first.lockName), Utf16ToUtf8(t.lockName)) << Utf16ToUtf8(spelling);
        }
        // Names compare without case: an upper-cased spelling has the same mutex.
        LogFileTarget upper;
        std::string shouting = Utf16ToUtf8(spellings[0]);
        for (char& ch : shouting) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        vtl::log::ResolveLogFile(Utf8ToUtf16(shouting).c_str(), &upper);
        EXPECT_EQ(Utf16ToUtf8(first.lockName), Utf16ToUtf8(upper.lockName));
    }
    // The writers of two spellings share the file and its backup.
    Write(spellings[1], "one\r\n", 0);
    Write(spellings[3], "two\r\n", 0);
    std::string folder = env.File("shared-logs-folder") + kSep;
    EXPECT_EQ("two\r\n", Read(folder + "one.log"));
    EXPECT_EQ("one\r\n", Read(folder + "one2.log"));
}

TEST(LogFile, LockNamesComeFromTheUpperCasedPath) {
    WCHAR a[vtl::log::LOG_LOCK_NAME_CCH], b[vtl::log::LOG_LOCK_NAME_CCH];
    vtl::log::MakeLogFileLockName(WTXT("C:\\Logs\\Host.exe.log"), a);
    vtl::log::MakeLogFileLockName(WTXT("c:\\LOGS\\host.EXE.LOG"), b);
    EXPECT_EQ(Utf16ToUtf8(a), Utf16ToUtf8(b));
    std::string name = Utf16ToUtf8(a);
    EXPECT_EQ(std::string::npos, name.find('\\')) << name;  // only the namespace has one
    EXPECT_NE(std::string::npos, name.find("C:/LOGS/HOST.EXE.LOG")) << name;

    // Paths too long for an object name still give distinct names that fit
    // after the longer namespace, "Global\\".
    WString longA = Utf8ToUtf16("C:\\") + WString(255, 'a') + Utf8ToUtf16("1");
    WString longB = Utf8ToUtf16("C:\\") + WString(255, 'a') + Utf8ToUtf16("2");
    WString longC = Utf8ToUtf16("C:\\b") + WString(254, 'a') + Utf8ToUtf16("1");
    WCHAR na[vtl::log::LOG_LOCK_NAME_CCH], nb[vtl::log::LOG_LOCK_NAME_CCH], nc[vtl::log::LOG_LOCK_NAME_CCH];
    vtl::log::MakeLogFileLockName(longA.c_str(), na);
    vtl::log::MakeLogFileLockName(longB.c_str(), nb);
    vtl::log::MakeLogFileLockName(longC.c_str(), nc);
    EXPECT_LT(Utf16ToUtf8(na).size() + 7, size_t(MAX_PATH));
    EXPECT_NE(Utf16ToUtf8(na), Utf16ToUtf8(nb));
    EXPECT_NE(Utf16ToUtf8(na), Utf16ToUtf8(nc));

    // At the edge: a key of 237 units still fits whole after the prefix; one
    // of 238 does not and is hashed, so two such paths that differ only in
    // their last unit keep two mutexes.
    for (size_t keyLength : {size_t(237), size_t(238)}) {
        WString one = Utf8ToUtf16("C:\\") + WString(keyLength - 4, 'k') + Utf8ToUtf16("1");
        WString two = Utf8ToUtf16("C:\\") + WString(keyLength - 4, 'k') + Utf8ToUtf16("2");
        ASSERT_EQ(keyLength, one.size());
        WCHAR n1[vtl::log::LOG_LOCK_NAME_CCH], n2[vtl::log::LOG_LOCK_NAME_CCH];
        vtl::log::MakeLogFileLockName(one.c_str(), n1);
        vtl::log::MakeLogFileLockName(two.c_str(), n2);
        EXPECT_NE(Utf16ToUtf8(n1), Utf16ToUtf8(n2)) << "keys of " << keyLength << " units";
        EXPECT_LT(Utf16ToUtf8(n1).size(), size_t(vtl::log::LOG_LOCK_NAME_CCH));
        std::string key = "C:/" + std::string(keyLength - 4, 'K') + "1";
        const bool whole = Utf16ToUtf8(n1).find(key) != std::string::npos;
        EXPECT_EQ(keyLength == 237, whole) << "keys of " << keyLength << " units: " << Utf16ToUtf8(n1);
    }
}

TEST(LogFile, BackupNamesNeverNameTheLog) {
    struct Case {
        WString path;
        std::string backup;
    } cases[] = {
        {Utf8ToUtf16("D:\\app\\logfiles\\host.exe.log"), "D:\\app\\logfiles\\host.exe2.log"},
        {Utf8ToUtf16("D:\\my.dir\\trace"), "D:\\my2.log"},  // the last dot even in a folder name
        {Utf8ToUtf16("D:\\logs\\trace"), "D:\\logs\\trace2.log"},  // no dot at all
        // 260 units without a dot: "2.log" still ends the name, the rest is cut.
        {Utf8ToUtf16("D:\\") + WString(257, 'p'), "D:\\" + std::string(252, 'p') + "2.log"},
        // 260 units that end in "2.log" themselves, in any case: the file
        // system takes "...2.log" for the log.
        {Utf8ToUtf16("D:\\") + WString(252, 'q') + Utf8ToUtf16("2.log"), "D:\\" + std::string(251, 'q') + "2.log"},
        {Utf8ToUtf16("D:\\") + WString(252, 'q') + Utf8ToUtf16("2.LOG"), "D:\\" + std::string(251, 'q') + "2.log"},
        {Utf8ToUtf16("D:\\") + WString(252, 'q') + Utf8ToUtf16("2.Log"), "D:\\" + std::string(251, 'q') + "2.log"},
    };
    for (const Case& c : cases) {
        WCHAR backup[vtl::log::LOG_FILE_CCH];
        vtl::log::MakeBackupLogPath(c.path.c_str(), backup);
        EXPECT_EQ(c.backup, Utf16ToUtf8(backup)) << Utf16ToUtf8(c.path);
    }
}

// A 260-unit log name ending in "2.LOG" or "2.Log", on disk: the rotation
// keeps the previous generation in a backup of its own instead of deleting
// the log as its own backup.
TEST(LogFile, FullLengthNameEndingIn2LogRotatesIntoItsOwnBackup) {
    LogTestEnv env;
    const struct {
        const char* ending;
        WCHAR fill;
    } cases[] = {{"2.LOG", WTXT('q')}, {"2.Log", WTXT('r')}};
    for (const auto& c : cases) {
        const char* ending = c.ending;
        WString folder = env.WinFile("");
        ASSERT_LT(folder.size() + 10, size_t(255)) << "the temporary folder's path is too long for this test";
        WString path = folder + WString(260 - folder.size() - 5, c.fill) + Utf8ToUtf16(ending);
        ASSERT_EQ(260u, path.size());
        Write(path, "first\r\n", 0);
        Write(path, "second\r\n", 0);
        std::string name = Utf16ToUtf8(path.substr(folder.size()));
        std::string backupName = name.substr(0, name.size() - 6) + "2.log";
        EXPECT_EQ("second\r\n", Read(env.File(name))) << ending;
        EXPECT_EQ("first\r\n", Read(env.File(backupName))) << ending;
    }
}

// --- the size limit in bytes --------------------------------------------------------

// The writer learns the file's size from its seek to the end: the seek is
// made, and the size reported as its position.
unsigned long long g_reportedSize = 0;
DWORD WINAPI ReportedSize(HANDLE file, LONG distance, PLONG high, DWORD method) {
    DWORD pos = vtl::platform::kRealWin32Api.SetFilePointer(file, distance, high, method);
    if (method != FILE_END || distance != 0 || high == nullptr || pos == INVALID_SET_FILE_POINTER) return pos;
    *high = static_cast<LONG>(g_reportedSize >> 32);
    return static_cast<DWORD>(g_reportedSize);
}

// LOGSIZE in KiB as a refresh reads it, the limit in bytes that it gives
// (never more than the 32 bits of the file size that the writer asks for)
// and, for files of sizes around it, whether a line rotates the file first.
TEST(LogFile, TheSizeLimitSaturatesAtTheLargestFileSize) {
    LogTestEnv env;
    env.SetKey("LEVEL", "0x40");
    env.SetKey("OUTPUT", "1");
    env.SetKey("LOGNAME", Utf16ToUtf8(env.WinFile("z.log")).c_str());
    const struct {
        const char* text;
        DWORD kb;
        DWORD limit;
    } cases[] = {
        {"0", 0, 0},
        {"1", 1, 1024},
        {"4194303", 4194303, 0xFFFFFC00u},
        {"4194304", 4194304, 0xFFFFFFFFu},  // 4 GiB does not fit: the largest size
        {"4294967295", 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        env.SetKey("LOGSIZE", c.text);
        env.Refresh();
        EXPECT_EQ(c.kb, vtl::log::GetLogSettingsForTest().sizeLimitKB) << "LOGSIZE=" << c.text;
        // Sizes the platform reports for the file: around the limit, and 4 GiB
        // (beyond every limit).
        std::vector<unsigned long long> sizes = {1, c.limit, 0x100000000ull};
        if (c.limit < 0xFFFFFFFEu) sizes.push_back(c.limit + 1ull);
        else sizes.push_back(0xFFFFFFFEu);
        for (unsigned long long size : sizes) {
            ASSERT_TRUE(WriteTextFile(env.File("z.log"), "old\r\n"));
            g_win32.DeleteFileW(env.WinFile("z2.log").c_str());
            g_reportedSize = size;
            {
                ScopedWin32Override<decltype(&::SetFilePointer)> fake(g_win32.SetFilePointer, &ReportedSize);
                vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, WTXT("new"));
            }
            const bool rotates = size > c.limit;
            std::string log = Read(env.File("z.log"));
            EXPECT_EQ(rotates, FileExists(env.File("z2.log")))
                << "LOGSIZE=" << c.text << ", a file of " << size << " bytes";
            EXPECT_EQ(rotates, log.compare(0, 5, "old\r\n") != 0)
                << "LOGSIZE=" << c.text << ", a file of " << size << " bytes: " << log;
        }
    }
}

// --- a relative log name and the current folder ----------------------------------

// The mutexes opened (name, handle, the number of closes before), and the
// handles closed.
struct MutexOpen {
    std::string name;
    HANDLE handle;
    size_t closesBefore;  // a handle's value may be another's that was closed before
};
std::vector<MutexOpen> g_mutexOpens;
std::vector<HANDLE> g_handleCloses;
HANDLE WINAPI RecordingCreateMutex(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD access) {
    HANDLE h = vtl::platform::kRealWin32Api.CreateMutexExW(sa, name, flags, access);
    g_mutexOpens.push_back(MutexOpen{name != nullptr ? Utf16ToUtf8(name) : std::string(), h, g_handleCloses.size()});
    return h;
}
BOOL WINAPI RecordingCloseHandle(HANDLE h) {
    g_handleCloses.push_back(h);
    return vtl::platform::kRealWin32Api.CloseHandle(h);
}

// LOGNAME=logs\trace.log is taken from the folder that is current at each
// line, as a plain open of that name would: the host moves between two
// folders, and each line goes to that folder's file, rotates into that
// folder's backup and is guarded by that file's mutex, which is opened once
// for the lines in that folder and closed once the host is back.
TEST(LogFile, ARelativeLogNameFollowsTheCurrentFolderAtEachLine) {
    LogTestEnv env;
    for (const char* folder : {"a", "b"}) {
        ASSERT_TRUE(MakeDir(env.File(folder)));
        ASSERT_TRUE(MakeDir(env.File(folder) + kSep + "logs"));
    }
    env.SetKey("LEVEL", "0x40");
    env.SetKey("OUTPUT", "1");
    env.SetKey("LOGSIZE", "0");
    env.SetKey("LOGNAME", "logs\\trace.log");
    g_mutexOpens.clear();
    g_handleCloses.clear();
    ScopedWin32Override<decltype(&::CreateMutexExW)> record(g_win32.CreateMutexExW, &RecordingCreateMutex);
    ScopedWin32Override<decltype(&::CloseHandle)> closes(g_win32.CloseHandle, &RecordingCloseHandle);
    const struct {
        const char* folder;
        const WCHAR* line;
    } steps[] = {{"a", WTXT("one")}, {"b", WTXT("two")}, {"b", WTXT("three")}, {"a", WTXT("four")}};
    std::vector<size_t> opensOfB;
    HANDLE mutexOfB = nullptr;
    size_t openedAt = 0;
    bool closedOfB = false;
    for (const auto& step : steps) {
        InFolder in(env.File(step.folder));
        ASSERT_TRUE(in.Ok());
        vtl::log::LogPrintf(vtl::log::LOG_LEVEL_ACTION, step.line);
        size_t opens = 0;
        for (const MutexOpen& open : g_mutexOpens) {
            if (open.name.find("/B/LOGS/TRACE.LOG") == std::string::npos) continue;
            ++opens;
            mutexOfB = open.handle;
            openedAt = open.closesBefore;
        }
        opensOfB.push_back(opens);
        closedOfB = opens > 0 && std::find(g_handleCloses.begin() + static_cast<std::ptrdiff_t>(openedAt),
                                           g_handleCloses.end(), mutexOfB) != g_handleCloses.end();
        if (std::string(step.folder) == "b") {
            EXPECT_FALSE(closedOfB) << "while the host is in folder b";
        }
    }
    auto text = [&](const char* folder, const char* file) {
        std::string s = Read(env.File(folder) + kSep + "logs" + kSep + file);
        size_t at = s.find("[ACTION]");
        return at == std::string::npos ? s : s.substr(at + 8);
    };
    EXPECT_EQ("four\r\n", text("a", "trace.log"));
    EXPECT_EQ("one\r\n", text("a", "trace2.log"));
    EXPECT_EQ("three\r\n", text("b", "trace.log"));
    EXPECT_EQ("two\r\n", text("b", "trace2.log"));
    EXPECT_EQ((std::vector<size_t>{0, 1, 1, 1}), opensOfB) << "opens of the mutex of folder b's file, after each line";
    EXPECT_NE(nullptr, mutexOfB);
    EXPECT_TRUE(closedOfB) << "the mutex of folder b's file, once the host is back in folder a";
}

}  // namespace
