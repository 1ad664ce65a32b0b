// The reference host scancfg, run as a process on a test installation of its
// own: show, set and the report of what a lock held back, --json read back,
// the help texts, every error with its exit status and an untouched store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "hostlocal.h"
#include "child_modes.h"
#include "log_test_env.h"
#include "reg_fixture.h"
#include "scan_settings/settings_table.h"
#include "test_support.h"
#include "util/handle.h"
#include "viewer_test_support.h"
#include "vtlscancfg_record.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/programs.h"
#endif

namespace fs = std::filesystem;
using vtl::platform::g_win32;
using vtltest::Utf8ToUtf16;
using vtltest::WString;

namespace {

#ifdef _WIN32
// The target decides these three names. Install copies the program and the module under kProgram
// and kModule, and kLibSuffix completes the paths of the fixture modules and of modules that are
// meant to be missing. A name that differs from what the build makes or the program loads breaks
// the installation itself, so nearly all tests would fail together.
const char kProgram[] = "scancfg.exe";
const char kModule[] = "vtlscancfg.dll";
const char kLibSuffix[] = ".dll";
#else
const char kProgram[] = "scancfg";
const char kModule[] = "libvtlscancfg.so";
const char kLibSuffix[] = ".so";
#endif

// Root of the store that m_host opens directly and that scancfg, started without --store, is
// expected to use as well. ShowJsonParsesBackWithTheSameValues pins the same text behind "HKLM\"
// and some tests spell out keys below it, so a change here has to be made there too.
const WCHAR kStoreRoot[] = WTXT("Software\\Vantel\\ScanCfg\\HostStore");
const WCHAR kService[] = WTXT("PqsService");
// The VTLTEST in this path is the product code that Install writes to NetConfig.ini as
// INI=VTLTEST.ini. The two must agree: with another code the module looks below another key, and
// the limit stored here has no effect.
const WCHAR kCpuKey[] = WTXT("SOFTWARE\\vantel\\VTLTEST\\NQT\\cfg\\PqsService\\ResourceCtrl");

// Every key of the store that the settings use, for snapshots.
std::vector<std::string> SettingKeys() {
    namespace st = vtl::scan_settings;
    // Settings whose source is not the store, such as the CPU limit with its key of its own, are
    // left out here, and StoreSnapshot reads that limit separately. The list comes from the
    // program's own tables, so a setting or lock group added there enters the snapshots without a
    // change in this file.
    std::vector<std::string> keys;
    for (const st::ScanSetting& s : st::kSettings)
        if (s.source == st::SettingSource::kStore) keys.push_back(vtl::util::Utf16ToUtf8(s.key));
    for (const st::LockGroup& g : st::kLockGroups) keys.push_back(vtl::util::Utf16ToUtf8(g.lockKey));
    return keys;
}

// getenv gives a null pointer for an unset variable, and a std::string must not be built from
// null. Unset and empty therefore both come back as "", which is what the ASSERT_FALSE checks in
// Install rely on.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// What one run left behind. The code stays at -1 when the program could not be started, because
// Wait is not called then, so a failed start can't pass for an exit status of 0 to 3.
struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

// The file's text, with the line ends of both targets as "\n".
std::string ReadAll(const std::string& path) {
    // Binary mode keeps the C++ library from translating line ends by itself, so both targets go
    // through the same loop below: "a\r\nb" becomes "a\nb". A file that can't be opened yields an
    // empty text and no error, which an assertion on the content then shows.
    std::ifstream in(fs::u8path(path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str(), out;
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

typedef vtltest::EnvChanges EnvChanges;

#ifndef _WIN32
// "--child exec-with-file-size-limit BYTES PROGRAM ARGS...": this fresh
// process sets its file size limit and becomes PROGRAM, which keeps it.
int ExecWithFileSizeLimit(const std::vector<std::string>& args) {
    if (args.size() < 2) return 98;
    const rlim_t bytes = static_cast<rlim_t>(std::stoll(args[0]));
    const struct rlimit limit = {bytes, bytes};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 97;
    std::vector<char*> argv;
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 127;
}
const bool kExecWithFileSizeLimit = vtltest::RegisterChildMode("exec-with-file-size-limit", &ExecWithFileSizeLimit);

// "--child exec-with-address-space-limit BYTES PROGRAM ARGS...": the same for
// the size of the address space (ulimit -v).
int ExecWithAddressSpaceLimit(const std::vector<std::string>& args) {
    if (args.size() < 2) return 98;
    const rlim_t bytes = static_cast<rlim_t>(std::stoll(args[0]));
    const struct rlimit limit = {bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 97;
    std::vector<char*> argv;
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 127;
}
const bool kExecWithAddressSpaceLimit =
    vtltest::RegisterChildMode("exec-with-address-space-limit", &ExecWithAddressSpaceLimit);
#endif

// Runs program with args (UTF-8; on Windows given to it as UTF-16), its
// standard output and error captured in files of captureDir, with the
// environment changed as given. A program that has not ended after two
// minutes is killed (code -1). With fileSizeLimit (Linux only) it runs under
// that limit on the size of the files it writes.
Result RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& captureDir,
                  const EnvChanges& env = {}, long fileSizeLimit = -1) {
    // The code starts at -1 and changes only when Wait delivers an exit status, so the three ways
    // to get no status (no start, no end within the time, a kill) look the same to a test.
    Result r;
    vtltest::ProcessOptions options;
    // The same two file names serve all runs that share a captureDir. Such runs must follow one
    // another, and the texts are read into the Result before this function returns, so an earlier
    // Result stays valid after the next run.
    options.stdoutPath = captureDir + vtltest::kSep + "stdout.txt";
    options.stderrPath = captureDir + vtltest::kSep + "stderr.txt";
    options.env = env;
    std::string path = program;
    std::vector<std::string> argv = args;
#ifndef _WIN32
    // The default of -1 stands for no limit; 0 is a real limit under which no file can grow.
    if (fileSizeLimit >= 0) {
        // A limit can only be set inside the child, so a child mode of this
        // program sets it and then becomes the program.
        argv.insert(argv.begin(), {"--child", "exec-with-file-size-limit", std::to_string(fileSizeLimit), program});
        // The program started is now this test binary. For a limit of 4096 and "set UseAI=off" its
        // arguments are --child exec-with-file-size-limit 4096 PROGRAM set UseAI=off, and
        // ExecWithFileSizeLimit takes what follows the mode's name in just this order.
        path = vtltest::SelfPath();
    }
#else
    (void)fileSizeLimit;
#endif
    vtltest::ChildProcess child;
    if (child.Start(path, argv, options)) {
        if (!child.Wait(120000, &r.code)) child.Kill();
    }
    // The files are read after the child has ended or Kill was called, not while it is expected to
    // be still writing. Even a run that was killed reports what it had printed, which helps to see
    // where it hung.
    r.out = ReadAll(options.stdoutPath);
    r.err = ReadAll(options.stderrPath);
    return r;
}

// An empty part is found in any text, so an expected text in a table must not be empty or its
// check proves nothing.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts the line ends, each comparison adding 0 or 1, so a last line without "\n" is not counted.
// The tests use it for the rule of one line per error: "scancfg: text\n" gives 1, while the same
// text without its line end gives 0 and fails.
size_t Lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// The stored values of every setting, the block and the CPU limit: what an
// error must leave alone.
struct StoreSnapshot {
    // The settings are kept by their key in the store, lock values among them. Two settings that
    // share a key take one entry, which loses nothing, since both would read the same value.
    std::map<std::string, DWORD> settings;
    std::vector<BYTE> block;
    // 0xFFFFFFFF is also what ReadCpuLimit returns for a key it can't open, so a limit that is
    // missing before and after compares as equal.
    DWORD cpuLimit = 0xFFFFFFFF;
    bool operator==(const StoreSnapshot& o) const {
        return settings == o.settings && block == o.block && cpuLimit == o.cpuLimit;
    }
};

// RegCreateKeyExW opens the key or makes it with its missing parents, so the tests need not build
// a path level by level. cb counts bytes, and for REG_SZ it has to include the closing null
// character, as the datapath call in Install does. A failure of either step gives false and leaves
// the report to the caller's ASSERT_TRUE.
bool SetRegValue(const WString& key, const WCHAR* name, DWORD type, const void* data, DWORD cb) {
    vtl::util::RegKey h;
    if (g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, h.Receive(),
                                nullptr) != ERROR_SUCCESS)
        return false;
    return g_win32.RegSetValueExW(h.Get(), name, 0, type, static_cast<const BYTE*>(data), cb) == ERROR_SUCCESS;
}

// Reads the key of the product VTLTEST directly, past the module and scancfg, so it shows what is
// really stored. The number that v starts with is returned when the key is gone. A test that gives
// the installation another product code still gets VTLTEST's value here.
DWORD ReadCpuLimit() {
    vtl::util::RegKey h;
    DWORD v = 0xFFFFFFFF, cb = sizeof v;
    if (g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCpuKey, 0, KEY_READ, h.Receive()) != ERROR_SUCCESS) return v;
    g_win32.RegQueryValueExW(h.Get(), WTXT("CpuLimit"), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb);
    return v;
}

// FNV-1a with 64 bits: the XOR comes before the multiplication, and the product wraps modulo 2^64,
// which unsigned arithmetic guarantees. Being computed here apart from the program, it is a second
// opinion on the digest that show prints. Swapping the two operations would give FNV-1 and other
// digests.
unsigned long long Fnv1a64(const std::vector<BYTE>& data) {
    unsigned long long h = 0xcbf29ce484222325ull;
    for (BYTE b : data) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

// A test installation: scancfg and the module side by side in a fresh folder,
// NetConfig.ini naming the product VTLTEST, its data path and CPU-limit key,
// logging on, and the host's store with known settings, open locks and block 25.
class ScancfgCli : public ::testing::Test {
protected:
    // The work is in Install so that a test can start afresh in its middle. When an ASSERT fails
    // here, GoogleTest does not run the test's body; a test that calls Install by itself has to
    // ask HasFatalFailure, because an ASSERT returns from Install alone.
    void SetUp() override { Install(); }

    // (Re)makes the installation and the store's contents.
    void Install() {
        // Both paths come from the environment, so the file knows nothing of the build's folders.
        // Unset and empty variables are refused alike, with the hint to start through ctest,
        // before any copy is tried.
        const std::string program = Env("VTL_SCANCFG_PATH"), module = Env("VTL_MODULE_PATH");
        ASSERT_FALSE(program.empty()) << "VTL_SCANCFG_PATH is not set (run through ctest)";
        ASSERT_FALSE(module.empty()) << "VTL_MODULE_PATH is not set (run through ctest)";
        // The folder of the built program, not of the copy: the fixture modules lie there, and
        // Fixture builds their paths from it.
        m_fixtureDir = fs::u8path(program).parent_path().u8string();
        m_program = m_dir.File(kProgram);
        // Overwriting is needed because Install may run several times in one test, into the same
        // m_dir. Without it the second copy_file would throw on the file that is already there.
        fs::copy_file(fs::u8path(program), fs::u8path(m_program), fs::copy_options::overwrite_existing);
        fs::copy_file(fs::u8path(module), fs::u8path(m_dir.File(kModule)), fs::copy_options::overwrite_existing);
        ASSERT_TRUE(vtltest::CopyLayerLibraryTo(m_dir.Path()));
        // The product code is the file name in INI= without its ".ini". It is what leads the
        // module to the datapath value set below and to the key of the CPU limit, so the three
        // places have to name the same product.
        ASSERT_TRUE(vtltest::WriteTextFile(m_dir.File("NetConfig.ini"), "[SETTING]\r\nINI=VTLTEST.ini\r\n"));
        fs::create_directories(fs::u8path(m_dir.File("data")));
        ASSERT_TRUE(vtltest::WriteTextFile(m_dir.File("data") + vtltest::kSep + "JQV.INI",
                                           "[DEBUG]\r\nLEVEL=0xFF\r\nLOG=1\r\nOUTPUT=1\r\n"));
        // The registry gets the path in its Windows form, in UTF-16. The size passed is
        // (characters + 1) * sizeof(WCHAR), the one being the closing null.
        const WString dataPath = m_dir.WinFile("data");
        ASSERT_TRUE(SetRegValue(WTXT("Software\\Vantel\\VTLTEST"), WTXT("datapath"), REG_SZ, dataPath.c_str(),
                                static_cast<DWORD>((dataPath.size() + 1) * sizeof(WCHAR))));
        // 50 is the percentage that show names level 1. It is neither end of the three levels and
        // not the module's default of 20, so a test can tell it from a level that was changed or
        // assumed.
        const DWORD cpuLimit = 50;
        ASSERT_TRUE(SetRegValue(kCpuKey, WTXT("CpuLimit"), REG_DWORD, &cpuLimit, sizeof cpuLimit));

        // The known start of each test. The values are chosen to be telling: FileTypeFilter 0x1F7
        // has all the bits that the module compares, PackageSizeLimit 35 is above 0 and so makes
        // PackageSizeLimitOn true, and the flags are mixed. The three lock values are stored as 0,
        // since a missing one would hold changes back.
        const std::pair<const char*, DWORD> settings[] = {
            {"TaskRoutine\\FileTypeFilter", 0x1F7}, {"TaskRoutine\\PackageSizeLimit", 35},
            {"TaskRoutine\\OnlyScanPopMalware", 1}, {"TaskRoutine\\UseAI", 1},
            {"TaskRoutine\\AutoTreatInfected", 1},  {"TaskRoutine\\AlertSound", 0},
            {"TaskRoutine\\OnlyScanPopMalware\\lock", 0}, {"TaskRoutine\\FileTypeFilter\\lock", 0},
            {"TaskRoutine\\AutoTreatInfected\\lock", 0},
        };
        for (const auto& s : settings) ASSERT_TRUE(m_host.PutDword(kService, Utf8ToUtf16(s.first).c_str(), s.second)) << s.first;
        m_block.resize(SCANCFG_BLOCK25_SIZE);
        // A pattern in which neighbours differ: the bytes start 1, 14, 27, and byte 20 is 261 cut
        // to 5. As 13 is odd, the values repeat only after 256 bytes, so a block that was shifted,
        // cut or cleared does not compare equal or give the same digest.
        for (size_t i = 0; i < m_block.size(); ++i) m_block[i] = static_cast<BYTE>(i * 13 + 1);
        ASSERT_TRUE(m_host.PutBlock(m_block.data(), static_cast<DWORD>(m_block.size())));
    }

    // Runs the copy inside the installation, with the test's own environment and no limit. Tests
    // that need another program, environment or limit call RunProgram themselves.
    Result Scancfg(const std::vector<std::string>& args) { return RunProgram(m_program, args, m_capture.Path()); }

    // set --follow-log --json of the FileTypeFilter value *filter (then
    // counted on, so that every run changes the record and the module logs
    // its broadcast); the report's "log" object, or null when the run failed.
    nlohmann::json SetFollowingLog(DWORD* filter) {
        // The next value within the mask that FileTypeFilter takes.
        DWORD value = (*filter)++;
        while ((value & ~0x1F7u) != 0) value = (*filter)++;
        char edit[32];
        std::snprintf(edit, sizeof edit, "FileTypeFilter=0x%lx", static_cast<unsigned long>(value));
        const Result r = Scancfg({"set", "--follow-log", "--json", edit});
        EXPECT_EQ(0, r.code) << r.err << r.out;
        const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
        const bool ok = r.code == 0 && j.is_object() && j["log"].is_object();
        EXPECT_TRUE(ok) << r.out;
        return ok ? j["log"] : nlohmann::json();
    }

    DWORD Stored(const char* key) {
        // The result of the read is not checked. 0xDEADBEEF is a number that no test here stores,
        // so a value left untouched does not pass for a stored 0.
        DWORD v = 0xDEADBEEF;
        m_host.GetStoredDword(kService, Utf8ToUtf16(key).c_str(), &v);
        return v;
    }

    // Reads the store through m_host and the registry, not through scancfg, so a wrong report of
    // the program can't hide a change. The comparison covers the settings, the locks, the block
    // and the CPU limit, but not other keys; RegistryBytes is the wider check.
    StoreSnapshot Snapshot() {
        StoreSnapshot s;
        for (const std::string& key : SettingKeys()) s.settings[key] = Stored(key.c_str());
        s.block = m_host.StoredBlock();
        s.cpuLimit = ReadCpuLimit();
        return s;
    }

    std::string Fixture(const char* name) const {
        return m_fixtureDir + vtltest::kSep + name + kLibSuffix;
    }

    // Members are made in this order and destroyed in the reverse. The test registry has to exist
    // before m_host opens a store in it and has to outlive m_host, so m_registry stays first.
    vtltest::ScopedRegistry m_registry;
    vtltest::TempDir m_dir;
    // The captured output has a folder of its own, so that the installation in m_dir holds just
    // what Install and the program put there.
    vtltest::TempDir m_capture;
    vtlhost::LocalHost m_host{kStoreRoot};
    std::string m_program;
    std::string m_fixtureDir;
    std::vector<BYTE> m_block;
};

// One lock is closed first, so that the list shows both states. Locking file-types alone has to
// give "Locks 0x00000002" and leave the two other groups unlocked.
TEST_F(ScancfgCli, ShowPrintsEveryFieldByNameWithMeanings) {
    ASSERT_EQ(0, m_host.PutDword(kService, WTXT("TaskRoutine\\FileTypeFilter\\lock"), 1) ? 0 : 1);
    Result r = Scancfg({"show"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("", r.err);
    char digest[32];
    std::snprintf(digest, sizeof digest, "%016llx", Fnv1a64(m_block));
    // The spacing is part of what is checked, since the columns are meant to line up. Where a
    // longer number could begin the same way, the text ends in "\n": "AutoTreatInfected   1\n"
    // does not match a 10. The digest comes from m_block, so the line also proves that the block
    // was read whole.
    const std::string expected[] = {
        "CpuLimitLevel       1  50 % CPU",
        "AutoTreatInfected   1\n",
        "FileTypeFilter      0x000001f7",
        "Options             0x0000000b",
        "PackageSizeLimitOn  on",
        "OnlyScanPopMalware  on",
        "UseAI               on",
        "AlertSound          off",
        "PackageSizeLimit    35\n",
        std::string("Block25             1918 bytes, FNV-1a 64 ") + digest + "\n",
        "Reserved            130 bytes, all zero",
        "Locks               0x00000002",
        "scan-scope          unlocked",
        "file-types          locked",
        "treatment           unlocked",
    };
    for (const auto& e : expected) EXPECT_TRUE(Contains(r.out, e)) << "missing \"" << e << "\" in\n" << r.out;
}

// The registry holds a percentage while the program speaks of levels: 100 is level 0, 50 is level
// 1 and 20 is level 2. The level falls as the number in the registry rises, which is easy to get
// the wrong way round.
TEST_F(ScancfgCli, CpuLimitLevelShowsWhatTheRegistryValueMeans) {
    const struct {
        DWORD stored;
        const char* line;
    } cases[] = {{100, "CpuLimitLevel       0  no limit (100 % CPU)"},
                 {50, "CpuLimitLevel       1  50 % CPU"},
                 {20, "CpuLimitLevel       2  20 % CPU"}};
    for (const auto& c : cases) {
        // Written straight to the registry, past the program, so the test covers the reading
        // direction alone. The value is replaced each round; the rest of the installation stays.
        ASSERT_TRUE(SetRegValue(kCpuKey, WTXT("CpuLimit"), REG_DWORD, &c.stored, sizeof c.stored));
        Result r = Scancfg({"show"});
        ASSERT_EQ(0, r.code) << r.err;
        EXPECT_TRUE(Contains(r.out, c.line)) << "CpuLimit " << c.stored << ":\n" << r.out;
    }
}

// Declared ahead because the next test uses it before its definition, which stands with its
// comment behind that test.
void ExpectKeysUniqueWithoutCase(const nlohmann::json& j, const std::string& where);

// Locks treatment where the text test locks file-types, so between them the two tests see both
// groups closed and open. The values expected are those of Install, as JSON types: flags as true
// or false, the others as numbers.
TEST_F(ScancfgCli, ShowJsonParsesBackWithTheSameValues) {
    ASSERT_TRUE(m_host.PutDword(kService, WTXT("TaskRoutine\\AutoTreatInfected\\lock"), 1));
    Result r = Scancfg({"show", "--json", "--block"});
    ASSERT_EQ(0, r.code) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(1, j["format"]);
    EXPECT_EQ("PqsService", j["service"]);
    // No --module is given, so this pins where the program looks by itself: the module beside the
    // copy that runs. The full path is compared, which would show a module picked up from the
    // build's folder.
    EXPECT_EQ(m_dir.File(kModule), j["module"]);
    EXPECT_EQ("HKLM\\Software\\Vantel\\ScanCfg\\HostStore", j["store"]);
    const nlohmann::json& v = j["settings"];
    EXPECT_EQ(1u, v["CpuLimitLevel"]);
    EXPECT_EQ(50u, j["cpuLimit"]["percent"]);
    EXPECT_EQ(1u, v["AutoTreatInfected"]);
    EXPECT_EQ(0x1F7u, v["FileTypeFilter"]);
    EXPECT_EQ(35u, v["PackageSizeLimit"]);
    EXPECT_EQ(true, v["OnlyScanPopMalware"]);
    EXPECT_EQ(true, v["UseAI"]);
    EXPECT_EQ(true, v["PackageSizeLimitOn"]);
    EXPECT_EQ(false, v["AlertSound"]);
    EXPECT_EQ(0xBu, j["optionBits"]);
    EXPECT_EQ(SCL_AUTO_TREAT_INFECTED, j["lockBits"]);
    EXPECT_EQ("unlocked", j["locks"]["scan-scope"]["state"]);
    // changesHeldBack is a field apart from state because a lock that is not set holds changes
    // back too. Here the two agree; AMissingLockIsShownEverywhereAsHoldingChangesBack has the case
    // where the state is "not set" and this field is still true.
    EXPECT_EQ(false, j["locks"]["file-types"]["changesHeldBack"]);
    EXPECT_EQ("locked", j["locks"]["treatment"]["state"]);
    EXPECT_EQ(true, j["locks"]["treatment"]["changesHeldBack"]);
    // "defaults" lists settings whose value is not stored but assumed. Install stores all of them,
    // so it must be empty; HeldBackReportsSayWhyWhenNoLockIsSet removes the CPU-limit key and
    // finds an entry here.
    EXPECT_TRUE(j["defaults"].empty()) << j["defaults"].dump();
    EXPECT_EQ(1918u, j["block25"]["size"]);
    char digest[32];
    std::snprintf(digest, sizeof digest, "%016llx", Fnv1a64(m_block));
    EXPECT_EQ(digest, j["block25"]["fnv1a64"]);
    std::string hex;
    // Builds the expected text with two lower-case digits per byte, beginning 010e1b for the
    // pattern's 1, 14, 27. Without the padding of %02x small bytes would take one digit and shift
    // all that follows.
    for (BYTE b : m_block) {
        char x[3];
        std::snprintf(x, sizeof x, "%02x", b);
        hex += x;
    }
    EXPECT_EQ(hex, j["block25"]["hex"]);
    EXPECT_EQ(true, j["reservedAllZero"]);
    ExpectKeysUniqueWithoutCase(j, "show --json");
}

// Every key of every JSON object that the program prints differs from its
// siblings also without regard to case (a reader that ignores case takes
// them all), and each document says its format.
void ExpectKeysUniqueWithoutCase(const nlohmann::json& j, const std::string& where) {
    if (j.is_array()) {
        for (const auto& e : j) ExpectKeysUniqueWithoutCase(e, where + "[]");
        return;
    }
    if (!j.is_object()) return;
    // A new set for each object: the same key may stand in two different objects, such as a
    // setting's name in "settings" and in "defaults", but not twice in one.
    std::set<std::string> seen;
    for (auto it = j.begin(); it != j.end(); ++it) {
        std::string k = it.key();
        // tolower is defined for values of unsigned char and EOF. A plain char may be negative for
        // bytes of a UTF-8 key, hence the cast.
        for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(seen.insert(k).second) << where << ": key " << it.key() << " twice without regard to case";
        ExpectKeysUniqueWithoutCase(it.value(), where + "." + it.key());
    }
}

// Changes six settings in one call and mixes the accepted spellings: decimal, hex in either use
// (0xf7, and 0x40 for 64), off and true. OnlyScanPopMalware is not named and has to keep its 1,
// and the block has to come through unchanged.
TEST_F(ScancfgCli, SetStoresTheChangesSendsBothMessagesAndLogsTheBroadcast) {
    Result r = Scancfg({"set", "CpuLimitLevel=0", "UseAI=off", "FileTypeFilter=0xf7", "AutoTreatInfected=3",
                        "AlertSound=true", "PackageSizeLimit=0x40", "--follow-log"});
    ASSERT_EQ(0, r.code) << r.err << r.out;
    EXPECT_EQ(0xF7u, Stored("TaskRoutine\\FileTypeFilter"));
    EXPECT_EQ(0u, Stored("TaskRoutine\\UseAI"));
    EXPECT_EQ(3u, Stored("TaskRoutine\\AutoTreatInfected"));
    EXPECT_EQ(1u, Stored("TaskRoutine\\AlertSound"));
    EXPECT_EQ(64u, Stored("TaskRoutine\\PackageSizeLimit"));
    EXPECT_EQ(1u, Stored("TaskRoutine\\OnlyScanPopMalware"));
    // Level 0 means no limit and arrives in the registry as 100, not as 0.
    EXPECT_EQ(100u, ReadCpuLimit());
    EXPECT_EQ(m_block, m_host.StoredBlock());
    // The lines give the new value and the old one, so they also show that the program read the
    // store before it wrote. The broadcast appears twice, as message 200 in the report and as the
    // module's own log line; MonID and ChangeArea must be the same in both.
    const std::string expected[] = {
        "stored     CpuLimitLevel = 0 (no limit (100 % CPU))  (was 1 (50 % CPU))",
        "stored     UseAI = off  (was on)",
        "stored     FileTypeFilter = 0x000000f7  (was 0x000001f7)",
        "stored     AutoTreatInfected = 3  (was 1)",
        "stored     AlertSound = on  (was off)",
        "stored     PackageSizeLimit = 64  (was 35)",
        "message 802  276 bytes  MonID=0 ChangeArea=0x00000000",
        "message 200  276 bytes  MonID=1003 ChangeArea=0x00000007",
        "log: ",
        "[ACTION]SendMsg(BroadcastMsg): MonID=1003 ChangeArea=0x00000007 Resver2=0x00000000 return=0",
    };
    for (const auto& e : expected) EXPECT_TRUE(Contains(r.out, e)) << "missing \"" << e << "\" in\n" << r.out;
    // The order is part of the contract: 802 goes out before the broadcast 200. Both were looked
    // for above, so the two positions are real when those checks passed.
    EXPECT_LT(r.out.find("message 802"), r.out.find("message 200"));
    EXPECT_FALSE(Contains(r.out, "held back")) << r.out;
}

// The values asked for are those that Install stored. The exit status is still 0, since what was
// asked for is in effect, but no message may go out: messages tell of changes.
TEST_F(ScancfgCli, SetWithTheStoredValuesChangesNothingAndSendsNothing) {
    Result r = Scancfg({"set", "UseAI=on", "CpuLimitLevel=1"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(Contains(r.out, "unchanged  UseAI = on")) << r.out;
    EXPECT_TRUE(Contains(r.out, "unchanged  CpuLimitLevel = 1")) << r.out;
    EXPECT_FALSE(Contains(r.out, "message ")) << r.out;
}

TEST_F(ScancfgCli, ALockedGroupHoldsBackItsSettingsAndTheOthersAreStored) {
    const struct {
        const char* group;
        const char* lockedEdit;
        const char* lockedKey;
        DWORD lockedKept;
        const char* freeEdit;
        const char* freeKey;
        DWORD freeStored;
    } cases[] = {
        {"scan-scope", "PackageSizeLimit=50", "TaskRoutine\\PackageSizeLimit", 35, "AutoTreatInfected=2",
         "TaskRoutine\\AutoTreatInfected", 2},
        {"scan-scope", "UseAI=off", "TaskRoutine\\UseAI", 1, "FileTypeFilter=0x1", "TaskRoutine\\FileTypeFilter", 1},
        {"file-types", "FileTypeFilter=0x3", "TaskRoutine\\FileTypeFilter", 0x1F7, "OnlyScanPopMalware=off",
         "TaskRoutine\\OnlyScanPopMalware", 0},
        {"treatment", "AlertSound=on", "TaskRoutine\\AlertSound", 0, "UseAI=off", "TaskRoutine\\UseAI", 0},
        {"treatment", "AutoTreatInfected=9", "TaskRoutine\\AutoTreatInfected", 1, "PackageSizeLimit=99",
         "TaskRoutine\\PackageSizeLimit", 99},
    };
    for (const auto& c : cases) {
        Install();  // a fresh installation and store for each case
        if (HasFatalFailure()) return;
        Result lock = Scancfg({"lock", c.group, "on"});
        ASSERT_EQ(0, lock.code) << lock.err;
        EXPECT_TRUE(Contains(lock.out, std::string(c.group) + " locked")) << lock.out;
        Result r = Scancfg({"set", c.lockedEdit, c.freeEdit});
        ASSERT_EQ(3, r.code) << r.err;  // done, except what the lock held back
        EXPECT_TRUE(Contains(r.err, "1 of the 2 changes asked for is held back by a lock; the rest is in effect")) << r.err;
        const std::string lockedName = std::string(c.lockedEdit).substr(0, std::string(c.lockedEdit).find('='));
        const std::string freeName = std::string(c.freeEdit).substr(0, std::string(c.freeEdit).find('='));
        EXPECT_TRUE(Contains(r.out, "held back  " + lockedName)) << c.group << ":\n" << r.out;
        EXPECT_TRUE(Contains(r.out, "group " + std::string(c.group) + " is locked")) << r.out;
        EXPECT_TRUE(Contains(r.out, "stored     " + freeName)) << c.group << ":\n" << r.out;
        EXPECT_EQ(c.lockedKept, Stored(c.lockedKey)) << c.group << " " << c.lockedEdit;
        EXPECT_EQ(c.freeStored, Stored(c.freeKey)) << c.group << " " << c.freeEdit;
        Result show = Scancfg({"show", "--json"});
        ASSERT_EQ(0, show.code);
        EXPECT_EQ("locked", nlohmann::json::parse(show.out)["locks"][c.group]["state"]) << c.group;
    }
}

// The CPU limit does not lie in the store, yet it belongs to the group scan-scope and obeys its
// lock. The registry is read after both attempts, 50 while locked and 20 once open, because the
// module writes this value and a report alone would not prove it.
TEST_F(ScancfgCli, LockedCpuLimitStaysInTheRegistryAndUnlockLetsItThrough) {
    ASSERT_EQ(0, Scancfg({"lock", "scan-scope", "on"}).code);
    Result held = Scancfg({"set", "CpuLimitLevel=2"});
    ASSERT_EQ(3, held.code) << held.err;
    EXPECT_TRUE(Contains(held.out, "held back  CpuLimitLevel = 2 (20 % CPU)  (stays 1 (50 % CPU))")) << held.out;
    EXPECT_EQ(50u, ReadCpuLimit());
    ASSERT_EQ(0, Scancfg({"lock", "scan-scope", "off"}).code);
    // Opening a lock stores a 0; the value is not removed. That matters because a missing lock
    // value counts as locked.
    EXPECT_EQ(0u, Stored("TaskRoutine\\OnlyScanPopMalware\\lock"));
    Result stored = Scancfg({"set", "CpuLimitLevel=2"});
    ASSERT_EQ(0, stored.code);
    EXPECT_TRUE(Contains(stored.out, "stored     CpuLimitLevel = 2")) << stored.out;
    EXPECT_EQ(20u, ReadCpuLimit());
}

TEST_F(ScancfgCli, HeldBackReportsSayWhyWhenNoLockIsSet) {
    // A lock setting that is not stored counts as locked.
    g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE, WTXT("Software\\Vantel\\ScanCfg\\HostStore\\PqsService\\TaskRoutine\\FileTypeFilter\\lock"));
    Result r = Scancfg({"set", "FileTypeFilter=0x1"});
    ASSERT_EQ(3, r.code) << r.err;
    EXPECT_TRUE(Contains(r.out, "held back  FileTypeFilter")) << r.out;
    EXPECT_TRUE(Contains(r.out, "the lock of group file-types is not set: no lock value in the store")) << r.out;
    ASSERT_EQ(0, Scancfg({"lock", "file-types", "off"}).code);

    // Bits outside the mask the module compares are a usage error, and bits
    // that a store holds there already (by hand, an older version) are
    // cleared by a value within the mask, which the module alone would not store.
    r = Scancfg({"set", "FileTypeFilter=0x1ff"});
    ASSERT_EQ(2, r.code) << r.err;
    EXPECT_TRUE(Contains(r.err, "FileTypeFilter 0x000001ff has bits outside the mask 0x1f7 (0x00000008)")) << r.err;
    EXPECT_EQ(0x1F7u, Stored("TaskRoutine\\FileTypeFilter"));
    ASSERT_TRUE(m_host.PutDword(kService, WTXT("TaskRoutine\\FileTypeFilter"), 0x1FF));
    r = Scancfg({"set", "FileTypeFilter=0x1f7"});
    ASSERT_EQ(0, r.code) << r.err << r.out;
    EXPECT_TRUE(Contains(r.out, "stored     FileTypeFilter = 0x000001f7  (was 0x000001ff)")) << r.out;
    EXPECT_EQ(0x1F7u, Stored("TaskRoutine\\FileTypeFilter"));

    // No CPU-limit key: the module never creates it.
    g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCpuKey);
    r = Scancfg({"set", "CpuLimitLevel=0"});
    ASSERT_EQ(1, r.code) << r.err;
    EXPECT_TRUE(Contains(r.out, "not stored CpuLimitLevel")) << r.out;
    EXPECT_TRUE(Contains(r.out, "does not exist")) << r.out;
    r = Scancfg({"show"});
    EXPECT_TRUE(Contains(r.out, "CpuLimitLevel       2  20 % CPU\n    (the module's default: HKLM\\SOFTWARE\\vantel\\VTLTEST"))
        << r.out;
    // The JSON marks it as the text does.
    r = Scancfg({"show", "--json"});
    EXPECT_TRUE(Contains(nlohmann::json::parse(r.out)["defaults"].value("CpuLimitLevel", ""), "does not exist")) << r.out;
}

// A product code that names no CPU-limit key (too long for the module's path,
// or empty): show and set say so, and no key is opened in its place. The key
// of the long code exists, so a tool that named it would read a value the
// module never reads.
TEST_F(ScancfgCli, AProductCodeWithoutACpuLimitKeyIsSaidAndNoOtherKeyIsUsed) {
    const std::string tooLong(212, 'A');
    const WString longKey = Utf8ToUtf16("SOFTWARE\\vantel\\" + tooLong + "\\NQT\\cfg\\PqsService\\ResourceCtrl");
    const DWORD stored = 100;
    ASSERT_TRUE(SetRegValue(longKey, WTXT("CpuLimit"), REG_DWORD, &stored, sizeof stored));
    const struct {
        std::string ini;
        const char* says;
        bool installation;  // the module finds one (a product code)
    } cases[] = {
        {"INI=" + tooLong + ".ini", "the product code of NetConfig.ini has 212 characters, more than the 211 that the CPU-limit key's path holds", true},
        {"INI=.ini", "names no product ([SETTING] INI=<product code>.ini)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        ASSERT_TRUE(vtltest::WriteTextFile(m_dir.File("NetConfig.ini"), "[SETTING]\r\n" + c.ini + "\r\n"));
        Result r = Scancfg({"show"});
        if (!c.installation) {
            // Without an installation only the defaults, asked for, are shown.
            ASSERT_EQ(1, r.code) << r.out;
            EXPECT_TRUE(Contains(r.err, std::string("the module finds no installation: NetConfig.ini beside this program")) &&
                        Contains(r.err, c.says) && Contains(r.err, "--defaults"))
                << r.err;
            EXPECT_EQ("", r.out);
            r = Scancfg({"show", "--defaults"});
        }
        ASSERT_EQ(0, r.code) << r.err;
        EXPECT_TRUE(Contains(r.out, "CpuLimitLevel       2  20 % CPU\n    (the module's default: ") && Contains(r.out, c.says))
            << r.out;
        r = Scancfg({"set", "CpuLimitLevel=1"});
        EXPECT_EQ(1, r.code) << r.err;
        if (c.installation)
            EXPECT_TRUE(Contains(r.out, std::string("not stored CpuLimitLevel = 1 (50 % CPU)  (stays 2 (20 % CPU)): ") + c.says)) << r.out;
        else
            EXPECT_TRUE(Contains(r.err, "the module finds no installation") && Contains(r.err, "nothing was read or written")) << r.err;
    }
    DWORD v = 0, cb = sizeof v;
    vtl::util::RegKey h;
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, longKey.c_str(), 0, KEY_READ, h.Receive()));
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegQueryValueExW(h.Get(), WTXT("CpuLimit"), nullptr, nullptr,
                                                      reinterpret_cast<BYTE*>(&v), &cb));
    EXPECT_EQ(stored, v);
    EXPECT_EQ(50u, ReadCpuLimit());
}

TEST_F(ScancfgCli, LockWithoutArgumentsListsTheGroups) {
    // 7 and not 1, to show that a lock counts as closed for a value other than 0, not just for the
    // 1 that a test would usually write.
    ASSERT_TRUE(m_host.PutDword(kService, WTXT("TaskRoutine\\AutoTreatInfected\\lock"), 7));
    Result r = Scancfg({"lock"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(Contains(r.out, "scan-scope  unlocked")) << r.out;
    EXPECT_TRUE(Contains(r.out, "file-types  unlocked")) << r.out;
    EXPECT_TRUE(Contains(r.out, "treatment   locked")) << r.out;
}

TEST_F(ScancfgCli, EveryErrorIsOneLineWithItsExitStatusAndLeavesTheStoreAlone) {
    const std::string notAModule = m_dir.File("not-a-module") + kLibSuffix;
    ASSERT_TRUE(vtltest::WriteTextFile(notAModule, "this is no module\n"));
    // Each row is a command line, its exit status and a text that the error must hold. Status 2 is
    // for a command line that makes no sense; status 1 is for a sound one that could not be
    // carried out, such as a missing file or module. Rows of interest: 4294967296 is 2^32, one
    // more than a DWORD holds, and "useai" repeats "UseAI" because names are matched without
    // regard to case.
    const struct {
        std::vector<std::string> args;
        int code;
        std::string says;
    } cases[] = {
        {{}, 2, "no command given"},
        {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
        {{"--bogus", "show"}, 2, "unknown option \"--bogus\""},
        {{"show", "--bogus"}, 2, "show does not take \"--bogus\""},
        {{"--module"}, 2, "--module needs a value"},
        {{"set"}, 2, "set needs at least one NAME=VALUE"},
        {{"set", "UseAI"}, 2, "\"UseAI\" is not NAME=VALUE"},
        {{"set", "=1"}, 2, "\"=1\" is not NAME=VALUE"},
        {{"set", "Speed=1"}, 2, "unknown setting \"Speed\""},
        {{"set", "CpuLimitLevel=0", "Speed=1"}, 2, "unknown setting \"Speed\""},
        {{"set", "CpuLimitLevel=3"}, 2, "CpuLimitLevel 3 is out of range"},
        {{"set", "FileTypeFilter=0xZZ"}, 2, "\"0xZZ\" is not a number for FileTypeFilter"},
        {{"set", "FileTypeFilter=4294967296"}, 2, "\"4294967296\" is not a number"},
        {{"set", "AutoTreatInfected=-1"}, 2, "\"-1\" is not a number"},
        {{"set", "AutoTreatInfected="}, 2, "\"\" is not a number"},
        {{"set", "UseAI=maybe"}, 2, "\"maybe\" is no value for UseAI"},
        {{"set", "UseAI=on", "useai=off"}, 2, "UseAI is given twice"},
        {{"set", "PackageSizeLimit=0"}, 2, "PackageSizeLimit must be 1 or more"},
        {{"set", "PackageSizeLimit=40", "PackageSizeLimitOn=off"}, 2, "leave out one of the two"},
        {{"set", "--fast", "UseAI=off"}, 2, "set does not take \"--fast\""},
        {{"lock", "scan-scope"}, 2, "lock takes a GROUP and on or off"},
        {{"lock", "everything", "on"}, 2, "unknown lock group \"everything\""},
        {{"lock", "scan-scope", "maybe"}, 2, "\"maybe\" is not on or off"},
        {{"lock", "--on", "scan-scope"}, 2, "lock does not take \"--on\""},
        {{"lock", "--json", "--quiet"}, 2, "lock takes --json or --quiet, not both"},
        {{"import", "--json", "--quiet", "-"}, 2, "import takes --json or --quiet, not both"},
        {{"demo", "--fast"}, 2, "demo takes only --dir DIR"},
        {{"get"}, 2, "get needs at least one NAME"},
        {{"get", "Speed"}, 2, "unknown setting \"Speed\""},
        {{"export", "--all"}, 2, "export does not take \"--all\""},
        {{"import"}, 2, "import takes one FILE"},
        {{"import", "a.json", "b.json"}, 2, "import takes one FILE"},
        {{"import", m_dir.File("missing.json")}, 1, "cannot read"},
        {{"set", "--json", "--quiet", "UseAI=on"}, 2, "set takes --json or --quiet, not both"},
        {{"--module", m_dir.File("missing") + kLibSuffix, "set", "UseAI=off"}, 1, "no module at"},
        // A path is quoted whole, however long: its end names what is missing.
        {{"--module", m_dir.File(std::string(100, 'd') + "-missing" + kLibSuffix), "show"}, 1,
         "no module at \"" + m_dir.File(std::string(100, 'd') + "-missing" + kLibSuffix) + "\"; "},
        {{"--module", notAModule, "set", "UseAI=off"}, 1, "cannot load"},
        {{"--module", Fixture("scancfg_noexport"), "set", "UseAI=off"}, 1, "has no export DllGetClassObject"},
        {{"--module", Fixture("scancfg_noclass"), "set", "UseAI=off"}, 1,
         "does not offer the scan settings class {0E1A5123-78E6-49B1-9CC3-84585F98E618} (DllGetClassObject returned 0x80040111)"},
        {{"--module", Fixture("scancfg_noclass"), "show"}, 1, "does not offer the scan settings class"},
    };
    // Taken once, before the first case, and compared after every one. A change shows at the case
    // that made it and again in those that follow, so the first failure is the one to look at.
    const StoreSnapshot before = Snapshot();
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += " " + a;
        Result r = Scancfg(c.args);
        EXPECT_EQ(c.code, r.code) << "scancfg" << shown << "\n" << r.err;
        // The error is the last line of standard error (a usage error without a
        // command also prints the program's help before it).
        const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0) + 1);
        EXPECT_TRUE(Contains(last, c.says)) << "scancfg" << shown << " said:\n" << r.err;
        // The line has to begin with the program's name, so that a message in a script's output
        // can be traced to its sender. Comparing with 0u demands the start of the line, not just a
        // mention.
        EXPECT_EQ(0u, last.rfind("scancfg", 0)) << last;
        // Without any argument the program prints its help before the error, so the rule of one
        // line can be checked only when there are arguments.
        if (!c.args.empty()) {
            EXPECT_EQ(1u, Lines(r.err)) << "scancfg" << shown << ":\n" << r.err;
        }
        EXPECT_FALSE(Contains(r.out, "message ")) << shown;
        EXPECT_TRUE(before == Snapshot()) << "the store changed after scancfg" << shown;
    }
}

// A huge bad argument is quoted by its first 60 characters only (20,000
// characters: a Windows command line holds at most 32,767).
TEST_F(ScancfgCli, AnErrorQuotesAtMostSixtyCharactersOfAnArgument) {
    // The length lies below the Windows limit and far above any sensible argument, so an error
    // that quoted it whole would stand out at once in the size check.
    const std::string huge(20000, 'x');
    for (const std::vector<std::string>& args : {std::vector<std::string>{huge}, {"--" + huge},
                                                 {"set", huge}, {"set", huge + "=1"}, {"set", "UseAI=" + huge},
                                                 {"lock", huge, "on"}, {"lock", "scan-scope", huge}}) {
        Result r = Scancfg(args);
        EXPECT_NE(0, r.code);
        // The search starts at the character before the closing "\n", so it finds the end of the
        // line before the last. For "help\nscancfg: x\n" that is position 4, and the line starts
        // at 5. If there is no earlier line, rfind gives npos, and npos + 1 is 0, the start of the
        // text.
        const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        EXPECT_LT(last.size(), 400u) << last.substr(0, 400);
        // One quote, 60 characters cut short.
        const size_t open = last.find('"'), cut = last.find("...\"");
        // With the opening quote at position p, the 60 characters fill p+1 to p+60 and the dots
        // start at p+61, so cut - open - 1 is 60. The assertion comes first because with npos the
        // subtraction would have no meaning.
        ASSERT_NE(std::string::npos, cut) << last.substr(0, 400);
        EXPECT_EQ(60u, cut - open - 1) << last;
    }
    // A huge path by its last 60 characters, which name the file.
    Result r = Scancfg({"--module", huge + "\xC3\xA9" + std::string(59, 'y'), "show"});
    // The path ends in an e-acute and 59 times y, 60 characters but 61 bytes. The quote has to
    // begin with the whole two-byte letter, so a cut that counted bytes would lose its first half.
    EXPECT_NE(0, r.code);
    EXPECT_TRUE(Contains(r.err, "no module at \"...\xC3\xA9" + std::string(59, 'y') + "\"; ")) << r.err.substr(0, 400);
    EXPECT_LT(r.err.size(), 400u) << r.err.substr(0, 400);
    // Characters, not bytes: a cut never splits one.
    r = Scancfg({"set", std::string(100, 'a') + "\xC3\xA9=1"});
    EXPECT_TRUE(Contains(r.err, "\"" + std::string(60, 'a') + "...\"")) << r.err;
    // Here the cut falls between two letters of two bytes each: 59 times a and one e-acute make
    // the 60 characters, and the second e-acute is dropped whole. In the case above, the letter
    // after the 60th a is dropped.
    r = Scancfg({"set", std::string(59, 'a') + "\xC3\xA9\xC3\xA9=1"});
    EXPECT_TRUE(Contains(r.err, "\"" + std::string(59, 'a') + "\xC3\xA9...\"")) << r.err;
}

// The program outside an installation: the module finds no NetConfig.ini
// beside it, so the program says so and which copy to run.
TEST_F(ScancfgCli, OutsideTheInstallationAWarningNamesTheCopyToRun) {
#ifndef _WIN32
    // The registry file where a demo keeps it: beside the installation's copy.
    const std::string registry = m_dir.File("registry.reg");
    fs::copy_file(fs::u8path(m_registry.FilePath()), fs::u8path(registry));
    Result r = RunProgram(Env("VTL_SCANCFG_PATH"), {"show"}, m_capture.Path(), {{"VTL_REGISTRY_FILE", registry.c_str()}});
#else
    Result r = RunProgram(Env("VTL_SCANCFG_PATH"), {"--module", m_dir.File(kModule), "show"}, m_capture.Path());
#endif
    // Refused, with the copy to run, and nothing on standard output for a script to take.
    EXPECT_EQ(1, r.code) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(Contains(r.err, "the module finds no installation: no NetConfig.ini beside this program")) << r.err;
    EXPECT_TRUE(Contains(r.err, "it would answer its defaults. Run ")) << r.err;
#ifndef _WIN32
    EXPECT_TRUE(Contains(r.err, "Run " + m_program + " (show, get and export take --defaults")) << r.err;
#endif
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    // The copy in the installation has nothing to warn about.
    EXPECT_EQ("", Scancfg({"show"}).err);
}

TEST_F(ScancfgCli, SetExitsZeroOnlyWhenEveryChangeIsInEffect) {
    Result r = Scancfg({"set", "UseAI=off", "AlertSound=on"});
    EXPECT_EQ(0, r.code) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "stored     UseAI = off")) << r.out;
    EXPECT_TRUE(Contains(r.out, "stored     AlertSound = on")) << r.out;

    ASSERT_EQ(0, Scancfg({"lock", "treatment", "on"}).code);
    r = Scancfg({"set", "UseAI=on", "AlertSound=off"});
    EXPECT_EQ(3, r.code) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "stored     UseAI = on")) << r.out;
    EXPECT_TRUE(Contains(r.out, "held back  AlertSound = off  (stays on): group treatment is locked")) << r.out;
    EXPECT_TRUE(Contains(r.err, "1 of the 2 changes asked for is held back by a lock; the rest is in effect")) << r.err;
    // Held back alone: no "rest" is claimed, also under -q.
    r = Scancfg({"set", "-q", "AlertSound=off"});
    EXPECT_EQ(3, r.code) << r.out << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(Contains(r.err, "the change asked for is held back by a lock; nothing asked for was changed")) << r.err;
    EXPECT_FALSE(Contains(r.err, "the rest")) << r.err;
    ASSERT_EQ(0, Scancfg({"lock", "treatment", "off"}).code);

