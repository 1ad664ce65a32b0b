/*
 * Maps mode names to functions and, when the command line begins with --child, runs the named one
 * and hands back its exit code.
 */
#include "child_modes.h"

#include <map>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <limits.h>
#include <unistd.h>
#endif

namespace vtltest {

namespace {
// Built on first use, so registrations from other files' static initializers work in whatever
// order they run.
std::map<std::string, ChildMain>& Registry() {
    static std::map<std::string, ChildMain> modes;
    return modes;
}
}  // namespace

bool RegisterChildMode(const char* name, ChildMain fn) {
    Registry()[name] = fn;
    return true;
}

bool RunChildMode(int argc, char** argv, int* result) {
    if (argc < 3 || strcmp(argv[1], "--child") != 0) return false;
    auto it = Registry().find(argv[2]);
    // An unknown name still counts as handled, with code 99.
    if (it == Registry().end()) {
        *result = 99;
        return true;
    }
    std::vector<std::string> args(argv + 3, argv + argc);
    *result = it->second(args);
    return true;
}

std::string SelfPath() {
#ifdef _WIN32
    char buf[MAX_PATH + 1] = {0};
    GetModuleFileNameA(nullptr, buf, MAX_PATH);
    return buf;
#else
    char buf[PATH_MAX + 1] = {0};
    // readlink adds no terminator; the returned length bounds the string.
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
#endif
}

}  // namespace vtltest
