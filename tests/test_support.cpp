#include "test_support.h"

#include "util/handle.h"
#include "util/utf.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vtltest {

wstr W(const std::string& s) { return vtl::util::Utf8ToUtf16(s); }

std::string U8(const WCHAR* s) { return vtl::util::Utf16ToUtf8(s); }

namespace {
std::atomic<unsigned> g_tempCounter{0};

#ifdef _WIN32
// A folder search, ended with FindClose (the system's: nothing of the module
// searches folders, so the platform table has no entry for it).
struct FindHandleTraits {
    typedef HANDLE Handle;
    static HANDLE Empty() { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE h) { FindClose(h); }
};
typedef vtl::util::UniqueHandle<FindHandleTraits> FindHandle;

void RemoveTree(const std::string& path) {
    {
        WIN32_FIND_DATAA fd;
        FindHandle h(FindFirstFileA((path + "\\*").c_str(), &fd));
        if (h.Valid()) {
            do {
                std::string name = fd.cFileName;
                if (name == "." || name == "..") continue;
                std::string child = path + "\\" + name;
                SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(child);
                else DeleteFileA(child.c_str());
            } while (FindNextFileA(h.Get(), &fd));
        }
    }  // the search ends before its folder goes
    RemoveDirectoryA(path.c_str());
}
#else
void RemoveTree(const std::string& path) {
    if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string child = path + "/" + name;
            struct stat st;
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                chmod(child.c_str(), 0700);
                RemoveTree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(d);
    }
    rmdir(path.c_str());
}
#endif
}  // namespace

TempDir::TempDir() {
#ifdef _WIN32
    char base[MAX_PATH + 1] = {0};
    GetTempPathA(MAX_PATH, base);
    std::string b = base;
    if (!b.empty() && b.back() == '\\') b.pop_back();
    for (;;) {
        m_path = b + "\\vtltest-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(g_tempCounter++);
        if (CreateDirectoryA(m_path.c_str(), nullptr)) break;
    }
#else
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vtltest-XXXXXX";
    char* p = mkdtemp(&tmpl[0]);
    m_path = p ? p : tmpl;
#endif
}

TempDir::~TempDir() { RemoveTree(m_path); }

wstr TempDir::WinPath() const { return ToWinPath(m_path); }
std::string TempDir::File(const std::string& name) const { return m_path + kSep + name; }
wstr TempDir::WinFile(const std::string& name) const { return WinPath() + W("\\" + name); }

wstr ToWinPath(const std::string& nativePath) {
#ifdef _WIN32
    return W(nativePath);
#else
    wstr w = W(nativePath);
    for (auto& c : w)
        if (c == u'/') c = u'\\';
    if (!nativePath.empty() && nativePath[0] == '/') w = W("Z:") + w;
    return w;
#endif
}

bool WriteTextFile(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

bool ReadTextFile(const std::string& path, std::string* bytes) {
    bytes->clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes->append(buf, n);
    fclose(f);
    return true;
}

bool FileExists(const std::string& path) {
#ifdef _WIN32
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat st;
    return stat(path.c_str(), &st) == 0;
#endif
}

bool MakeDir(const std::string& path) {
#ifdef _WIN32
    return CreateDirectoryA(path.c_str(), nullptr) != 0;
#else
    return mkdir(path.c_str(), 0700) == 0;
#endif
}

int RunProcess(const std::string& program, const std::vector<std::string>& args, unsigned timeoutMs) {
#ifdef _WIN32
    std::string cmd = "\"" + program + "\"";
    for (const auto& a : args) cmd += " \"" + a + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
    vtl::util::KernelHandle process(pi.hProcess), thread(pi.hThread);
    DWORD wait = WaitForSingleObject(process.Get(), timeoutMs);
    DWORD code = static_cast<DWORD>(-1);
    if (wait == WAIT_OBJECT_0) GetExitCodeProcess(process.Get(), &code);
    else TerminateProcess(process.Get(), 1);
    return wait == WAIT_OBJECT_0 ? static_cast<int>(code) : -1;
#else
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
#endif
}

}  // namespace vtltest