#ifdef _WIN32
    GTEST_SKIP() << "an unwritable store needs the Linux registry file; Wine's registry is not made read-only here";
#else
    // The store unwritable, also for root: the registry file's lock is a
    // folder, which no writer can open, so every write fails.
    const std::string lock = m_registry.FilePath() + ".lock";
    unlink(lock.c_str());
    ASSERT_EQ(0, mkdir(lock.c_str(), 0700));
    std::string before;
    ASSERT_TRUE(vtltest::ReadTextFile(m_registry.FilePath(), &before));
    r = Scancfg({"set", "UseAI=off", "AlertSound=off", "CpuLimitLevel=0"});
    EXPECT_EQ(1, r.code) << r.out << r.err;
    // The store's error reaches the report: the registry file is named.
    EXPECT_TRUE(Contains(r.out, "not stored UseAI = off  (stays on): ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "the registry file \"" + m_registry.FilePath() + "\"")) << r.out;
    EXPECT_TRUE(Contains(r.out, "not stored AlertSound = off  (stays on)")) << r.out;
    // The module writes the CPU limit itself and reports no error: the line
    // says what the key holds, and names the file through the store's error.
    EXPECT_TRUE(Contains(r.out, "not stored CpuLimitLevel = 0 (no limit (100 % CPU))  (stays 1 (50 % CPU)): ")) << r.out;
    // Each of the three names the registry file that refused the write.
    std::istringstream lines(r.out);
    size_t naming = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("not stored ", 0) == 0) naming += Contains(line, "\"" + m_registry.FilePath() + "\"");
    EXPECT_EQ(3u, naming) << r.out;
    EXPECT_TRUE(Contains(r.err, "3 of the 3 changes asked for are not in effect (3 not stored, 0 held back by a lock)\n")) << r.err;
    r = Scancfg({"lock", "scan-scope", "on"});
    EXPECT_EQ(1, r.code) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "could not write the lock of scan-scope: ")) << r.err;
    std::string after;
    ASSERT_TRUE(vtltest::ReadTextFile(m_registry.FilePath(), &after));
    EXPECT_EQ(before, after);
    rmdir(lock.c_str());
