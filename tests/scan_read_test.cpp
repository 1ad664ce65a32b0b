// Reading the scan settings: the CPU-limit level in the registry and GetCfg
// against the local host's store, with its defaults and failed sources.
#include <functional>

#include "scan_settings/settings_table.h"
#include "scan_test_support.h"

using namespace scantest;
using namespace scantest::keys;
using vtlhost::Call;
using vtltest::Utf8ToUtf16;
using vtltest::WString;

namespace {

const WString kCode = Utf8ToUtf16("VT100");

// Records the keys the module opens, then opens them for real.
struct OpenedKey {
    WString path;
    REGSAM access;
};
// A global, since the hook is a bare function pointer with no argument to carry a list. SetUp
// empties it for each test.
std::vector<OpenedKey> g_opened;
// The call goes on through kRealWin32Api because g_win32 holds this very function while the
// override lasts, and calling through it would recurse without end. The entry is added before the
// call, so an open that fails is recorded as well.
LONG WINAPI RecordingOpen(HKEY root, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    g_opened.push_back(OpenedKey{subKey != nullptr ? WString(subKey) : WString(), access});
    return vtl::platform::kRealWin32Api.RegOpenKeyExW(root, subKey, options, access, result);
}

class ScanReadTest : public ScanHostTest {
protected:
    // The base class must run first, because Bound needs its host. The log is cleared last:
    // creating and binding the object may leave calls in it, and the tests that compare the whole
    // log expect to see just what GetCfg does.
    void SetUp() override {
        ScanHostTest::SetUp();
        g_opened.clear();
        cfg = vtl::util::ComRef<IScanCfg>::Adopt(Bound());
        ASSERT_NE(nullptr, cfg);
        object = static_cast<CScanCfg*>(cfg.Get());
        host->Log().Clear();
    }
    void TearDown() override {
        // The object goes before its host. The base class then destroys the host and compares the
        // live object count with that taken at the start, which a reference still held here would
        // upset.
        cfg.Reset();
        ScanHostTest::TearDown();
    }

    DWORD Read(ScanCfgRecord* record) {
        DWORD cb = SCANCFG_RECORD_SIZE;
        DWORD rc = cfg->GetCfg(record, &cb);
        EXPECT_EQ(SCANCFG_RECORD_SIZE, cb);
        return rc;
    }

    // The record that an empty store yields.
    static ScanCfgRecord Defaults() {
        // Zeroing the whole record first matters because the tests compare records with memcmp,
        // which also looks at reserved bytes and any padding.
        ScanCfgRecord r;
        memset(&r, 0, sizeof(r));
        r.PackageSizeLimit = 20;
        r.CpuLimitLevel = 2;
        return r;
    }

