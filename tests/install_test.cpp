// The product code from NetConfig.ini beside the executable, and the data
// path from the registry: fixtures shared by both targets.
#include <gtest/gtest.h>

#include "install/install.h"
#include "log_test_env.h"
#include "reg_fixture.h"
#include "util/handle.h"

using namespace vtltest;
using vtl::install::GetDataPath;
using vtl::install::GetProductCode;
using vtl::platform::g_win32;

namespace {

std::string Fixture(const std::string& name) {
    return std::string(VTL_FIXTURES_DIR) + "/install/" + name;
}

// Returns an empty text on success and the reason otherwise, so ASSERT_EQ with "" prints what went
// wrong.
std::string CopyFixture(const std::string& name, const std::string& to) {
    std::string bytes;
    if (!ReadTextFile(Fixture(name), &bytes)) return "cannot read " + name;
    if (!WriteTextFile(to, bytes)) return "cannot write " + to;
    return "";
}

// The "executable" in a folder of its own, steered through the platform table.
class Install : public testing::Test {
protected:
    // The replaced function is restored when m_module is destroyed. The folder is declared before
    // it and so already exists when the body sets the path of the executable.
    Install() : m_module(g_win32.GetModuleFileNameW, &logenv::FakeModuleFileName) {
        SetExe(dir.WinFile("host.exe"));
    }
    void SetUp() override { ASSERT_TRUE(ImportRegFixture(Fixture("datapaths.reg"))); }
    static void SetExe(const WString& path) {
        // The path is shared through logenv, so it is changed under the lock that belongs to it.
        std::lock_guard<std::mutex> lock(logenv::g_mutex);
        logenv::g_exePath = path;
    }
    static std::string ProductCode() {
        WCHAR code[MAX_PATH];
        // Zeroed first, so an empty result means the same whether the function wrote an empty text
        // or nothing.
        memset(code, 0, sizeof(code));
        GetProductCode(code);
        EXPECT_EQ(0, code[MAX_PATH - 1]);
        return Utf16ToUtf8(code);
    }
    static std::string DataPath(const char* code) {
        WCHAR path[MAX_PATH];
        memset(path, 0, sizeof(path));
        WString c = Utf8ToUtf16(code);
        GetDataPath(c.c_str(), path);
        // The last of the 260 units must stay 0: even the longest path has to end inside the
        // buffer.
        EXPECT_EQ(0, path[MAX_PATH - 1]);
        return Utf16ToUtf8(path);
    }