#endif
}

// The module's write of the CPU limit fails, and a write made a moment later
// would pass: the report says what the key holds after SetCfg, and scancfg
// writes nothing itself, so that the report and the registry agree. The lock
// folder that fails the module's write is removed as the module's log line of
// the broadcast, sent after its writes, reaches the viewer window.
TEST_F(ScancfgCli, ACpuLimitTheModuleCouldNotWriteIsReportedAsTheKeyHoldsIt) {
#ifdef _WIN32
    GTEST_SKIP() << "an unwritable store needs the Linux registry file; Wine's registry is not made read-only here";
#else
    vtltest::ScopedRuntimeDir runtime;
    ASSERT_TRUE(vtltest::WriteTextFile(m_dir.File("data") + vtltest::kSep + "JQV.INI",
                                       "[DEBUG]\r\nLEVEL=0xFF\r\nLOG=1\r\nOUTPUT=4\r\n"));
    const std::string lock = m_registry.FilePath() + ".lock";
    unlink(lock.c_str());
    ASSERT_EQ(0, mkdir(lock.c_str(), 0700));
    vtl::platform::posix::ViewerWindow window;
    std::string error;
    ASSERT_TRUE(window.Create(WTXT("QK_DEBUG_VIEW"), &error)) << error;
    std::atomic<bool> stop{false};
    std::atomic<int> records{0};
    std::thread viewer([&] {
        while (!stop)
            window.Pump(50, [&](const vtl::platform::posix::ViewerMessage&, LRESULT* result) {
                rmdir(lock.c_str());
                ++records;
                *result = TRUE;
                return true;
            });
    });
    Result r = Scancfg({"set", "CpuLimitLevel=0"});
    stop = true;
    viewer.join();
    rmdir(lock.c_str());
    ASSERT_GT(records.load(), 0) << "the module's log line never reached the window: " << r.out << r.err;
    EXPECT_EQ(50u, ReadCpuLimit());
    EXPECT_EQ(1, r.code) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "not stored CpuLimitLevel = 0 (no limit (100 % CPU))  (stays 1 (50 % CPU)): the CPU-limit "
                                "key HKLM\\" + vtltest::Utf16ToUtf8(kCpuKey) + " still holds CpuLimit = 50 after the module's write"))
        << r.out;
    // With the key writable the same set is in effect, and says so.
    r = Scancfg({"set", "CpuLimitLevel=0"});
    EXPECT_EQ(0, r.code) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "stored     CpuLimitLevel = 0")) << r.out;
    EXPECT_EQ(100u, ReadCpuLimit());