    ScopedProductCode code{kCode};
    vtl::util::ComRef<IScanCfg> cfg;
    CScanCfg* object = nullptr;
};

// --- CPU-limit level -------------------------------------------------------------------

enum class Stored { Dword, NoKey, NoValue, FiveBytes, TwoBytes };

struct CpuReadCase {
    const char* name;
    Stored stored;
    DWORD value;
    DWORD level;
};

// A stored number up to 20 reads as level 2, 21 to 50 as level 1 and anything above as level 0.
// The comparison is unsigned, so 0xFFFFFFFF lands in level 0, not in level 2 as -1 would. A
// missing key, a missing value or a failed query gives level 2.
TEST_F(ScanReadTest, CpuLimitLevelFromTheRegistry) {
    const CpuReadCase cases[] = {
        {"0", Stored::Dword, 0, 2},
        {"20", Stored::Dword, 20, 2},
        {"21", Stored::Dword, 21, 1},
        {"50", Stored::Dword, 50, 1},
        {"51", Stored::Dword, 51, 0},
        {"100", Stored::Dword, 100, 0},
        {"0xFFFFFFFF", Stored::Dword, 0xFFFFFFFFu, 0},
        {"no key", Stored::NoKey, 0, 2},
        {"no value", Stored::NoValue, 0, 2},
        {"value of 5 bytes", Stored::FiveBytes, 0, 2},
        // Fewer than 4 bytes fill the low bytes of the preset 0xFFFFFFFF.
        {"value of 2 bytes", Stored::TwoBytes, 0, 0},
    };
    for (const CpuReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case stored. NoKey stores nothing itself and depends on this.
        vtl::platform::g_win32.RegDeleteTreeW(HKEY_LOCAL_MACHINE, Utf8ToUtf16("SOFTWARE\\vantel").c_str());
        switch (c.stored) {
            case Stored::Dword: ASSERT_TRUE(PutRegDword(CpuKey(kCode), Utf8ToUtf16("CpuLimit").c_str(), c.value)); break;
            case Stored::NoKey: break;
            case Stored::NoValue: ASSERT_TRUE(PutRegDword(CpuKey(kCode), Utf8ToUtf16("Other").c_str(), 100)); break;
            case Stored::FiveBytes:
                // Five bytes do not fit the four-byte DWORD, so the query fails. The first four
                // alone would read as 100 and give level 0, which tells a truncated read from a
                // refused one.
                ASSERT_TRUE(PutRegBytes(CpuKey(kCode), Utf8ToUtf16("CpuLimit").c_str(), REG_BINARY, {100, 0, 0, 0, 0}));
                break;
            case Stored::TwoBytes:
                // The bytes 10 and 0 replace the low half of 0xFFFFFFFF, giving 0xFFFF000A, which
                // is above 50 and so level 0. Had the preset been zero, the result would be 10 and
                // level 2.
                ASSERT_TRUE(PutRegBytes(CpuKey(kCode), Utf8ToUtf16("CpuLimit").c_str(), REG_BINARY, {10, 0}));
                break;
        }
        EXPECT_EQ(c.level, object->GetCpuLimitLevel());
        ScanCfgRecord record;
        ASSERT_EQ(SCANCFG_OK, Read(&record));
        EXPECT_EQ(c.level, record.CpuLimitLevel);
    }
}

// One object answers for four product codes in turn, so the code must be looked up at each call: a
// code kept from the first round would give VT100's level 1 again for the others.
TEST_F(ScanReadTest, CpuLimitFixturesOnBothTargets) {
    ASSERT_TRUE(vtltest::ImportRegFixture(ScanFixture("cpu_limit_odd.reg")));
    ASSERT_TRUE(vtltest::ImportRegFixture(ScanFixture("store_all.reg")));
    struct {
        const char* code;
        DWORD level;
    } cases[] = {{"VT100", 1}, {"VTLONG", 2}, {"VTNOVALUE", 2}, {"VTMISSING", 2}};
    for (const auto& c : cases) {
        ScopedProductCode product(Utf8ToUtf16(c.code));
        EXPECT_EQ(c.level, object->GetCpuLimitLevel()) << c.code;
    }
}

TEST_F(ScanReadTest, CpuLimitKeyPathAndAccess) {
    vtltest::ScopedWin32Override<decltype(&::RegOpenKeyExW)> open(vtl::platform::g_win32.RegOpenKeyExW,
                                                                   &RecordingOpen);
    // PutRegDword creates its key with RegCreateKeyExW, which is not hooked, so the single entry
    // expected below comes from the module's read.
    ASSERT_TRUE(PutRegDword(CpuKey(kCode), Utf8ToUtf16("CpuLimit").c_str(), 50));
    EXPECT_EQ(1u, object->GetCpuLimitLevel());
    ASSERT_EQ(1u, g_opened.size());
    EXPECT_EQ(Utf8ToUtf16("SOFTWARE\\vantel\\VT100\\NQT\\cfg\\PqsService\\ResourceCtrl"), g_opened[0].path);
    EXPECT_EQ(static_cast<REGSAM>(KEY_QUERY_VALUE), g_opened[0].access);

    g_opened.clear();
    object->SetCpuLimitLevel(0);
    ASSERT_EQ(1u, g_opened.size());
    EXPECT_EQ(static_cast<REGSAM>(KEY_WRITE), g_opened[0].access);
}

// One composition of the key for the module and scancfg: the path holds 259
// units, so a code of 211 fills it exactly and one more names no key, nor
// does an empty code. Where there is no key the module opens none.
TEST_F(ScanReadTest, CpuLimitKeyPathForEachProductCode) {
    namespace st = vtl::scan_settings;
    vtltest::ScopedWin32Override<decltype(&::RegOpenKeyExW)> open(vtl::platform::g_win32.RegOpenKeyExW,
                                                                   &RecordingOpen);
    // The fixed parts of the path take 16 units before the code and 32 after it, 48 together: 211
    // + 48 = 259 fits, 212 + 48 = 260 does not. The code with % signs would come out changed if it
    // were used as a format string.
    const struct {
        const char* what;
        WString code;
        bool hasKey;
    } cases[] = {
        {"normal", Utf8ToUtf16("VT100"), true},
        {"a % in the code is copied", Utf8ToUtf16("V%sT%"), true},
        {"at the limit", WString(211, WTXT('A')), true},
        {"one past", WString(212, WTXT('A')), false},
        {"far past", WString(259, WTXT('A')), false},
        {"empty", WString(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WCHAR path[st::kCpuLimitKeyCch];
        // A mark that is neither empty nor the start of a real path, so the comparison below
        // proves that a refused code leaves an empty string, not an untouched buffer.
        path[0] = WTXT('x');
        EXPECT_EQ(c.hasKey, st::CpuLimitKeyPath(c.code.c_str(), path));
        EXPECT_EQ(c.hasKey ? CpuKey(c.code) : WString(), WString(path));

        ScopedProductCode product(c.code);
        g_opened.clear();
        EXPECT_EQ(2u, object->GetCpuLimitLevel());
        object->SetCpuLimitLevel(1);
        ASSERT_EQ(c.hasKey ? 2u : 0u, g_opened.size()) << "a cut or empty code would name another key";
        for (const auto& o : g_opened) EXPECT_EQ(CpuKey(c.code), o.path);
    }
    EXPECT_EQ(259u, CpuKey(WString(211, WTXT('A'))).size());
}

TEST_F(ScanReadTest, CpuLimitWritingMapsLevelsAndNeverCreatesTheKey) {
    // Creates the key, which the module does not do itself, with a number that no level maps to,
    // so a write that did nothing would show at the first case.
    ASSERT_TRUE(PutRegDword(CpuKey(kCode), Utf8ToUtf16("CpuLimit").c_str(), 0xAAAA));
    const struct {
        DWORD level;
        DWORD stored;
    } cases[] = {{0, 100}, {1, 50}, {2, 20}, {7, 20}, {0xFFFFFFFFu, 20}};
    for (const auto& c : cases) {
        object->SetCpuLimitLevel(c.level);
        DWORD v = 0;
        ASSERT_TRUE(GetRegDword(CpuKey(kCode), Utf8ToUtf16("CpuLimit").c_str(), &v)) << c.level;
        EXPECT_EQ(c.stored, v) << c.level;
        // Levels above 2 are stored as 20 and so come back as 2; the round trip holds for 0 to 2
        // alone.
        if (c.level <= 2) {
            EXPECT_EQ(c.level, object->GetCpuLimitLevel()) << "round trip";
        }
    }

    ScopedProductCode other(Utf8ToUtf16("VTNEW"));
    object->SetCpuLimitLevel(0);
    EXPECT_FALSE(RegKeyExists(CpuKey(Utf8ToUtf16("VTNEW"))));
    EXPECT_FALSE(RegKeyExists(Utf8ToUtf16("SOFTWARE\\vantel\\VTNEW")));
}

TEST_F(ScanReadTest, CpuLimitOnAnUnboundObjectTouchesNoRegistry) {
    IScanCfg* plain = CreatePlain();
    ASSERT_NE(nullptr, plain);
    // With 100 stored, a real read would give level 0 and a real write of level 1 would leave 50,
    // so the 2 and the 100 checked below show that neither happened.
    ASSERT_TRUE(PutRegDword(CpuKey(kCode), Utf8ToUtf16("CpuLimit").c_str(), 100));
    vtltest::ScopedWin32Override<decltype(&::RegOpenKeyExW)> open(vtl::platform::g_win32.RegOpenKeyExW,
                                                                   &RecordingOpen);
    CScanCfg* unbound = static_cast<CScanCfg*>(plain);
    EXPECT_EQ(2u, unbound->GetCpuLimitLevel());
    unbound->SetCpuLimitLevel(1);
    // Checked before GetRegDword is called, because that helper opens the key through the same
    // hook and would add an entry of its own.
    EXPECT_TRUE(g_opened.empty());
    plain->Release();
    DWORD v = 0;
    ASSERT_TRUE(GetRegDword(CpuKey(kCode), Utf8ToUtf16("CpuLimit").c_str(), &v));
    EXPECT_EQ(100u, v);
}

// --- GetCfg ---------------------------------------------------------------------------------

TEST_F(ScanReadTest, ReadsEverySourceInOrderIntoTheRecord) {
    ASSERT_TRUE(vtltest::ImportRegFixture(ScanFixture("store_all.reg")));
    ScanCfgRecord record;
    // Fills the record with a pattern so that a byte GetCfg failed to set would make the memcmp
    // fail.
    memset(&record, 0xCC, sizeof(record));
    ASSERT_EQ(SCANCFG_OK, Read(&record));

    ScanCfgRecord expect;
    memset(&expect, 0, sizeof(expect));
    expect.CpuLimitLevel = 1;
    expect.AutoTreatInfected = 3;
    expect.FileTypeFilter = 0x800001FFu;
    expect.Options = SCF_ONLY_SCAN_POP_MALWARE | SCF_USE_AI | SCF_PACKAGE_SIZE_LIMIT | SCF_ALERT_SOUND;
    expect.PackageSizeLimit = 35;
    const BYTE block[] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5};
    memcpy(expect.Block25, block, sizeof(block));
    expect.Locks = SCL_ONLY_SCAN_POP_MALWARE | SCL_FILE_TYPE_FILTER | SCL_AUTO_TREAT_INFECTED;
    EXPECT_EQ(0, memcmp(&expect, &record, sizeof(record)));
    EXPECT_EQ(expect.Options, record.Options);
    EXPECT_EQ(expect.Locks, record.Locks);

    EXPECT_EQ((Names{"ISettingsStore::GetDword", "ISettingsStore::GetDword", "ISettingsStore::GetDword",
                     "ISettingsStore::GetDword", "ISettingsStore::GetDword", "ISettingsStore::GetDword",
                     "IBlockStore::ReadBlock", "ISettingsStore::GetDword", "ISettingsStore::GetDword",
                     "ISettingsStore::GetDword"}),
              host->Log().Names());
    std::vector<Call> reads = host->Log().Named("ISettingsStore::GetDword");
    const char* keys[] = {"TaskRoutine\\FileTypeFilter",          "TaskRoutine\\PackageSizeLimit",
                          "TaskRoutine\\OnlyScanPopMalware",      "TaskRoutine\\UseAI",
                          "TaskRoutine\\AutoTreatInfected",       "TaskRoutine\\AlertSound",
                          "TaskRoutine\\OnlyScanPopMalware\\lock", "TaskRoutine\\FileTypeFilter\\lock",
                          "TaskRoutine\\AutoTreatInfected\\lock"};
    ASSERT_EQ(9u, reads.size());
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(keys[i], reads[i].key);
        EXPECT_EQ("PqsService", reads[i].service);
        EXPECT_EQ((std::vector<DWORD>{0, 0}), reads[i].zeros);
    }
    // PackageSizeLimit is read straight into the caller's record.
    EXPECT_EQ(static_cast<const void*>(&record.PackageSizeLimit), reads[1].other);
    EXPECT_EQ(25u, host->Log().Named("IBlockStore::ReadBlock")[0].value);
}

TEST_F(ScanReadTest, EmptyStoreGivesTheDefaults) {
    ScanCfgRecord record;
    memset(&record, 0xCC, sizeof(record));
    ASSERT_EQ(SCANCFG_OK, Read(&record));
    ScanCfgRecord expect = Defaults();
    EXPECT_EQ(0, memcmp(&expect, &record, sizeof(record)));
    EXPECT_EQ(20u, record.PackageSizeLimit);
    EXPECT_EQ(0u, record.Options);
}

// Each case puts one value in an otherwise empty store and edits a default record to match, so a
// value that strays into another field shows.
struct SingleCase {
    const char* name;
    const WCHAR* key;
    DWORD stored;
    std::function<void(ScanCfgRecord&)> expect;  // applied to the defaults
};

// The switches count any nonzero number as on: 5, 2 and 0x100 each set their bit, and 0x100 would
// be lost if just the low byte were looked at. A stored PackageSizeLimit of 0 leaves the flag
// clear and the field at its default 20.
TEST_F(ScanReadTest, EachStoredValueReachesOnlyItsField) {
    const SingleCase cases[] = {
        {"FileTypeFilter all 32 bits", kFileTypeFilter, 0xF0000008u, [](ScanCfgRecord& r) { r.FileTypeFilter = 0xF0000008u; }},
        {"FileTypeFilter 0", kFileTypeFilter, 0, [](ScanCfgRecord&) {}},
        {"PackageSizeLimit 0", kPackageSizeLimit, 0, [](ScanCfgRecord&) {}},
        {"PackageSizeLimit 35", kPackageSizeLimit, 35,
         [](ScanCfgRecord& r) {
             r.PackageSizeLimit = 35;
             r.Options = SCF_PACKAGE_SIZE_LIMIT;
         }},
        {"OnlyScanPopMalware 5", kOnlyScanPopMalware, 5, [](ScanCfgRecord& r) { r.Options = SCF_ONLY_SCAN_POP_MALWARE; }},
        {"UseAI 0", kUseAI, 0, [](ScanCfgRecord&) {}},
        {"UseAI 0x100", kUseAI, 0x100, [](ScanCfgRecord& r) { r.Options = SCF_USE_AI; }},
        {"AutoTreatInfected", kAutoTreatInfected, 0xFFFFFFFFu, [](ScanCfgRecord& r) { r.AutoTreatInfected = 0xFFFFFFFFu; }},
        {"AlertSound", kAlertSound, 2, [](ScanCfgRecord& r) { r.Options = SCF_ALERT_SOUND; }},
        {"pop malware lock", kOnlyScanPopMalwareLock, 1, [](ScanCfgRecord& r) { r.Locks = SCL_ONLY_SCAN_POP_MALWARE; }},
        {"file type lock", kFileTypeFilterLock, 9, [](ScanCfgRecord& r) { r.Locks = SCL_FILE_TYPE_FILTER; }},
        {"auto treat lock", kAutoTreatInfectedLock, 1, [](ScanCfgRecord& r) { r.Locks = SCL_AUTO_TREAT_INFECTED; }},
    };
    for (const SingleCase& c : cases) {
        SCOPED_TRACE(c.name);
        host->EraseStore();
        ASSERT_TRUE(host->PutDword(kService, c.key, c.stored));
        ScanCfgRecord record;
        memset(&record, 0xCC, sizeof(record));
        ASSERT_EQ(SCANCFG_OK, Read(&record));
        ScanCfgRecord expect = Defaults();
        c.expect(expect);
        EXPECT_EQ(0, memcmp(&expect, &record, sizeof(record)))
            << "options " << record.Options << " locks " << record.Locks << " filter " << record.FileTypeFilter;
    }
}

TEST_F(ScanReadTest, FailedReadsLeaveTheirDefaults) {
    // The fixture stores other values for the four sources failed below, such as 35 for
    // PackageSizeLimit and 3 for AutoTreatInfected, so a default in the record can come from the
    // failure alone.
    ASSERT_TRUE(vtltest::ImportRegFixture(ScanFixture("store_all.reg")));
    host->FailGetDword(kPackageSizeLimit, E_FAIL);
    host->FailGetDword(kFileTypeFilterLock, E_FAIL);
    host->FailGetDword(kAutoTreatInfected, E_FAIL);
    host->FailReadBlock(E_FAIL);
    ScanCfgRecord record;
    memset(&record, 0xCC, sizeof(record));
    ASSERT_EQ(SCANCFG_OK, Read(&record));
    EXPECT_EQ(20u, record.PackageSizeLimit);
    EXPECT_EQ(0u, record.Options & SCF_PACKAGE_SIZE_LIMIT);
    EXPECT_EQ(0u, record.AutoTreatInfected);
    EXPECT_EQ(0u, record.Locks & SCL_FILE_TYPE_FILTER) << "a failed lock read counts as unlocked";
    EXPECT_EQ(SCL_ONLY_SCAN_POP_MALWARE | SCL_AUTO_TREAT_INFECTED, record.Locks);
    std::vector<BYTE> zero(SCANCFG_BLOCK25_SIZE, 0);
    EXPECT_EQ(0, memcmp(zero.data(), record.Block25, zero.size())) << "a failed block read leaves it zero";
    EXPECT_EQ(0x800001FFu, record.FileTypeFilter) << "the other reads still happen";
}

TEST_F(ScanReadTest, LengthAndNullRecordAnswersReadNoSource) {
    ScanCfgRecord record;
    memset(&record, 0xCC, sizeof(record));
    // One byte short, one byte over and the extremes are all refused, so the length must match
    // exactly. The refusal still writes the needed size to cb.
    for (DWORD length : {0u, SCANCFG_RECORD_SIZE - 1, SCANCFG_RECORD_SIZE + 1, 0xFFFFFFFFu}) {
        DWORD cb = length;
        EXPECT_EQ(SCANCFG_BAD_LENGTH, cfg->GetCfg(&record, &cb)) << length;
        EXPECT_EQ(SCANCFG_RECORD_SIZE, cb);
    }
    DWORD cb = SCANCFG_RECORD_SIZE;
    EXPECT_EQ(SCANCFG_NULL_RECORD, cfg->GetCfg(nullptr, &cb));
    EXPECT_EQ(SCANCFG_RECORD_SIZE, cb);
    // The low byte of the 0xCC fill is still there, so none of the refused calls wrote the field.
    EXPECT_EQ(0xCC, record.CpuLimitLevel & 0xFF);
    EXPECT_EQ(0u, host->Log().Size());
}

}  // namespace