    ScopedRegistry registry;
    TempDir dir;
    ScopedWin32Override<decltype(&::GetModuleFileNameW)> m_module;
};

TEST_F(Install, ProductCodeIsTheIniValueBeforeItsFirstDot) {
    struct Case {
        const char* fixture;
        const char* expected;
    } cases[] = {{"several_dots.ini", "PRODA"}, {"leading_dot.ini", ""}, {"no_dot.ini", "PRODB"}};
    for (const Case& c : cases) {
        // A folder for each case, so the NetConfig.ini of one can't be read by the next.
        TempDir d;
        SetExe(d.WinFile("host.exe"));
        ASSERT_EQ("", CopyFixture(c.fixture, d.File("NetConfig.ini")));
        EXPECT_EQ(c.expected, ProductCode()) << c.fixture;
    }
    SetExe(dir.WinFile("host.exe"));  // no installation file there
    EXPECT_EQ("", ProductCode());
}

TEST_F(Install, AFolderTooLongForTheFileNameReadsTheCutName) {
    // The folder takes 250 units: "\NetConfig.ini" is cut to "\NetConfi".
    WString base = dir.WinPath();
    // Base, separator and sub make 250 units: a base of 40 gives 209 letters. The 9 units of
    // "\NetConfi" then bring the name to 259, and the terminator fills the buffer of 260. The base
    // must be shorter than 250 units, or the subtraction wraps round.
    std::string sub(250 - base.size() - 1, 'f');
    ASSERT_TRUE(MakeDir(dir.File(sub)));
    SetExe(dir.WinFile(sub + "\\host.exe"));
    EXPECT_EQ("", ProductCode());  // neither name exists
    ASSERT_EQ("", CopyFixture("no_dot.ini", dir.File(sub) + kSep + "NetConfig.ini"));
    EXPECT_EQ("", ProductCode());  // the whole name is not the one read
    ASSERT_EQ("", CopyFixture("several_dots.ini", dir.File(sub) + kSep + "NetConfi"));
    EXPECT_EQ("PRODA", ProductCode());
}

TEST_F(Install, DataPathEndsInOneSeparatorAndAlwaysFits) {
    // Three units for the drive and 256 letters make 259, the longest text that fits 260 units
    // with its terminator. A separator would need one more, so the path is returned without it.
    const std::string v259 = "C:\\" + std::string(256, 'L');
    struct Case {
        const char* code;
        std::string expected;
    } cases[] = {
        {"PRODA", "C:\\Data\\A\\"},
        {"proda", "C:\\Data\\A\\"},        // key names compare without case
        {"PRODB", "C:\\Data\\B\\\\"},      // a value ending in "\" gets another
        {"PROD259", v259},                 // no room left for the separator
        {"PROD260", ""},                   // too long to name a folder: empty
        {"PRODDWORD", ""},                 // not text
        {"PRODEMPTY", ""},                 // empty value: no separator
        {"PRODNOVALUE", ""},               // no "datapath"
        {"MISSING", ""},                   // no key
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, DataPath(c.code)) << c.code;

    // Text stored without its terminator: short, and filling all 520 bytes.
    vtl::util::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software\\Vantel\\PRODRAW"), 0,
                                                     nullptr, 0, KEY_READ | KEY_WRITE, nullptr, key.Receive(),
                                                     nullptr));
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegSetValueExW(key.Get(), WTXT("datapath"), 0, REG_SZ,
                                                    reinterpret_cast<const BYTE*>(WTXT("ab")), 4));
    // Four bytes are two units with no terminator, so the end of the text has to come from the
    // stored size or a zeroed buffer, and the separator goes after the "b".
    EXPECT_EQ("ab\\", DataPath("PRODRAW"));
    WString full(MAX_PATH, 'F');
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegSetValueExW(key.Get(), WTXT("datapath"), 0, REG_SZ,
                                                    reinterpret_cast<const BYTE*>(full.c_str()), 520));
    // 520 bytes are all 260 units, which leaves no room for a terminator. The value counts as too
    // long and gives an empty path, not one cut short.
    EXPECT_EQ("", DataPath("PRODRAW"));
}

// What GetModuleFileNameW does in a case: the units it writes, without a
// terminator of its own, and what it returns; what it was offered.
WString g_exeWrites;
DWORD g_exeReturns = 0;
DWORD g_exeOffered = 0;
bool g_exeZeroFilled = false;
DWORD WINAPI ScriptedModuleFileName(HMODULE module, LPWSTR out, DWORD size) {
    EXPECT_EQ(nullptr, module);
    g_exeOffered = size;
    g_exeZeroFilled = true;
    // Looks at the buffer before writing to it, so it sees the state in which the caller handed it
    // over.
    for (DWORD i = 0; i < size; ++i) g_exeZeroFilled = g_exeZeroFilled && out[i] == 0;
    // Writes no terminator and stops at the offered size, so any end of text found afterwards is
    // the work of the caller.
    for (size_t i = 0; i < g_exeWrites.size() && i < size; ++i) out[i] = g_exeWrites[i];
    return g_exeReturns;
}

// In the second case the eight units "D:\app\h" fill the buffer and the last gives way to the
// terminator, leaving seven. In the third the return value 0 means failure, so the text already
// written must be dropped.
TEST(HostExecutablePath, OffersTheWholeZeroFilledBufferAndAlwaysEndsTheText) {
    struct Case {
        const char* name;
        const char* writes;
        DWORD returns;
        const char* expect;
    } cases[] = {
        {"fits", "D:\\host", 7, "D:\\host"},
        {"cut at the capacity, no terminator", "D:\\app\\host.exe", 8, "D:\\app\\"},
        {"fails after writing", "D:\\junk", 0, ""},
    };
    ScopedWin32Override<decltype(&::GetModuleFileNameW)> exe(g_win32.GetModuleFileNameW, &ScriptedModuleFileName);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_exeWrites = Utf8ToUtf16(c.writes);
        g_exeReturns = c.returns;
        WCHAR path[8];
        // A non-zero pattern, so the zeros the replacement finds must come from
        // GetHostExecutablePath.
        for (WCHAR& u : path) u = 0xCCCC;
        EXPECT_EQ(c.returns, vtl::install::GetHostExecutablePath(path, 8));
        EXPECT_EQ(8u, g_exeOffered);
        EXPECT_TRUE(g_exeZeroFilled);
        EXPECT_EQ(0, path[7]);
        EXPECT_EQ(c.expect, Utf16ToUtf8(path));
    }
}