#endif
}

// The registry file is a Linux thing: under Wine the registry is Wine's own,
// and the tests of the file skip there.
const char kNoRegistryFile[] = "the registry is Wine's own, not a file that VTL_REGISTRY_FILE names";

// The file as it is, "\r" and NUL included, unlike ReadAll, which drops "\r". The checks that a
// file was left alone need this exact form. A file that can't be read gives an empty text here.
[[maybe_unused]] std::string Bytes(const std::string& path) {
    std::string b;
    vtltest::ReadTextFile(path, &b);
    return b;
}

// VTL_REGISTRY_FILE unset, naming nothing, or naming a folder: every command
// is refused with one line that names the path and the demo, and nothing is
// created.
TEST_F(ScancfgCli, ARegistryFileThatIsNotThereIsRefusedAndNothingIsCreated) {
#ifdef _WIN32
    GTEST_SKIP() << kNoRegistryFile;
#else
    vtltest::TempDir dir;
    const std::string missing = dir.File("missing.reg"), folder = dir.File("folder.reg");
    ASSERT_TRUE(vtltest::MakeDir(folder));
    // A null value takes the variable out of the environment, which is the case "unset"; the other
    // two name a path that is missing and one that is a folder. Each is tried with commands that
    // read and commands that write.
    const struct {
        const char* what;
        const char* value;
        const char* says;
    } cases[] = {
        {"unset", nullptr, "no registry: set VTL_REGISTRY_FILE to the installation's .reg file"},
        {"missing", missing.c_str(), "which does not exist; nothing was created"},
        {"folder", folder.c_str(), "which is not a registry file: it is a folder, not a regular file"},
    };
    for (const auto& c : cases)
        for (const std::vector<std::string>& args : {std::vector<std::string>{"show"}, {"set", "UseAI=off"},
                                                     {"lock", "scan-scope", "on"}, {"lock"}}) {
            SCOPED_TRACE(std::string(c.what) + " " + args[0]);
            Result r = RunProgram(m_program, args, m_capture.Path(), {{"VTL_REGISTRY_FILE", c.value}});
            EXPECT_EQ(1, r.code);
            EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
            EXPECT_TRUE(Contains(r.err, "scancfg demo makes an installation")) << r.err;
            // With the variable unset there is no path that the message could name, and a null
            // pointer must not go into Contains.
            if (c.value != nullptr) {
                EXPECT_TRUE(Contains(r.err, c.value)) << r.err;
            }
            EXPECT_EQ(1u, Lines(r.err)) << r.err;
            EXPECT_FALSE(Contains(r.out, "message ")) << r.out;
        }
    // The lock file is checked as well as the file itself. Making "missing.reg.lock" before
    // finding out that there is no registry would already break the promise that nothing was
    // created.
    EXPECT_FALSE(vtltest::FileExists(missing));
    EXPECT_FALSE(vtltest::FileExists(missing + ".lock"));
    EXPECT_FALSE(vtltest::FileExists(folder + ".lock"));
    EXPECT_TRUE(fs::is_empty(fs::u8path(folder)));
    // A usage error still comes first.
    EXPECT_EQ(2, RunProgram(m_program, {"set", "UseAI=maybe"}, m_capture.Path(), {{"VTL_REGISTRY_FILE", nullptr}}).code);
#endif
}

// The installation's own registry file, damaged in each way a file can be,
// and files that are no registry file at all: show, set and lock each say
// what is wrong and where, end with 1, and leave the file's bytes as they were.
TEST_F(ScancfgCli, ADamagedOrUnusableRegistryFileIsReportedAndLeftAsItIs) {
#ifdef _WIN32
    GTEST_SKIP() << kNoRegistryFile;
#else
    const std::string good = Bytes(m_registry.FilePath());
    // The line number as an editor counts it: the line ends before the offset, plus 1. An offset
    // in the first line gives 1. Offsets refer to the undamaged text, so it fits damage that adds
    // no line before the place reported.
    auto lineOf = [&](size_t offset) { return std::to_string(std::count(good.begin(), good.begin() + offset, '\n') + 1); };
    // Block 25 is a long hex list: bad characters in one of its later lines.
    const size_t block = good.find("\"Block25\"=hex:");
    ASSERT_NE(std::string::npos, block) << good;
    // The first search finds where the value's second line starts and the next one where the third
    // does; the + 1 steps over the "\n" to the first character of that line.
    const size_t blockLine3 = good.find("\n  ", good.find("\n  ", block) + 1) + 1;
    std::string badHex = good;
    // Skips the two spaces of the indent and replaces five characters, two bytes and their comma,
    // by five others. As the length stays, later lines keep their places. The reader has to stop
    // at "zz", the first bad entry, and not at "q!".
    badHex.replace(blockLine3 + 2, 5, "zz,q!");
    const size_t datapath = good.find("\"datapath\"=\"");
    ASSERT_NE(std::string::npos, datapath) << good;
    std::string badUtf8 = good;
    // The text searched for is 12 characters long, so + 14 lies two characters inside the value.
    // 0xC3 opens a sequence of two bytes and "(" can't continue it, which makes the line invalid
    // UTF-8.
    badUtf8.insert(datapath + 14, "\xC3(");
    const size_t key = good.find("\n[HKEY_LOCAL_MACHINE\\Software") + 1;
    std::string withNul = good;
    // The length 2 has to be given, because a plain literal would end at its first NUL and insert
    // nothing.
    withNul.insert(good.size() / 2, std::string("\0\0", 2));

    // The cuts end where they hurt most. The hex list is cut just after the backslash that
    // promises another line; the text four characters into the datapath value, before its closing
    // quote; the key after the 20 characters "[HKEY_LOCAL_MACHINE\", before the bracket. Where a
    // row names a line, it is worked out from the good file.
    const struct {
        const char* what;
        std::string bytes;
        std::string says;
    } damaged[] = {
        {"garbage bytes", std::string("\x7f" "ELF\x02\x01\x01\x00\x00\x00\x00", 11) + "\x03\x00>\x00", "line 1: a NUL character"},
        {"bad characters in a hex value", badHex, "line " + lineOf(blockLine3) + ": \"zz\" in a hex list is not a hexadecimal byte"},
        {"cut at a hex continuation", good.substr(0, good.find("\\\n", block) + 1), "cut short: the hex list continues past its end"},
        {"cut in a text", good.substr(0, datapath + 16), "line " + lineOf(datapath) + ": the text is not closed with a quote"},
        {"cut in a key", good.substr(0, key + 20), "line " + lineOf(key) + ": the key name is not closed with \"]\""},
        {"garbage after the last key", good + "Garbage after the last key\n", "is not a key, a value or a comment"},
        {"header missing", good.substr(good.find('\n') + 1), "line 1: the first line is"},
        {"NUL bytes in the middle", withNul, "a NUL character"},
        {"invalid UTF-8", badUtf8, "line " + lineOf(datapath) + ": not valid UTF-8"},
        {"empty", "", "line 1: the file is empty"},
    };
    const std::vector<std::vector<std::string>> commands = {{"show"}, {"set", "UseAI=off"}, {"lock", "scan-scope", "on"}};
    vtltest::TempDir dir;
    const std::string file = dir.File("registry.reg");
    for (const auto& d : damaged)
        for (const auto& args : commands) {
            SCOPED_TRACE(std::string(d.what) + ": scancfg " + args[0]);
            // The file is written again for each command, so one command can't pass or fail
            // because of what the command before it did to the file.
            ASSERT_TRUE(vtltest::WriteTextFile(file, d.bytes));
            Result r = RunProgram(m_program, args, m_capture.Path(), {{"VTL_REGISTRY_FILE", file.c_str()}});
            EXPECT_EQ(1, r.code);
            EXPECT_TRUE(Contains(r.err, "the registry file \"" + file + "\" is damaged at line ")) << r.err;
            EXPECT_TRUE(Contains(r.err, d.says)) << r.err;
            EXPECT_TRUE(Contains(r.err, "it was left as it is")) << r.err;
            EXPECT_EQ(1u, Lines(r.err)) << r.err;
            EXPECT_EQ(d.bytes, Bytes(file));
            // No lock file may be left either: a refused file should leave no trace beside it.
            EXPECT_FALSE(vtltest::FileExists(file + ".lock"));
        }

    // No registry file at all: a folder, a FIFO, a file over the cap.
    const std::string folder = dir.File("folder.reg"), fifo = dir.File("fifo.reg"), big = dir.File("big.reg");
    ASSERT_TRUE(vtltest::MakeDir(folder));
    // Opening a FIFO for reading waits until somebody opens it for writing, and nobody does here.
    // The program has to look at the kind of file first; if it hung, RunProgram would end it after
    // two minutes and the code would be -1.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_TRUE(vtltest::WriteTextFile(big, good));
    // truncate makes the file one byte longer than 16 * 1024 * 1024 = 16777216 without writing the
    // data. The content still begins as a good registry file, so the size alone is the ground for
    // refusing it.
    ASSERT_EQ(0, truncate(big.c_str(), 16 * 1024 * 1024 + 1));
    const struct {
        std::string path;
        const char* says;
    } unusable[] = {
        {folder, "which is not a registry file: it is a folder"},
        {fifo, "which is not a registry file: it is a FIFO"},
        {big, "is refused: it has 16777217 bytes; a registry file may have at most 16777216"},
    };
    for (const auto& u : unusable)
        for (const auto& args : commands) {
            SCOPED_TRACE(u.path + ": scancfg " + args[0]);
            Result r = RunProgram(m_program, args, m_capture.Path(), {{"VTL_REGISTRY_FILE", u.path.c_str()}});
            EXPECT_EQ(1, r.code);
            EXPECT_TRUE(Contains(r.err, u.path)) << r.err;
            EXPECT_TRUE(Contains(r.err, u.says)) << r.err;
            EXPECT_EQ(1u, Lines(r.err)) << r.err;
            EXPECT_FALSE(vtltest::FileExists(u.path + ".lock"));
        }
    // The three oddities must be what they were: still a FIFO, still the same size, still an empty
    // folder. A program that replaced the file by a new one would fail here even with the right
    // message.
    struct stat st;
    ASSERT_EQ(0, stat(fifo.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(0, stat(big.c_str(), &st));
    EXPECT_EQ(16 * 1024 * 1024 + 1, st.st_size);
    EXPECT_TRUE(fs::is_empty(fs::u8path(folder)));

    // The header alone is an empty registry, not damage, but it holds no
    // settings store: every command says so and writes nothing.
    const std::string header = "Windows Registry Editor Version 5.00\r\n";
    // The file is whole and readable, so "damaged" would be the wrong word; what is missing is the
    // settings store. A set in such a registry must not create the store by the way, which the
    // comparison of the bytes shows.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"show"}, {"set", "UseAI=on"},
                                                 {"lock", "scan-scope", "on"}}) {
        SCOPED_TRACE("header only: scancfg " + args[0]);
        ASSERT_TRUE(vtltest::WriteTextFile(file, header));
        Result r = RunProgram(m_program, args, m_capture.Path(), {{"VTL_REGISTRY_FILE", file.c_str()}});
        EXPECT_EQ(1, r.code) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, "the settings store HKLM\\Software\\Vantel\\ScanCfg\\HostStore does not exist")) << r.err;
        EXPECT_EQ(header, Bytes(file));
    }
#endif
}

// Each command has a help of its own that names its arguments, reached in
// each of the three ways, on standard output with exit status 0.
TEST_F(ScancfgCli, EveryCommandHasHelp) {
    const struct {
        const char* command;
        std::vector<std::string> names;  // what its usage line must name
    } commands[] = {
        {"show", {"--json", "--block", "--defaults"}},
        {"get", {"--json", "--defaults", "NAME..."}},
        {"set", {"--json", "-q", "--follow-log", "NAME=VALUE"}},
        {"reset", {"--json", "-q", "NAME..."}},
        {"lock", {"--json", "-q", "GROUP on|off"}},
        {"export", {"--defaults", "-o FILE", "--output FILE"}},
        {"import", {"--json", "-q", "FILE"}},
        {"demo", {"--dir DIR"}},
        {"help", {"COMMAND"}},
    };
    Result program = Scancfg({"--help"});
    ASSERT_EQ(0, program.code);
    EXPECT_EQ(0u, program.out.find("usage: scancfg [--module PATH] [--store KEY] COMMAND")) << program.out;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"help"}}) EXPECT_EQ(program.out, Scancfg(args).out);
    for (const auto& c : commands) {
        SCOPED_TRACE(c.command);
        EXPECT_TRUE(Contains(program.out, std::string("\n  ") + c.command + " ")) << "the program's help lists it";
        const Result byOption = Scancfg({c.command, "--help"}), byShort = Scancfg({c.command, "-h"}), byHelp = Scancfg({"help", c.command});
        EXPECT_EQ(0, byOption.code);
        EXPECT_EQ("", byOption.err);
        const std::string usage = byOption.out.substr(0, byOption.out.find('\n'));
        EXPECT_EQ(0u, usage.find(std::string("usage: scancfg ") + c.command)) << byOption.out;
        for (const auto& n : c.names) EXPECT_TRUE(Contains(usage, n)) << n << " in " << usage;
        EXPECT_EQ(byOption.out, byShort.out);
        EXPECT_EQ(byOption.out, byHelp.out);
    }
    // The help of set names every setting.
    Result r = Scancfg({"set", "--help"});
    for (const auto& s : vtl::scan_settings::kSettings) EXPECT_TRUE(Contains(r.out, std::string("\n  ") + s.name + " ")) << s.name;
}

TEST_F(ScancfgCli, DemoMakesAnInstallationOfItsOwnAndRunsThroughIt) {
    const std::string demoDir = m_dir.File("demo");
    // The demo runs scancfg several times by itself and prints the commands with their output. The
    // expected texts follow its course: a change with its broadcast, a lock, a change held back by
    // it, and one in another group that still goes through.
    Result r = Scancfg({"demo", "--dir", demoDir});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    const std::string expected[] = {
        "$ scancfg show",
        "CpuLimitLevel       1  50 % CPU",
        "stored     CpuLimitLevel = 0",
        "stored     UseAI = off",
        "message 200  276 bytes  MonID=1003 ChangeArea=0x00000007",
        "log: ",
        "SendMsg(BroadcastMsg): MonID=1003 ChangeArea=0x00000007 Resver2=0x00000000 return=0",
        "scan-scope locked",
        "held back  CpuLimitLevel = 2",
        "group scan-scope is locked",
        "stored     AutoTreatInfected = 2",
    };
    for (const auto& e : expected) EXPECT_TRUE(Contains(r.out, e)) << "missing \"" << e << "\" in\n" << r.out;
    for (const char* file : {kProgram, kModule, "NetConfig.ini"})
        EXPECT_TRUE(vtltest::FileExists(demoDir + vtltest::kSep + file)) << file;
    EXPECT_TRUE(vtltest::FileExists(demoDir + vtltest::kSep + "data" + vtltest::kSep + "JQV.INI"));
#ifndef _WIN32
    EXPECT_TRUE(vtltest::FileExists(demoDir + "/libvtlwin32.so"));
    EXPECT_TRUE(vtltest::FileExists(demoDir + "/registry.reg"));
    // The demo kept to its own registry file.
    EXPECT_EQ(50u, ReadCpuLimit());
    // The demo switches UseAI off in its own store, so the 1 that Install stored here shows that
    // it did not write to this one.
    EXPECT_EQ(1u, Stored("TaskRoutine\\UseAI"));
#endif
}

// --- scripts: get, export, import, --json, exit status -------------------------------

// What the store holds now, as bytes: on Linux the registry file; on Windows
// every value under the keys of the installation, the store and the demos
// (HKLM\Software\Vantel and HKLM\SOFTWARE\vantel, one spelling: Windows
// compares without case), each as its path, type and data.
#ifdef _WIN32
void DumpKey(HKEY parent, const std::wstring& path, std::string* out) {
    // A key that can't be opened adds nothing, not even its name, so a missing key and its later
    // creation give different texts. The dump is made for comparing two moments, not for reading
    // back.
    HKEY h = nullptr;
    if (RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return;
    *out += "[" + vtl::util::Utf16ToUtf8(path) + "]\n";
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        BYTE data[4096];
        // Both sizes are in and out parameters of RegEnumValueW: the call replaces them by what it
        // used. They must be set again in each round, or a short name would leave too little room
        // for the next. The 4096 bytes hold the largest value that the tests store here, the block
        // of 1918.
        DWORD cch = 256, cb = sizeof data, type = 0;
        if (RegEnumValueW(h, i, name, &cch, nullptr, &type, data, &cb) != ERROR_SUCCESS) break;
        *out += vtl::util::Utf16ToUtf8(name) + " " + std::to_string(type) + " " + std::string(reinterpret_cast<char*>(data), cb) + "\n";
    }
    // The names of the subkeys are collected first and the handle is closed before the recursion,
    // so only one key is open at a time, however deep the tree.
    std::vector<std::wstring> children;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        children.push_back(name);
    }
    RegCloseKey(h);
    for (const auto& c : children) DumpKey(parent, path + L"\\" + c, out);
}
#endif

// The strictest of the checks for "nothing changed". It also sees keys that a snapshot does not
// look at, such as one that a command created by mistake.
std::string RegistryBytes() {
#ifdef _WIN32
    std::string out;
    DumpKey(HKEY_LOCAL_MACHINE, L"Software\\Vantel", &out);
    return out;
#else
    std::string b;
    vtltest::ReadTextFile(Env("VTL_REGISTRY_FILE"), &b);
    return b;
#endif
}

// "1234 bytes, FNV-1a 64 0123456789abcdef", for the case tables.
std::string Digest(const std::string& bytes) {
    // 64 characters are enough: up to 20 digits for the size, 18 for the words between, 16 for the
    // digest and the closing null make 55.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%zu bytes, FNV-1a 64 %016llx", bytes.size(),
                  Fnv1a64(std::vector<BYTE>(bytes.begin(), bytes.end())));
    return buf;
}

// Adds two checks that hold for each document read through it: the format number 1 and keys that
// differ without regard to case. A text that is no JSON fails the test but does not end it, and
// the discarded value is handed back.
nlohmann::json ParseJson(const Result& r) {
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    if (!j.is_discarded()) {
        EXPECT_EQ(1, j.value("format", 0)) << r.out;
        ExpectKeysUniqueWithoutCase(j, "");
    }
    return j;
}

TEST_F(ScancfgCli, GetPrintsEachValueAloneAsSetTakesIt) {
    // The names are given in an order unlike that of show, and the last one in lower case. The
    // output has to follow the order asked for, with one bare value per line and no name, so that
    // a script can use it as it is.
    Result r = Scancfg({"get", "UseAI", "FileTypeFilter", "CpuLimitLevel", "PackageSizeLimit", "alertsound"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("on\n0x000001f7\n1\n35\noff\n", r.out);
    EXPECT_EQ("", r.err);
    r = Scancfg({"get", "--json", "UseAI", "PackageSizeLimit"});
    ASSERT_EQ(0, r.code) << r.err;
    const nlohmann::json j = ParseJson(r);
    // JSON objects compare without regard to the order of their keys. The equality also proves
    // that no setting is listed that was not asked for.
    EXPECT_EQ(nlohmann::json({{"UseAI", true}, {"PackageSizeLimit", 35}}), j["settings"]) << r.out;
    // What get prints, set takes back unchanged.
    r = Scancfg({"set", "FileTypeFilter=0x000001f7", "UseAI=on"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(Contains(r.out, "unchanged  FileTypeFilter")) << r.out;
}

// export, a change of everything, import of the export: the second export
// equals the first, and the import reports as set does.
TEST_F(ScancfgCli, ExportImportRoundTripGivesTheSameExport) {
    ASSERT_TRUE(m_host.PutDword(kService, WTXT("TaskRoutine\\FileTypeFilter\\lock"), 1));
    const Result first = Scancfg({"export"});
    ASSERT_EQ(0, first.code) << first.err;
    const nlohmann::json e1 = ParseJson(first);
    EXPECT_EQ(nlohmann::json({{"state", "locked"}, {"changesHeldBack", true}}), e1["locks"]["file-types"]);
    EXPECT_EQ(8u, e1["settings"].size()) << first.out;
    // Block 25 whole, with its length and digest.
    EXPECT_EQ(SCANCFG_BLOCK25_SIZE, e1["block25"]["size"]);
    char digest[24];
    std::snprintf(digest, sizeof digest, "%016llx", Fnv1a64(m_block));
    EXPECT_EQ(digest, e1["block25"]["fnv1a64"]);
    EXPECT_EQ("010e1b28", e1["block25"]["hex"].get<std::string>().substr(0, 8));
    const std::string file = m_dir.File("export.json");
    ASSERT_TRUE(vtltest::WriteTextFile(file, first.out));

    ASSERT_EQ(0, Scancfg({"lock", "file-types", "off"}).code);
    ASSERT_EQ(0, Scancfg({"set", "UseAI=off", "AlertSound=on", "CpuLimitLevel=2", "FileTypeFilter=0x3",
                          "AutoTreatInfected=4", "PackageSizeLimit=99", "OnlyScanPopMalware=off"}).code);
    ASSERT_EQ(0, Scancfg({"lock", "treatment", "on"}).code);
    const std::vector<BYTE> otherBlock(SCANCFG_BLOCK25_SIZE, 0x5A);
    ASSERT_TRUE(m_host.PutBlock(otherBlock.data(), static_cast<DWORD>(otherBlock.size())));
    ASSERT_NE(first.out, Scancfg({"export"}).out);

    Result r = Scancfg({"import", "--json", file});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    const nlohmann::json report = ParseJson(r);
    EXPECT_EQ(0, report["exitStatus"]);
    // Lock changes are changes like the others; the locks after it, as everywhere.
    std::vector<std::string> order;
    size_t stored = 0;
    for (const auto& c : report["changes"]) {
        if (c.contains("lock")) order.push_back(c["lock"].get<std::string>() + " " + c["result"].get<std::string>());
        else stored += c["result"] == "stored";
    }
    // treatment opened before the settings, file-types closed after them.
    EXPECT_EQ(std::vector<std::string>({"scan-scope unchanged", "treatment stored", "file-types stored"}), order) << r.out;
    EXPECT_EQ(8u, stored) << r.out;  // the seven settings and block 25
    EXPECT_EQ(e1["locks"], report["locks"]) << r.out;
    EXPECT_EQ(m_block, m_host.StoredBlock());
    const Result second = Scancfg({"export"});
    EXPECT_EQ(first.out, second.out);

    // Once more: nothing to do, and the text report says so.
    r = Scancfg({"import", file});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(Contains(r.out, "unchanged  UseAI = on")) << r.out;
    EXPECT_TRUE(Contains(r.out, "unchanged  lock file-types = locked")) << r.out;
    EXPECT_TRUE(Contains(r.out, std::string("unchanged  block25 (FNV-1a 64 ") + digest + ")")) << r.out;
    EXPECT_FALSE(Contains(r.out, "message ")) << r.out;
    for (const char* quiet : {"--quiet", "-q"}) {
        r = Scancfg({"import", quiet, file});
        EXPECT_EQ(0, r.code);
        EXPECT_EQ("", r.out);
    }
}

// A file with any bad entry changes nothing: exit 2, the store's bytes as they were.
TEST_F(ScancfgCli, ImportChecksTheWholeFileFirst) {
    const std::string good = Scancfg({"export"}).out;
    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        const size_t at = t.find(from);
        EXPECT_NE(std::string::npos, at) << from;
        return at == std::string::npos ? t : t.replace(at, from.size(), to);
    };
    // The export with one part changed as JSON.
    auto edited = [&](const std::function<void(nlohmann::ordered_json&)>& change) {
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(good);
        change(j);
        return j.dump(2);
    };
    std::string hex = nlohmann::json::parse(good)["block25"]["hex"];
    const struct {
        const char* what;
        std::string text;
        const char* says;
    } cases[] = {
        {"not JSON", "UseAI=off\n", "not JSON at line 1, column 1: syntax error"},
        {"a missing comma", with("\"format\": 1,", "\"format\": 1"), "not JSON at line 3, column 11: syntax error while parsing object - unexpected string literal"},
        {"trailing garbage", good + "}\n", "not JSON at line "},
        {"an empty file", "", "the file is empty"},
        {"JSON but no object", "[1, 2]\n", "JSON but not an object"},
        {"invalid UTF-8", with("\"format\": 1,", "\"format\": 1, \"x\xff\": 0,"), "not UTF-8 at line 2, column 18 (byte 0xff)"},
        {"UTF-16 without its mark", std::string("{\0\"\0", 4), "looks like UTF-16 without a byte-order mark"},
        {"a number too large", with("\"format\": 1", "\"format\": 1e400"), "number overflow"},
        {"another format", with("\"format\": 1", "\"format\": 2"), "\"format\" is not 1"},
        {"no format", with("\"format\": 1,", ""), "\"format\" is not 1"},
        {"an unknown key", with("\"format\": 1,", "\"format\": 1, \"extra\": 0,"), "unknown key \"extra\""},
        {"keys that differ by case", with("\"UseAI\": true", "\"UseAI\": false, \"useai\": true"), "twice (without regard to case)"},
        {"an unknown setting", with("\"UseAI\"", "\"UseAl\""), "unknown setting \"UseAl\""},
        {"a flag as a number", with("\"UseAI\": true", "\"UseAI\": 1"), "UseAI is not true or false"},
        {"a negative number", with("\"AutoTreatInfected\": 1", "\"AutoTreatInfected\": -1"), "is not a number from 0"},
        {"a level out of range", with("\"CpuLimitLevel\": 1", "\"CpuLimitLevel\": 3"), "CpuLimitLevel 3 is out of range"},
        {"a filter outside its mask", with("\"FileTypeFilter\": 503", "\"FileTypeFilter\": 511"), "outside the mask 0x1f7"},
        {"a limit of 0", with("\"PackageSizeLimit\": 35", "\"PackageSizeLimit\": 0"), "must be 1 or more"},
        {"a limit with its switch off", with("\"PackageSizeLimitOn\": true", "\"PackageSizeLimitOn\": false"),
         "while PackageSizeLimitOn is false"},
        {"a bad lock state", edited([](nlohmann::ordered_json& j) { j["locks"]["treatment"]["state"] = "open"; }), "is not \"locked\""},
        {"an unknown group", edited([](nlohmann::ordered_json& j) { j["locks"]["everything"] = j["locks"]["treatment"]; }),
         "unknown lock group \"everything\""},
        {"not set for a set lock", edited([](nlohmann::ordered_json& j) { j["locks"]["treatment"] = "not set"; }),
         "does not remove a lock value"},
        {"a block cut short", edited([&](nlohmann::ordered_json& j) { j["block25"]["hex"] = hex.substr(2); }), "has 3834 hex digits, not 3836"},
        {"a block changed", edited([&](nlohmann::ordered_json& j) { j["block25"]["hex"] = "ff" + hex.substr(2); }),
         "but the digest of its hex is"},
        {"a block of another size", edited([](nlohmann::ordered_json& j) { j["block25"]["size"] = 1917; }), "size is not 1918"},
        {"good entries and one bad", with("\"UseAI\": true", "\"UseAI\": false, \"AlertSound\": \"loud\""), "AlertSound"},
        {"more than 1 MiB", good + std::string(1 << 20, ' '), "has more than 1048576 bytes"},
    };
    const std::string before = RegistryBytes();
    const std::string file = m_dir.File("import.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(vtltest::WriteTextFile(file, c.text));
        Result r = Scancfg({"import", file});
        EXPECT_EQ(2, r.code) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
        EXPECT_TRUE(Contains(r.err, "nothing was changed")) << r.err;
        EXPECT_EQ(1u, Lines(r.err)) << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_EQ(before, RegistryBytes());
    }
    // A file that can't be read is a failure with its reason; standard input is named so.
    Result r = Scancfg({"import", m_dir.File("nothere.json")});
    EXPECT_EQ(1, r.code) << r.err;
    EXPECT_TRUE(Contains(r.err, "nothere.json\": it does not exist")) << r.err;
    r = Scancfg({"import", m_dir.Path()});
    EXPECT_EQ(1, r.code) << r.err;
    EXPECT_EQ(before, RegistryBytes());
    vtltest::ProcessOptions options;
    ASSERT_TRUE(vtltest::WriteTextFile(file, "{\"format\": 2}"));
    options.stdinPath = file;
    options.stdoutPath = m_capture.File("out.txt");
    options.stderrPath = m_capture.File("err.txt");
    vtltest::ChildProcess child;
    int code = -1;
    ASSERT_TRUE(child.Start(m_program, {"import", "-"}, options));
    ASSERT_TRUE(child.Wait(60000, &code));
    EXPECT_EQ(2, code);
    EXPECT_TRUE(Contains(ReadAll(options.stderrPath), "scancfg: standard input: the file's \"format\" is not 1")) << ReadAll(options.stderrPath);
}

// What editors and PowerShell save: UTF-8 with or without its mark, UTF-16LE
// and UTF-16BE with theirs, CR LF or LF. Each imports as the export it holds.
TEST_F(ScancfgCli, ImportTakesTheEncodingsFilesAreSavedIn) {
    const std::string good = Scancfg({"export"}).out;
    std::string crlf;
    for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto utf16 = [&](bool le) {
        const WString w = Utf8ToUtf16(crlf);
        std::string b = le ? "\xFF\xFE" : "\xFE\xFF";
        for (WCHAR u : w) {
            const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
            b += le ? std::string{lo, hi} : std::string{hi, lo};
        }
        return b;
    };
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"UTF-8", good}, {"UTF-8 with its mark", "\xEF\xBB\xBF" + crlf}, {"UTF-16LE (PowerShell 5.1 >)", utf16(true)},
        {"UTF-16BE", utf16(false)},
    };
    const std::string file = m_dir.File("saved.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, Scancfg({"set", "UseAI=off"}).code);
        ASSERT_TRUE(vtltest::WriteTextFile(file, c.bytes));
        const Result r = Scancfg({"import", file});
        EXPECT_EQ(0, r.code) << r.err;
        EXPECT_TRUE(Contains(r.out, "stored     UseAI = on  (was off)")) << r.out;
        EXPECT_EQ(good, Scancfg({"export"}).out);
    }
    // A lone surrogate has no text form: refused with its place.
    std::string lone = utf16(true);
    lone.replace(lone.size() - 4, 2, std::string("\x00\xD8", 2));
    ASSERT_TRUE(vtltest::WriteTextFile(file, lone));
    const Result r = Scancfg({"import", file});
    EXPECT_EQ(2, r.code);
    EXPECT_TRUE(Contains(r.err, "lone surrogate at line ")) << r.err;
}

// Exit status 0, 3, 1 and 2 with the JSON report that says the same, and the
// table of them in the program's help.
TEST_F(ScancfgCli, SetJsonReportsEachChangeAndTheExitStatus) {
    ASSERT_EQ(0, Scancfg({"lock", "treatment", "on"}).code);
    g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCpuKey);  // CpuLimitLevel can't be stored
    const struct {
        std::vector<std::string> args;
        int code;
        std::map<std::string, std::string> results;  // name -> result
    } cases[] = {
        {{"set", "--json", "UseAI=off", "FileTypeFilter=0x7"}, 0, {{"UseAI", "stored"}, {"FileTypeFilter", "stored"}}},
        {{"set", "--json", "UseAI=on", "AlertSound=on"}, 3, {{"UseAI", "stored"}, {"AlertSound", "held back"}}},
        {{"set", "--json", "UseAI=off", "AlertSound=on", "CpuLimitLevel=0"}, 1,
         {{"UseAI", "stored"}, {"AlertSound", "held back"}, {"CpuLimitLevel", "not stored"}}},
        {{"set", "--json", "UseAI=on", "UseAI=off"}, 2, {}},
    };
    Result help = Scancfg({"--help"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[2]);
        Result r = Scancfg(c.args);
        EXPECT_EQ(c.code, r.code) << r.out << r.err;
        EXPECT_TRUE(Contains(help.out, "\n  " + std::to_string(c.code) + "  ")) << "the help's exit status table lists " << c.code;
        if (c.code == 2) {
            EXPECT_EQ("", r.out);
            continue;
        }
        const nlohmann::json j = ParseJson(r);
        EXPECT_EQ(c.code, j["exitStatus"]);
        std::map<std::string, std::string> results;
        for (const auto& ch : j["changes"]) results[ch["name"]] = ch["result"];
        EXPECT_EQ(c.results, results) << r.out;
        EXPECT_EQ(2u, j["messages"].size()) << r.out;
        EXPECT_EQ(200, j["messages"][1]["number"]);
        EXPECT_EQ(1003, j["messages"][1]["monId"]);
    }
    // --quiet: nothing on standard output, the same exit status.
    Result r = Scancfg({"set", "--quiet", "AlertSound=on"});
    EXPECT_EQ(3, r.code);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(Contains(r.err, "held back  AlertSound = on")) << r.err;
    // lock --json: its change as set reports one, and the locks as everywhere.
    r = Scancfg({"lock", "--json", "scan-scope", "on"});
    EXPECT_EQ(0, r.code);
    const nlohmann::json lock = ParseJson(r);
    EXPECT_EQ(nlohmann::json::parse(R"([{"lock": "scan-scope", "asked": "locked", "was": "unlocked", "now": "locked",
                                         "result": "stored"}])"),
              lock["changes"])
        << r.out;
    EXPECT_EQ(nlohmann::json({{"state", "locked"}, {"changesHeldBack", true}}), lock["locks"]["scan-scope"]);
    const nlohmann::json listed = ParseJson(Scancfg({"lock", "--json"}));
    EXPECT_EQ(lock["locks"], listed["locks"]);
    EXPECT_EQ(listed["locks"], ParseJson(Scancfg({"show", "--json"}))["locks"]);
    EXPECT_EQ(listed["locks"], ParseJson(Scancfg({"set", "--json", "UseAI=on"}))["locks"]);
}