std::vector<WString> g_opened;
LONG WINAPI RecordingOpen(HKEY root, LPCWSTR sub, DWORD options, REGSAM sam, PHKEY out) {
    g_opened.push_back(sub ? WString(sub) : WString());
    EXPECT_EQ(HKEY_LOCAL_MACHINE, root);
    EXPECT_EQ(0u, options);
    EXPECT_EQ(REGSAM(KEY_READ), sam);
    // Goes to the real table and not through g_win32, whose entry is this very function during the
    // test: that would call itself without end.
    return vtl::platform::kRealWin32Api.RegOpenKeyExW(root, sub, options, sam, out);
}

TEST_F(Install, KeyNamesAndUntouchedBuffers) {
    ScopedWin32Override<decltype(&::RegOpenKeyExW)> open(g_win32.RegOpenKeyExW, &RecordingOpen);
    g_opened.clear();
    // An empty code still opens a key, the parent name with its separator at the end.
    DataPath("");
    DataPath("PRODA");
    ASSERT_EQ(2u, g_opened.size());
    EXPECT_EQ("Software\\Vantel\\", Utf16ToUtf8(g_opened[0]));  // opened as it stands
    EXPECT_EQ("Software\\Vantel\\PRODA", Utf16ToUtf8(g_opened[1]));

    // A key that can't be opened leaves the buffer as passed; null pointers do nothing.
    WCHAR marked[MAX_PATH];
    for (WCHAR& u : marked) u = 0x2A2A;
    // The marks have no terminator of their own, so the last unit is set to keep the buffer a
    // valid text. The loop below leaves it out for that reason.
    marked[MAX_PATH - 1] = 0;
    GetDataPath(WTXT("MISSING"), marked);
    for (size_t i = 0; i + 1 < MAX_PATH; ++i) ASSERT_EQ(0x2A2A, marked[i]);
    GetDataPath(nullptr, marked);
    GetDataPath(WTXT("PRODA"), nullptr);
    GetProductCode(nullptr);
    // Two opens from before and one for "MISSING". The calls with a null code or a null buffer
    // came back before they reached the registry.
    EXPECT_EQ(2u + 1u, g_opened.size());
}

TEST_F(Install, EveryCallReadsAfresh) {
    ASSERT_EQ("", CopyFixture("several_dots.ini", dir.File("NetConfig.ini")));
    EXPECT_EQ("PRODA", ProductCode());
    EXPECT_EQ("PRODA", ProductCode());
    WString ini = dir.WinFile("NetConfig.ini");
    // The file changes between two calls in the same process, so the new code shows that nothing
    // was kept from the calls above. Of "PRODB.9" the part before the dot counts.
    g_win32.WritePrivateProfileStringW(WTXT("SETTING"), WTXT("INI"), WTXT("PRODB.9"), ini.c_str());
    EXPECT_EQ("PRODB", ProductCode());

    EXPECT_EQ("C:\\Data\\A\\", DataPath("PRODA"));
    vtl::util::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, WTXT("Software\\Vantel\\PRODA"), 0,
                                                   KEY_READ | KEY_SET_VALUE, key.Receive()));
    // An array and not a pointer, so that sizeof gives the bytes of the text with its terminator:
    // 7 units, 14 bytes.
    const WCHAR value[] = WTXT("D:\\New");
    ASSERT_EQ(ERROR_SUCCESS, g_win32.RegSetValueExW(key.Get(), WTXT("datapath"), 0, REG_SZ,
                                                    reinterpret_cast<const BYTE*>(value), sizeof(value)));
    // The test's own handle is closed before the value is read again, so the next call works with
    // a key it opens itself.
    key.Reset();
    EXPECT_EQ("D:\\New\\", DataPath("PRODA"));
}

}  // namespace