// --- what administrators reach for: reset, the store's name, export to a file ----------

// reset gives each setting what the module reads when nothing is stored, through
// the module and its locks; get --json then answers the same as for a store
// without the values.
TEST_F(ScancfgCli, ResetGivesEachSettingTheModulesDefault) {
    Result r = Scancfg({"reset", "UseAI", "OnlyScanPopMalware", "FileTypeFilter", "AutoTreatInfected", "PackageSizeLimit",
                        "CpuLimitLevel"});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    for (const char* line : {"stored     UseAI = off  (was on)  (the module's default)",
                             "stored     FileTypeFilter = 0x00000000  (was 0x000001f7)  (the module's default)",
                             "stored     AutoTreatInfected = 0  (was 1)  (the module's default)",
                             "stored     PackageSizeLimitOn = off  (was on)  (the module's default)",
                             "stored     CpuLimitLevel = 2 (20 % CPU)  (was 1 (50 % CPU))  (the module's default)"})
        EXPECT_TRUE(Contains(r.out, line)) << line << "\n" << r.out;
    const nlohmann::json after = ParseJson(Scancfg({"get", "--json", "UseAI", "OnlyScanPopMalware", "FileTypeFilter",
                                                    "AutoTreatInfected", "PackageSizeLimit", "PackageSizeLimitOn", "CpuLimitLevel"}));
    // The same values as a store that holds none of them.
    for (const char* key : {"TaskRoutine\\UseAI", "TaskRoutine\\OnlyScanPopMalware", "TaskRoutine\\FileTypeFilter",
                            "TaskRoutine\\AutoTreatInfected", "TaskRoutine\\PackageSizeLimit"})
        g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE, Utf8ToUtf16(std::string("Software\\Vantel\\ScanCfg\\HostStore\\PqsService\\") + key).c_str());
    g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCpuKey);
    const nlohmann::json empty = ParseJson(Scancfg({"get", "--json", "UseAI", "OnlyScanPopMalware", "FileTypeFilter",
                                                    "AutoTreatInfected", "PackageSizeLimit", "PackageSizeLimitOn", "CpuLimitLevel"}));
    EXPECT_EQ(empty["settings"], after["settings"]) << after << empty;
    // Now every one is answered from a default, and says so.
    EXPECT_EQ(6u, empty["defaults"].size()) << empty;
    EXPECT_TRUE(after["defaults"].empty()) << after;

    // Under a lock a reset is held back like any change; a wrong name changes nothing.
    Install();
    ASSERT_EQ(0, Scancfg({"lock", "treatment", "on"}).code);
    r = Scancfg({"reset", "-q", "AutoTreatInfected"});
    EXPECT_EQ(3, r.code) << r.err;
    EXPECT_EQ(1u, Stored("TaskRoutine\\AutoTreatInfected"));
    const std::string before = RegistryBytes();
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"reset"}, {"reset", "UseAI", "Nope"},
                                                 {"reset", "PackageSizeLimit", "PackageSizeLimitOn"}}) {
        r = Scancfg(bad);
        EXPECT_EQ(2, r.code) << r.err;
    }
    EXPECT_EQ(before, RegistryBytes());
}

// The store's name as show prints it, and as reg.exe writes it, is taken back.
TEST_F(ScancfgCli, TheStoreNameThatShowPrintsIsTakenBack) {
    const std::string shown = ParseJson(Scancfg({"show", "--json"}))["store"];
    EXPECT_EQ("HKLM\\Software\\Vantel\\ScanCfg\\HostStore", shown);
    for (const std::string& store : {shown, std::string("HKEY_LOCAL_MACHINE\\Software\\Vantel\\ScanCfg\\HostStore"),
                                     std::string("hklm\\Software\\Vantel\\ScanCfg\\HostStore")}) {
        const Result r = Scancfg({"--store", store, "get", "UseAI"});
        EXPECT_EQ(0, r.code) << store << ": " << r.err;
        EXPECT_EQ("on\n", r.out) << store;
        EXPECT_EQ(shown, ParseJson(Scancfg({"--store=" + store, "show", "--json"}))["store"]) << store;
    }
    const Result r = Scancfg({"--store", "HKCU\\Software\\Vantel\\ScanCfg\\HostStore", "show"});
    EXPECT_EQ(2, r.code);
    EXPECT_TRUE(Contains(r.err, "is under HKCU; the store is a key under HKEY_LOCAL_MACHINE")) << r.err;
}

// export -o writes what export prints, through a new file renamed over the
// old one; it replaces an earlier export only, never another file or a link.
TEST_F(ScancfgCli, ExportToAFileReplacesOnlyAnEarlierExport) {
    const std::string printed = Scancfg({"export"}).out;
    const std::string file = m_dir.File("backup.json");
    Result r = Scancfg({"export", "-o", file});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ(printed, ReadAll(file));
    ASSERT_EQ(0, Scancfg({"set", "UseAI=off"}).code);
    r = Scancfg({"export", "--output=" + file});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(Contains(ReadAll(file), "\"UseAI\": false"));
    // Nothing but the export is left in the folder.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(fs::u8path(m_dir.Path())))
        files += Contains(e.path().filename().u8string(), "backup.json");
    EXPECT_EQ(1u, files);

    const std::string notes = m_dir.File("notes.txt");
    ASSERT_TRUE(vtltest::WriteTextFile(notes, "{\"mine\": 1}\n"));
    r = Scancfg({"export", "-o", notes});
    EXPECT_EQ(1, r.code);
    EXPECT_TRUE(Contains(r.err, "it exists and is not an export of scancfg; it was left as it is")) << r.err;
    EXPECT_EQ("{\"mine\": 1}\n", ReadAll(notes));
    r = Scancfg({"export", "-o", m_dir.Path()});
    EXPECT_EQ(1, r.code) << r.err;
    r = Scancfg({"export", "-o"});
    EXPECT_EQ(2, r.code);
    EXPECT_TRUE(Contains(r.err, "--output needs a value")) << r.err;
#ifndef _WIN32
    // A link is not written through, even to an earlier export.
    const std::string link = m_dir.File("link.json");
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    const std::string kept = ReadAll(file);
    r = Scancfg({"export", "-o", link});
    EXPECT_EQ(1, r.code);
    EXPECT_TRUE(Contains(r.err, "it is a symbolic link")) << r.err;
    EXPECT_EQ(kept, ReadAll(file));
    // The replaced file keeps its mode.
    ASSERT_EQ(0, chmod(file.c_str(), 0600));
    ASSERT_EQ(0, Scancfg({"export", "-o", file}).code);
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
#endif
}

// The package limit's switch: show --json applies the limit only while it is
// on, and turning it on says which limit now counts.
TEST_F(ScancfgCli, ThePackageLimitAppliesOnlyWhileItsSwitchIsOn) {
    EXPECT_EQ(true, ParseJson(Scancfg({"show", "--json"}))["packageSizeLimitApplied"]);
    ASSERT_EQ(0, Scancfg({"set", "PackageSizeLimitOn=off"}).code);
    const nlohmann::json off = ParseJson(Scancfg({"show", "--json"}));
    EXPECT_EQ(false, off["packageSizeLimitApplied"]) << off;
    EXPECT_EQ(false, off["settings"]["PackageSizeLimitOn"]) << off;
    Result r = Scancfg({"set", "PackageSizeLimitOn=on"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(Contains(r.out, "stored     PackageSizeLimitOn = on  (was off); the limit in effect is PackageSizeLimit = 20 "
                                "(the module's default: the store kept no limit while this was off; PackageSizeLimit=N sets another)"))
        << r.out;
    EXPECT_EQ(true, ParseJson(Scancfg({"show", "--json"}))["packageSizeLimitApplied"]);
    r = Scancfg({"set", "--json", "PackageSizeLimitOn=off"});
    r = Scancfg({"set", "--json", "PackageSizeLimitOn=yes"});
    EXPECT_EQ(20, ParseJson(r)["changes"][0]["limitInEffect"]["PackageSizeLimit"]) << r.out;
}

// The command line as scripts write it: "--" before operands, -q, yes/no, and an
// option given a value it does not take named as such.
TEST_F(ScancfgCli, OptionsAreParsedAsScriptsWriteThem) {
    Result r = Scancfg({"set", "--json=pretty", "UseAI=off"});
    EXPECT_EQ(2, r.code);
    EXPECT_TRUE(Contains(r.err, "--json takes no value (\"--json=pretty\"); write --json alone")) << r.err;
    r = Scancfg({"set", "--jsn=1", "UseAI=off"});
    EXPECT_EQ(2, r.code);
    EXPECT_TRUE(Contains(r.err, "set does not take the option \"--jsn\"")) << r.err;
    r = Scancfg({"get", "--", "UseAI"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("on\n", r.out);
    r = Scancfg({"get", "--", "--json"});  // an operand after "--"
    EXPECT_EQ(2, r.code);
    EXPECT_TRUE(Contains(r.err, "unknown setting \"--json\"")) << r.err;
    r = Scancfg({"set", "-q", "--", "UseAI=no", "AlertSound=YES"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0u, Stored("TaskRoutine\\UseAI"));
    EXPECT_EQ(1u, Stored("TaskRoutine\\AlertSound"));
    r = Scancfg({"set", "UseAI=maybe"});
    EXPECT_EQ(2, r.code);
    EXPECT_TRUE(Contains(r.err, "write on or off (also 1/0, true/false, yes/no)")) << r.err;
}

// An installed copy without its module is told which file to put beside it.
TEST_F(ScancfgCli, AMissingModuleNamesTheFileToPutBesideTheProgram) {
    ASSERT_TRUE(fs::remove(fs::u8path(m_dir.File(kModule))));
    const Result r = Scancfg({"show"});
    EXPECT_EQ(1, r.code);
    EXPECT_TRUE(Contains(r.err, std::string("put ") + kModule + " beside this program")) << r.err;
    EXPECT_FALSE(Contains(r.err, "cmake")) << r.err;
}

#ifndef _WIN32
// A store read that fails (here for lack of memory, with a registry file of
// some megabytes) is a failure with its reason: never a lock, never a default.
TEST_F(ScancfgCli, AReadThatFailsIsAFailureNeverALock) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VTL_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VTL_TEST_ASAN)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit that leaves reads to fail";
#else
    // About 9 MB of text in a key of its own.
    std::vector<BYTE> big(3 << 20, 0xAB);
    ASSERT_TRUE(SetRegValue(WTXT("Software\\Other"), WTXT("Big"), REG_BINARY, big.data(), static_cast<DWORD>(big.size())));
    const std::string before = RegistryBytes();
    size_t memoryFailures = 0;
    for (long mib : {96, 64, 48, 40, 36, 32, 28, 24}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        vtltest::ProcessOptions options;
        const std::vector<std::string> argv = {"--child", "exec-with-address-space-limit", std::to_string(mib << 20), m_program,
                                               "set", "AutoTreatInfected=360"};
        options.stdoutPath = m_capture.File("out.txt");
        options.stderrPath = m_capture.File("err.txt");
        vtltest::ChildProcess child;
        int code = -1;
        ASSERT_TRUE(child.Start(vtltest::SelfPath(), argv, options));
        ASSERT_TRUE(child.Wait(120000, &code));
        const std::string out = ReadAll(options.stdoutPath), err = ReadAll(options.stderrPath);
        EXPECT_NE(3, code) << out << err;
        EXPECT_FALSE(Contains(out + err, "held back")) << out << err;
        EXPECT_FALSE(Contains(out + err, "Windows error")) << out << err;
        if (code == 0) {
            EXPECT_EQ(360u, Stored("TaskRoutine\\AutoTreatInfected"));
            ASSERT_TRUE(m_host.PutDword(kService, WTXT("TaskRoutine\\AutoTreatInfected"), 1));
        } else if (code == 1) {
            EXPECT_TRUE(Contains(err, "memory")) << err;
            // A registry call that runs out of memory, or the registry file
            // that can't be read into memory: both are a read that fails.
            memoryFailures += Contains(err, "the process ran out of memory reading") ||
                              Contains(err, "not enough memory to read it");
        }
    }
    // Some limit of the range fails a store read.
    EXPECT_GT(memoryFailures, 0u) << "no limit made a store read fail: widen the range";
    std::printf("[case] 9 MB registry under 96..24 MiB of address space: %zu runs failed a read for memory\n", memoryFailures);
#endif
}

// The demo's "go on" line runs as printed in a shell, also for a folder whose
// name holds a space and a quote.
TEST_F(ScancfgCli, TheDemosGoOnLineRunsInAShell) {
    const std::string dir = m_dir.File("it's a demo");
    Result r = Scancfg({"demo", "--dir", dir});
    ASSERT_EQ(0, r.code) << r.err;
    const size_t at = r.out.rfind("to go on with it:\n  ");
    ASSERT_NE(std::string::npos, at) << r.out;
    const std::string line = r.out.substr(at + 20, r.out.find('\n', at + 20) - at - 20);
    const std::string command = line + " >'" + m_capture.File("shell.txt") + "' 2>&1";
    EXPECT_EQ(0, std::system(command.c_str())) << line << "\n" << ReadAll(m_capture.File("shell.txt"));
    EXPECT_TRUE(Contains(ReadAll(m_capture.File("shell.txt")), "CpuLimitLevel")) << line;
}
#endif

// --- one truth: missing locks, the package limit, defaults ----------------------------

TEST_F(ScancfgCli, AMissingLockIsShownEverywhereAsHoldingChangesBack) {
    g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                           WTXT("Software\\Vantel\\ScanCfg\\HostStore\\PqsService\\TaskRoutine\\AutoTreatInfected\\lock"));
    // The same missing value is looked at through show, its JSON, the list of lock and a set. All
    // four have to agree that it holds changes back, because a list that called it unlocked would
    // contradict what set does.
    Result show = Scancfg({"show"});
    ASSERT_EQ(0, show.code) << show.err;
    EXPECT_TRUE(Contains(show.out, "    treatment           not set   AutoTreatInfected, AlertSound: changes held back; no lock value"))
        << show.out;
    const nlohmann::json j = ParseJson(Scancfg({"show", "--json"}));
    EXPECT_EQ("not set", j["locks"]["treatment"]["state"]);
    EXPECT_EQ(true, j["locks"]["treatment"]["changesHeldBack"]);
    EXPECT_EQ(false, j["locks"]["scan-scope"]["changesHeldBack"]);
    Result lock = Scancfg({"lock"});
    EXPECT_TRUE(Contains(lock.out, "treatment   not set    AutoTreatInfected, AlertSound: changes held back")) << lock.out;
    // The bytes before the set that is held back. The module may write, but what it writes has to
    // leave the store as it was.
    const std::string before = RegistryBytes();
    Result set = Scancfg({"set", "AlertSound=on"});
    EXPECT_EQ(3, set.code) << set.err;
    EXPECT_TRUE(Contains(set.out, "held back  AlertSound = on  (stays off): the lock of group treatment is not set")) << set.out;
    EXPECT_EQ(0u, Stored("TaskRoutine\\AlertSound"));
    EXPECT_EQ(before, RegistryBytes());  // the block is written again as it was
    std::printf("[case] missing lock: show 0, lock 0, set AlertSound=on %d; store %s before, %s after\n", set.code,
                Digest(before).c_str(), Digest(RegistryBytes()).c_str());
}

TEST_F(ScancfgCli, SwitchingThePackageLimitOffSaysTheLimitIsLost) {
    const std::string before = RegistryBytes();
    // The store has no value for the switch itself: off is stored as a PackageSizeLimit of 0. The
    // old limit of 35 is lost by that, so the report has to name it and the way to get it back.
    Result r = Scancfg({"set", "PackageSizeLimitOn=off"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(Contains(r.out, "stored     PackageSizeLimitOn = off  (was on); the store keeps no PackageSizeLimit while this is "
                                "off: the limit 35 is gone (PackageSizeLimit=35 sets it again and turns this on)"))
        << r.out;
    EXPECT_EQ(0u, Stored("TaskRoutine\\PackageSizeLimit"));
    const std::string after = RegistryBytes();
    std::printf("[case] PackageSizeLimitOn=off: exit %d; store %s before, %s after; stored limit %lu\n", r.code,
                Digest(before).c_str(), Digest(after).c_str(), static_cast<unsigned long>(Stored("TaskRoutine\\PackageSizeLimit")));
    // Setting a limit above 0 turns the switch on again. This is needed here so that the second
    // run has a limit to lose and can name it in its JSON.
    ASSERT_EQ(0, Scancfg({"set", "PackageSizeLimit=35"}).code);
    r = Scancfg({"set", "--json", "PackageSizeLimitOn=off"});
    EXPECT_EQ(35, ParseJson(r)["lost"]["PackageSizeLimit"]) << r.out;
    EXPECT_TRUE(Contains(Scancfg({"set", "--help"}).out, "PackageSizeLimitOn=off loses the limit"));
}

// --- safe by default: the store key, the demo's folder and keys --------------------------

// A store key that does not exist is refused by every command, and created by none.
TEST_F(ScancfgCli, AStoreKeyThatDoesNotExistIsRefusedByEveryCommand) {
    // The store's real name without its last letter, the kind of slip that would easily create a
    // second store beside the right one.
    const std::string typo = "Software\\Vantel\\ScanCfg\\HostStor";
    const std::string file = m_dir.File("export.json");
    // The import gets a valid export of the real store, so that it can't fail because of its file;
    // the missing store must be the reason.
    ASSERT_TRUE(vtltest::WriteTextFile(file, Scancfg({"export"}).out));
    const std::vector<std::vector<std::string>> commands = {
        {"show"}, {"show", "--json"}, {"get", "UseAI"}, {"export"}, {"set", "UseAI=on"},
        {"lock"}, {"lock", "scan-scope", "on"}, {"import", file},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        const std::string before = RegistryBytes();
        // --store is an option of the program and has to stand before the command, so the
        // command's own words are added behind it.
        std::vector<std::string> all = {"--store", typo};
        all.insert(all.end(), args.begin(), args.end());
        Result r = Scancfg(all);
        const std::string after = RegistryBytes();
        EXPECT_EQ(1, r.code) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, "the settings store HKLM\\" + typo + " does not exist; nothing was read or created")) << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_EQ(before, after);
        // Asks for the key through the library as well. On Linux the equality of the bytes says
        // the same, but this check does not depend on how the registry is kept.
        vtlhost::LocalHost typoHost(Utf8ToUtf16(typo).c_str());
        EXPECT_FALSE(typoHost.StoreExists());
        std::printf("[case] typo store, %s: exit %d; store %s before, %s after\n", args[0].c_str(), r.code,
                    Digest(before).c_str(), Digest(after).c_str());
    }
}

// The "go on" line that a demo prints last, as arguments.
std::vector<std::string> GoOnCommand(const std::string& out, std::string* program) {
    // Searches from the end, as the hint is the last thing printed. The text searched for is 20
    // characters long with its line end and two spaces, so + 20 is the start of the command.
    // Without the hint the list returned is empty, which the caller asserts against.
    const size_t at = out.rfind("to go on with it:\n  ");
    if (at == std::string::npos) return {};
    std::string line = out.substr(at + 20);
    line = line.substr(0, line.find('\n'));
#ifdef _WIN32
    // "PROGRAM" [--store KEY] show
    const size_t close = line.find('"', 1);
    *program = line.substr(1, close - 1);
    line = line.substr(close + 1);
#else
    // VTL_REGISTRY_FILE=FILE PROGRAM [--store KEY] show
    line = line.substr(line.find(' ') + 1);
    *program = line.substr(0, line.find(' '));
    line = line.substr(line.find(' '));
#endif
    // The words are split at white space. That suits a store key without spaces and the word show;
    // on Linux the program's path is cut at a space too, so the demo's folder must not have one in
    // its name.
    std::vector<std::string> args;
    std::istringstream in(line);
    for (std::string a; in >> a;) args.push_back(a);
    return args;
}

// The demo never writes over what it did not make: a folder with the user's
// files is refused, its own folder is made again, and a second demo elsewhere
// leaves the first one's keys and store as they were.
TEST_F(ScancfgCli, TheDemoKeepsToFoldersAndKeysOfItsOwn) {
    // The user's files, as a folder holds them.
    const std::string foreign = m_dir.File("foreign");
    // The folder holds two files under names that a demo uses itself, which makes overwriting them
    // the easiest mistake. Both texts are compared afterwards.
    ASSERT_TRUE(vtltest::MakeDir(foreign));
    const std::string userIni = "[SETTING]\r\nINI=MINE.ini\r\n";
    ASSERT_TRUE(vtltest::WriteTextFile(foreign + vtltest::kSep + "NetConfig.ini", userIni));
    ASSERT_TRUE(vtltest::WriteTextFile(foreign + vtltest::kSep + "registry.reg", "mine\n"));
    std::string before = RegistryBytes();
    Result r = Scancfg({"demo", "--dir", foreign});
    EXPECT_EQ(1, r.code) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "holds files that no demo of this program made")) << r.err;
    EXPECT_EQ(userIni, Bytes(foreign + vtltest::kSep + "NetConfig.ini"));
    EXPECT_EQ("mine\n", Bytes(foreign + vtltest::kSep + "registry.reg"));
    EXPECT_EQ(before, RegistryBytes());
    std::printf("[case] demo over foreign files: exit %d; store %s before, %s after; their files kept\n", r.code,
                Digest(before).c_str(), Digest(RegistryBytes()).c_str());

    const std::string first = m_dir.File("first"), second = m_dir.File("second");
    r = Scancfg({"demo", "--dir", first});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    std::string program;
    const std::vector<std::string> goOn = GoOnCommand(r.out, &program);
    ASSERT_FALSE(goOn.empty()) << r.out;
#ifndef _WIN32
    const std::string firstRegistry = first + "/registry.reg";
    const EnvChanges firstReg = {{"VTL_REGISTRY_FILE", firstRegistry.c_str()}};
    // Where the first demo keeps its store: in its own registry file on Linux, in the common
    // registry on Windows. The checks below use this one name for both.
    const auto firstStore = [&] { return Bytes(firstRegistry); };
#else
    const EnvChanges firstReg;
    const auto firstStore = [] { return RegistryBytes(); };
#endif
    // The command that the demo recommends is really run, with the program and arguments taken
    // from its output. It has to work as printed, given the registry file that the hint names on
    // Linux.
    const Result firstShow = RunProgram(program, goOn, m_capture.Path(), firstReg);
    ASSERT_EQ(0, firstShow.code) << firstShow.err;

    // Its own folder with a file of the user's in it: refused, nothing changed.
    const std::string userFile = first + vtltest::kSep + "notes.txt";
    ASSERT_TRUE(vtltest::WriteTextFile(userFile, "mine\n"));
    // Read after the user's file was put there and before the demo runs again, so the comparison
    // covers just the refused run.
    const std::string firstBytes = firstStore();
    r = Scancfg({"demo", "--dir", first});
    EXPECT_EQ(1, r.code) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "also holds \"notes.txt\", which no demo makes; nothing was changed")) << r.err;
    const std::string firstBytesAfter = firstStore();
    EXPECT_EQ(firstBytes, firstBytesAfter);
    std::printf("[case] demo over its own folder holding a file of the user's: exit %d; its store %s before, %s after\n",
                r.code, Digest(firstBytes).c_str(), Digest(firstBytesAfter).c_str());
    // The stray file has to go before the next step, which expects the folder to be accepted as
    // the demo's own.
    ASSERT_EQ(0, std::remove(userFile.c_str()));

    // Its own folder again: made again, exit 0.
    before = firstStore();
    r = Scancfg({"demo", "--dir", first});
    EXPECT_EQ(0, r.code) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "(an earlier demo's, made again)")) << r.out;
    const std::string afterAgain = firstStore();
    std::printf("[case] demo over its own folder: exit %d; its store %s before, %s after (made again and run through)\n",
                r.code, Digest(before).c_str(), Digest(afterAgain).c_str());
    // The output of show after the first demo was made again. It is the measure for the last
    // check, since the second demo must not change what the first one's command shows.
    const std::string firstShowAgain = RunProgram(program, goOn, m_capture.Path(), firstReg).out;

    // A second demo elsewhere: the first one's keys, store and "go on" stay.
#ifdef _WIN32
    const auto firstDemoKeys = [] {
        std::string keys;
        // The three places of the first demo's keys. The names are exact, so the keys of VTLDEMO2,
        // which begin the same, are not included and may appear freely.
        for (const wchar_t* key : {L"Software\\Vantel\\VTLDEMO", L"Software\\Vantel\\ScanCfg\\VTLDEMO", L"SOFTWARE\\vantel\\VTLDEMO"})
            DumpKey(HKEY_LOCAL_MACHINE, key, &keys);
        return keys;
    };
    const std::string firstKeys = firstDemoKeys();
#endif
#ifndef _WIN32
    const std::string firstRegistryBytes = Bytes(firstRegistry);
#endif
    r = Scancfg({"demo", "--dir", second});
    EXPECT_EQ(0, r.code) << r.out << r.err;
#ifdef _WIN32
    // VTLDEMO is taken by the first demo in the common registry, so the second needs a product
    // code and a store of its own. On Linux the separate registry files keep the two apart.
    EXPECT_TRUE(Contains(r.out, "product VTLDEMO2, store HKLM\\Software\\Vantel\\ScanCfg\\VTLDEMO2")) << r.out;
    const std::string firstKeysAfter = firstDemoKeys();
    EXPECT_EQ(firstKeys, firstKeysAfter);
    std::printf("[case] second demo (Windows): exit %d; first demo's keys %s before, %s after\n", r.code,
                Digest(firstKeys).c_str(), Digest(firstKeysAfter).c_str());
#else
    EXPECT_EQ(firstRegistryBytes, Bytes(firstRegistry));
    std::printf("[case] second demo (Linux): exit %d; first demo's registry file %s before, %s after\n", r.code,
                Digest(firstRegistryBytes).c_str(), Digest(Bytes(firstRegistry)).c_str());
#endif
    // An unchanged set of keys is not enough: the command could still lead to the second demo's
    // data. So the recommended command is run once more and its whole output compared.
    const Result firstShowAfter = RunProgram(program, goOn, m_capture.Path(), firstReg);
    EXPECT_EQ(0, firstShowAfter.code) << firstShowAfter.err;
    EXPECT_EQ(firstShowAgain, firstShowAfter.out) << "the first demo's go-on command shows the first demo's data";
    EXPECT_TRUE(Contains(firstShowAfter.out, "scan-scope          locked")) << firstShowAfter.out;
    // The test's own store was never touched.
    EXPECT_EQ(1u, Stored("TaskRoutine\\UseAI"));
}

// --- paths and what escapes ----------------------------------------------------------

// A folder named as users name theirs: letters outside any ANSI code page and
// a space. The demo, --module and show work in it and print its name as it is.
TEST_F(ScancfgCli, AFolderNamedOutsideTheCodePageWorksThroughout) {
    // The bytes are written as escapes so that the source file's encoding does not matter. A hex
    // escape takes all hex digits that follow it; the letters after these, r and m, are none,
    // which is why the literals need no break.
    const std::string base = m_dir.File("J\xC3\xBCrgen \xCE\xA9mega");  // Jürgen Ωmega
    const std::string demo = base + vtltest::kSep + "d\xC3\xA9mo";    // démo
    Result r = Scancfg({"demo", "--dir", demo});
    // r is used for all the runs, so the codes are set aside for the line printed at the end.
    const int demoCode = r.code;
    EXPECT_EQ(0, r.code) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Demo installation in " + demo + "\n")) << r.out;
    const std::string program = demo + vtltest::kSep + kProgram, module = demo + vtltest::kSep + kModule;
#ifdef _WIN32
    const EnvChanges env;
    // On Windows the demos share the registry, so the demo's store has to be named. On Linux the
    // environment leads to the demo's own registry file, and no --store is needed.
    const std::vector<std::string> store = {"--store", "Software\\Vantel\\ScanCfg\\VTLDEMO"};
#else
    const std::string registry = demo + "/registry.reg";
    const EnvChanges env = {{"VTL_REGISTRY_FILE", registry.c_str()}};
    const std::vector<std::string> store;
#endif
    std::vector<std::string> args = store;
    for (const char* a : {"--module", module.c_str(), "show"}) args.push_back(a);
    r = RunProgram(program, args, m_capture.Path(), env);
    EXPECT_EQ(0, r.code) << r.out << r.err;
    // Nothing on standard error: the program warns when it finds no NetConfig.ini beside itself,
    // so an empty text shows that it found the file under this name.
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(Contains(r.out, "  module              " + module + "\n")) << r.out;
    const int moduleCode = r.code;
    EXPECT_TRUE(Contains(r.out, "CpuLimitLevel       0  no limit (100 % CPU)\n  AutoTreatInfected   2\n")) << r.out;  // as the demo left it
    args = store;
    args.push_back("show");
    r = RunProgram(program, args, m_capture.Path(), env);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(Contains(r.out, "scan-scope          locked")) << r.out;  // as the demo left it
    const int showCode = r.code;
    r = RunProgram(program, {"--version"}, m_capture.Path(), env);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(Contains(r.out, "module " + module + ": ")) << r.out;
    std::printf("[case] folder %s: demo %d, --module %s show %d, show %d, --version %d\n", demo.c_str(), demoCode,
                module.c_str(), moduleCode, showCode, r.code);
    std::error_code ec;
    fs::remove_all(fs::u8path(base), ec);
}

// Whatever escapes the commands ends the program with exit status 1 and one
// line, never with the runtime's abort.
TEST_F(ScancfgCli, AnExceptionEndsTheProgramWithStatusOne) {
    const StoreSnapshot before = Snapshot();
    // The variable makes the program throw on purpose. The command is one that would change the
    // store, so the snapshot afterwards shows that the fault struck before anything was stored.
    Result r = RunProgram(m_program, {"set", "UseAI=off"}, m_capture.Path(), {{"VTL_SCANCFG_TEST_THROW", "1"}});
    EXPECT_EQ(1, r.code) << r.err;
    // The whole text is compared, not a part of it, so a second line from the C++ runtime would be
    // noticed.
    EXPECT_EQ("scancfg: internal error: test fault 1; the store is as the last report says\n", r.err);
    EXPECT_TRUE(before == Snapshot());
}

// --version names the module it loads and what that file says of its version.
TEST_F(ScancfgCli, VersionNamesTheLoadedModuleAndItsVersion) {
    Result r = Scancfg({"--version"});
    ASSERT_EQ(0, r.code) << r.err;
#ifdef _WIN32
    EXPECT_TRUE(Contains(r.out, "module " + m_dir.File(kModule) + ": file version 1.")) << r.out;
#else
    EXPECT_TRUE(Contains(r.out, "module " + m_dir.File(kModule) + ": no version (a Linux shared object carries none); GNU build ID "))
        << r.out;
#endif
    // --version has to load the named module to speak about it, so a missing one is an error here
    // as with the other commands, and not an answer without a version.
    r = Scancfg({"--module", m_dir.File("missing") + kLibSuffix, "--version"});
    EXPECT_EQ(1, r.code);
    EXPECT_TRUE(Contains(r.err, "no module at")) << r.err;
}

// Control characters of a path or an argument reach the terminal escaped.
TEST_F(ScancfgCli, ControlCharactersOfPathsAndArgumentsAreEscaped) {
    // The sequences are those a terminal obeys: a colour, a new window title ended by the bell
    // character 0x07, and clearing the screen. They arrive as a setting's name, a value, a
    // module's path and a lock group, so the various places that quote input are covered.
    const std::vector<std::vector<std::string>> cases = {
        {"set", "Use\x1b[31mAI=on"},
        {"set", "UseAI=\x1b]0;title\x07"},
        {"--module", m_dir.File("a\x1b[2Jb") + kLibSuffix, "show"},
        {"lock", "\x1b[31m", "on"},
    };
    for (const auto& args : cases) {
        Result r = Scancfg(args);
        EXPECT_NE(0, r.code);
        EXPECT_TRUE(Contains(r.err, "\\x1b")) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find('\x1b')) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find('\x07')) << r.err;
    }
#ifndef _WIN32
    // The name also holds the single byte 0x9b, which some terminals take as the start of a
    // control sequence. It is no valid UTF-8 on its own and must come out as \x9b, like the escape
    // character before it.
    const std::string file = m_dir.File("\x1b[31mred\x9b.reg");
    Result r = RunProgram(m_program, {"show"}, m_capture.Path(), {{"VTL_REGISTRY_FILE", file.c_str()}});
    EXPECT_EQ(1, r.code);
    EXPECT_TRUE(Contains(r.err, "\\x1b[31mred\\x9b.reg\", which does not exist")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find('\x1b')) << r.err;
#endif
}

// A folder whose paths pass the module's 260 units can't hold an installation:
// the demo refuses it before it makes anything.
TEST_F(ScancfgCli, TheDemoRefusesAFolderTooDeepForTheModule) {
    std::string deep = m_dir.Path();
    while (deep.size() < 280) deep += vtltest::kSep + std::string(40, 'd');
    Result r = Scancfg({"demo", "--dir", deep});
    EXPECT_EQ(1, r.code) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "is too deep: its paths reach ")) << r.err;
    EXPECT_TRUE(Contains(r.err, "the module handles paths of at most 259")) << r.err;
    EXPECT_FALSE(fs::exists(fs::u8path(m_dir.File(std::string(40, 'd')))));
}

#ifndef _WIN32
// A folder name holding "\\" would reach the module as two names, a folder
// that someone else may make: the demo refuses it and makes nothing, neither
// the folder asked for nor the one the module would have used.
TEST_F(ScancfgCli, TheDemoRefusesAFolderNameHoldingABackslash) {
    const std::string asked = m_dir.File("bs2/in\\st");
    Result r = Scancfg({"demo", "--dir", asked});
    EXPECT_EQ(1, r.code) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "has a name holding \"\\\"")) << r.err;
    EXPECT_FALSE(Contains(r.err, "exit status")) << r.err;
    EXPECT_FALSE(fs::exists(fs::u8path(asked)));
    EXPECT_FALSE(fs::exists(fs::u8path(m_dir.File("bs2/in/st"))));
}

// A write past the process's file size limit fails with its reason; the
// registry file stays as it was and the program ends on its own.
TEST_F(ScancfgCli, AWritePastTheFileSizeLimitFailsCleanly) {
    const std::string before = RegistryBytes();
    ASSERT_GT(before.size(), 4096u);
    Result r = RunProgram(m_program, {"set", "UseAI=off"}, m_capture.Path(), {}, 4096);
    EXPECT_EQ(1, r.code) << r.out << r.err;  // not ended by SIGXFSZ
    EXPECT_TRUE(Contains(r.out, "not stored UseAI = off")) << r.out;
    EXPECT_EQ(before, RegistryBytes());
    std::printf("[case] set under a 4096-byte file size limit: exit %d; %s before, %s after\n%s", r.code,
                Digest(before).c_str(), Digest(RegistryBytes()).c_str(), r.out.c_str());
}

// A write that would take the registry file past the 16 MiB that a read takes
// is refused (the file would be refused by every read after it), the file kept.
TEST_F(ScancfgCli, AWritePastTheRegistryFilesCapIsRefusedAndTheFileKept) {
    g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE, WTXT("Software\\Vantel\\ScanCfg\\HostStore\\PqsService\\TaskRoutine\\AlertSound"));
    std::string text = Bytes(m_registry.FilePath());
    const size_t cap = size_t{16} << 20;
    ASSERT_LT(text.size() + 100, cap);
    text += ";" + std::string(cap - 40 - text.size() - 3, 'x') + "\r\n";  // 40 bytes short of the cap
    ASSERT_TRUE(vtltest::WriteTextFile(m_registry.FilePath(), text));
    const Result r = Scancfg({"set", "AlertSound=on"});
    EXPECT_EQ(1, r.code) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "not stored AlertSound = on  (stays off): writing the registry file \"" + m_registry.FilePath() +
                                    "\" would make it larger than 16 MiB"))
        << r.out;
    EXPECT_TRUE(Bytes(m_registry.FilePath()) == text);
    EXPECT_EQ(0, Scancfg({"show"}).code);  // and the file is still read
}

// The folder of the program with a name that is not UTF-8: said as such, not
// blamed on NetConfig.ini.
TEST_F(ScancfgCli, AFolderNameThatIsNotUtf8IsReportedAsSuch) {
    // 0xff occurs nowhere in valid UTF-8, so the name can't be read as text. Linux allows it,
    // since a file name there is just bytes.
    const std::string folder = m_dir.File("inst\xff");
    ASSERT_TRUE(vtltest::MakeDir(folder));
    const std::string program = folder + "/" + kProgram;
    fs::copy_file(m_program, program);
    fs::copy_file(m_dir.File(kModule), folder + "/" + kModule);
    ASSERT_TRUE(vtltest::CopyLayerLibraryTo(folder));
    ASSERT_TRUE(vtltest::WriteTextFile(folder + "/NetConfig.ini", "[SETTING]\r\nINI=VTLTEST.ini\r\n"));
    Result r = RunProgram(program, {"show"}, m_capture.Path());
    EXPECT_TRUE(Contains(r.err, "has a name that is not UTF-8 (byte 0xff")) << r.err;
    // NetConfig.ini does exist in this folder. A message that it is missing would send the user
    // looking for the wrong thing.
    EXPECT_FALSE(Contains(r.err, "NetConfig.ini")) << r.err;
    EXPECT_TRUE(Contains(r.err, "inst\\xff")) << r.err;
}

// A read-only folder holding a writable registry file: the report names the
// folder. Root writes any folder, so this runs as the other account.
TEST_F(ScancfgCli, AReadOnlyFolderIsReportedAsTheFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run scancfg as the account nobody";
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
    // A folder of this run that the other account can reach: beside the
    // build's program (the temporary folder may be closed to other accounts).
    std::string base = fs::u8path(Env("VTL_SCANCFG_PATH")).parent_path().u8string() + "/scancfg-nobody-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&base[0]));
    struct Remove {
        std::string path;
        ~Remove() {
            chmod((path + "/store").c_str(), 0700);
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } remove{base};
    for (std::string p = fs::path(base).parent_path().string(); p.size() > 1; p = fs::path(p).parent_path().string()) {
        struct stat st;
        if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            GTEST_SKIP() << p << " can't be passed by nobody (mode " << std::oct << (st.st_mode & 07777) << ")";
    }
    ASSERT_EQ(0, chmod(base.c_str(), 0755));
    const std::string program = base + "/" + kProgram;
    fs::copy_file(m_program, program);
    fs::copy_file(m_dir.File(kModule), base + "/" + kModule);
    fs::copy_file(m_dir.File("NetConfig.ini"), base + "/NetConfig.ini");
    ASSERT_TRUE(vtltest::CopyLayerLibraryTo(base));
    const std::string folder = base + "/store", file = folder + "/registry.reg";
    ASSERT_TRUE(vtltest::MakeDir(folder));
    fs::copy_file(m_registry.FilePath(), file);
    ASSERT_EQ(0, chown(file.c_str(), nobody->pw_uid, nobody->pw_gid));
    ASSERT_EQ(0, chmod(file.c_str(), 0644));
    ASSERT_EQ(0, chmod(folder.c_str(), 0555));
    const std::string outFile = base + "/out.txt";
    const std::string before = Bytes(file);
    const std::string command = "runuser -u nobody -- env VTL_REGISTRY_FILE='" + file + "' '" + program +
                                "' set UseAI=off >'" + outFile + "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string out = Bytes(outFile);
    if (Contains(out, "runuser:")) GTEST_SKIP() << "runuser failed: " << out;
    EXPECT_EQ(1, WEXITSTATUS(status)) << out;
    EXPECT_TRUE(Contains(out, "the folder \"" + folder + "\" that holds the registry file is not writable for this account")) << out;
    EXPECT_FALSE(Contains(out, "names a writable file")) << out;
    EXPECT_EQ(before, Bytes(file));
    std::printf("[case] read-only folder, file 0644 of nobody, set as nobody: exit %d\n%s", WEXITSTATUS(status), out.c_str());
}
#endif

// --follow-log says why no line came.
TEST_F(ScancfgCli, FollowLogSaysWhyNoLineCame) {
    const std::string settings = m_dir.File("data") + vtltest::kSep + "JQV.INI";
    const struct {
        const char* ini;
        const char* says;
    } cases[] = {
        {"[DEBUG]\r\nLEVEL=0xFF\r\nLOG=1\r\nOUTPUT=0x12\r\n", "file output is off: OUTPUT=0x12"},
        {"[DEBUG]\r\nLEVEL=0xFF\r\nLOG=2\r\nOUTPUT=1\r\n", "the log is off: LOG=2"},
        {"[DEBUG]\r\nLEVEL=0x8\r\nLOG=1\r\nOUTPUT=1\r\n", "LEVEL=0x8"},
    };
    DWORD filter = 0x1F0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        ASSERT_TRUE(vtltest::WriteTextFile(settings, c.ini));
        char edit[32];
        std::snprintf(edit, sizeof edit, "FileTypeFilter=0x%lx", static_cast<unsigned long>(filter));
        filter -= 0x10;
        Result r = Scancfg({"set", "--follow-log", edit});
        EXPECT_EQ(0, r.code) << r.err;
        EXPECT_TRUE(Contains(r.out, c.says)) << r.out;
    }
}

}  // namespace

namespace {

// set --follow-log reads the file that the module writes, wherever LOGNAME
// puts it. "logs" exists both beside the program and in the current folder of
// the run, so that a path taken from the wrong one finds a folder but not the
// module's file.
TEST_F(ScancfgCli, FollowLogReadsTheFileTheModuleWrites) {
    vtltest::TempDir cwd;
    ASSERT_TRUE(vtltest::MakeDir(m_dir.File("logs")));
    ASSERT_TRUE(vtltest::MakeDir(cwd.File("logs")));
    // Changes the current folder of this test process, and the runs of scancfg start in it. It has
    // to differ from m_dir, or a path taken from the wrong one would still lead to the right file.
    vtltest::InFolder in(cwd.Path());
    ASSERT_TRUE(in.Ok());
    const std::string sep(1, vtltest::kSep);
    const std::string exeName = fs::u8path(m_program).filename().u8string();
    // The rows state the module's reading of LOGNAME. Without a backslash the name counts from the
    // program's folder, so "logs/x.log" and "bare.log" land there; with one it counts from the
    // current folder, as "logs\x.log" does, unless it is a full path. Without a LOGNAME the file
    // is named after the program and goes to "logfiles" if that folder exists.
    const struct {
        std::string logname;   // empty: no LOGNAME
        bool logfiles;         // a folder "logfiles" beside the program
        std::string written;   // the file the module writes
        std::string elsewhere; // where a wrong reading looks
    } cases[] = {
        {"logs/x.log", false, m_dir.File("logs") + sep + "x.log", cwd.File("logs") + sep + "x.log"},
        {"logs\\x.log", false, cwd.File("logs") + sep + "x.log", m_dir.File("logs") + sep + "x.log"},
        {".\\logs\\..\\up.log", false, cwd.File("up.log"), m_dir.File("up.log")},
        {"bare.log", false, m_dir.File("bare.log"), cwd.File("bare.log")},
        {vtl::util::Utf16ToUtf8((m_dir.WinFile("logs") + WTXT("\\full.log")).c_str()), false, m_dir.File("logs") + sep + "full.log", ""},
        {"", false, m_dir.File(exeName + ".log"), ""},
        {"", true, m_dir.File("logfiles") + sep + exeName + ".log", m_dir.File(exeName + ".log")},
    };
    const std::string settings = m_dir.File("data") + sep + "JQV.INI";
    DWORD filter = 0x1E0;
    for (const auto& c : cases) {
        SCOPED_TRACE("LOGNAME=" + c.logname + (c.logfiles ? " with logfiles" : ""));
        std::string ini = "[DEBUG]\r\nLEVEL=0xFF\r\nLOG=1\r\nOUTPUT=1\r\n";
        if (!c.logname.empty()) ini += "LOGNAME=" + c.logname + "\r\n";
        ASSERT_TRUE(vtltest::WriteTextFile(settings, ini));
        // The folder stays once it is made, so the row that uses it must come after the row that
        // expects the file beside the program.
        if (c.logfiles) {
            ASSERT_TRUE(vtltest::MakeDir(m_dir.File("logfiles")));
        }
        // Rows share files: what one calls elsewhere, an earlier one may have written, as the
        // first two rows do with logs/x.log. The leftover has to go, or the check below that
        // nothing was written there would fail. remove does not mind a file that is not there.
        if (!c.elsewhere.empty()) fs::remove(fs::u8path(c.elsewhere));
        const nlohmann::json log = SetFollowingLog(&filter);
        ASSERT_TRUE(log.is_object());
        const std::string file = log["file"].get<std::string>();
        ASSERT_TRUE(vtltest::FileExists(c.written)) << "the module wrote no " << c.written << "; scancfg read " << file;
        std::error_code ec;
        // Compares which file it is and not how the path is spelled, since the program may write
        // the separators or the folder in another way. With the error code given, a file that
        // can't be found makes this false and throws nothing.
        EXPECT_TRUE(fs::equivalent(fs::u8path(file), fs::u8path(c.written), ec)) << file << " is not " << c.written;
        if (!c.elsewhere.empty()) {
            EXPECT_FALSE(vtltest::FileExists(c.elsewhere)) << c.elsewhere;
        }
        // The lines shown are the run's lines of that file.
        const nlohmann::json& lines = log["lines"];
        ASSERT_TRUE(lines.is_array() && !lines.empty()) << log.dump();
        EXPECT_TRUE(Contains(lines.back().get<std::string>(), "[ACTION]SendMsg(BroadcastMsg)")) << log.dump();
        // The line is looked for together with its line end, so a line shown with its end cut off
        // would not match. ReadAll has turned the file's "\r\n" into "\n" for this.
        EXPECT_TRUE(Contains(ReadAll(c.written), lines.back().get<std::string>() + "\n")) << c.written;
        std::printf("[case] LOGNAME=%s%s: module wrote and scancfg read %s\n", c.logname.c_str(),
                    c.logfiles ? " (logfiles)" : "", file.c_str());
    }
}

// set --follow-log when the module rotates its log during the set (the file
// is past LOGSIZE KiB before the line): the lines are the new file's, neither
// lost (the old size lies past the new file's end) nor cut (it lies inside
// the new file's first line), and the old file is whole in the backup.
TEST_F(ScancfgCli, FollowLogReadsOnAcrossARotation) {
    const std::string settings = m_dir.File("data") + vtltest::kSep + "JQV.INI";
    const std::string exeName = fs::u8path(m_program).filename().u8string();
    const std::string logFile = m_dir.File(exeName + ".log");
    // The first text is 1102 bytes long and so past the 1024 of LOGSIZE=1; a reader that went on
    // from byte 1102 in the new, shorter file would find nothing. In the second, 10 bytes lie
    // inside the new file's first line, so such a reader would show that line without its
    // beginning.
    const struct {
        const char* logsize;
        std::string before;  // the log file before the set
    } cases[] = {
        {"1", std::string(1100, 'o') + "\r\n"},  // 1 KiB: the old size lies past the new file's end
        {"0", "old line\r\n"},                    // 0: every line rotates a file that is not empty
    };
    DWORD filter = 0x1C0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("LOGSIZE=") + c.logsize);
        ASSERT_TRUE(vtltest::WriteTextFile(settings, std::string("[DEBUG]\r\nLEVEL=0xFF\r\nLOG=1\r\nOUTPUT=1\r\nLOGSIZE=") +
                                                         c.logsize + "\r\n"));
        // Puts the old log in place before the set and replaces what the case before it left. Its
        // content is known exactly, so it can be recognised in the backup.
        ASSERT_TRUE(vtltest::WriteTextFile(logFile, c.before));
        const nlohmann::json log = SetFollowingLog(&filter);
        ASSERT_TRUE(log.is_object());
        std::error_code ec;
        EXPECT_TRUE(fs::equivalent(fs::u8path(log["file"].get<std::string>()), fs::u8path(logFile), ec)) << log.dump();
        ASSERT_TRUE(log["backup"].is_string()) << "no rotation reported: " << log.dump();
        // Compared as bytes, "\r\n" included: the backup must be the old file moved away, with
        // nothing added or lost.
        EXPECT_EQ(c.before, Bytes(log["backup"].get<std::string>()));
        const std::string now = ReadAll(logFile);
        ASSERT_TRUE(Contains(now, "[ACTION]SendMsg(BroadcastMsg)")) << now;
        std::string shown;
        // The lines are joined with "\n" and compared with the whole new file. Equality leaves no
        // room for a missing or cut line, nor for one taken over from the old file.
        for (const auto& l : log["lines"]) shown += l.get<std::string>() + "\n";
        EXPECT_EQ(now, shown) << log.dump();
        std::printf("[case] LOGSIZE=%s, %zu bytes before: backup %s, %zu line(s) shown\n", c.logsize, c.before.size(),
                    log["backup"].get<std::string>().c_str(), log["lines"].size());
    }
}

}  // namespace
