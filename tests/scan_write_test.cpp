// Writing the scan settings and the change notification, against the local
// host's record of calls (the CPU-limit registry write joins that record).
#include <functional>

#include "log/log_internal.h"
#include "scan_test_support.h"
#include "util/utf.h"

using namespace scantest;
using namespace scantest::keys;
using vtlhost::Call;
using vtltest::Utf8ToUtf16;
using vtltest::WString;

namespace {

const WString kCode = Utf8ToUtf16("VT100");
// Follows the log of the current host and must be null whenever that host is being destroyed or
// replaced, since a write hooked in between would go to a dead log. Null switches the recording
// off.
vtlhost::CallLog* g_log = nullptr;

// The CPU-limit write, recorded in the host's call log so that its place
// among the other effects shows.
LONG WINAPI RecordingSetValue(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD cb) {
    // Other value names pass unrecorded. The tests' own seeding of CpuLimit goes through here too
    // and is logged as cpu=20, which is why the log is cleared before each SetCfg whose calls are
    // examined.
    if (g_log != nullptr && name != nullptr && vtl::util::Utf16ToUtf8(name) == "CpuLimit") {
        Call call;
        call.name = "RegSetValueExW";
        call.key = "CpuLimit";
        if (cb == 4 && data != nullptr) memcpy(&call.value, data, 4);
        call.extra = type;
        g_log->Add(call);
    }
    return vtl::platform::kRealWin32Api.RegSetValueExW(key, name, reserved, type, data, cb);
}

// The effects in the log, compactly: "get <key>", "set <key>=<value>",
// "cpu=<value>", "block", "sender", "send <number>".
Names Effects(const vtlhost::CallLog& log) {
    // Calls with other names, such as object creation and reference counting, are dropped, so the
    // expected lists hold just reads, writes and messages.
    Names out;
    for (const Call& c : log.Calls()) {
        // rfind with position 0 tests for the prefix, whose 12 characters are then cut:
        // "TaskRoutine\UseAI" becomes "UseAI". Other keys, such as CpuLimit, stay whole.
        std::string key = c.key.rfind("TaskRoutine\\", 0) == 0 ? c.key.substr(12) : c.key;
        if (c.name == "ISettingsStore::GetDword") out.push_back("get " + key);
        else if (c.name == "ISettingsStore::SetDword") out.push_back("set " + key + "=" + std::to_string(c.value));
        else if (c.name == "RegSetValueExW") out.push_back("cpu=" + std::to_string(c.value));
        else if (c.name == "IBlockStore::WriteBlock") out.push_back("block");
        else if (c.name == "IMsgComponent::GetSender") out.push_back("sender");
        else if (c.name == "IMsgSender::SendMsg") out.push_back("send " + std::to_string(c.value));
    }
    return out;
}

// The locks are read in the order of their groups, 1 to 3. This list fits a SetCfg in which groups
// 1 and 2 write nothing; a write by either falls between two of these reads, so such cases spell
// the sequence out.
const Names kLockReads = {"get FileTypeFilter\\lock", "get OnlyScanPopMalware\\lock", "get AutoTreatInfected\\lock"};

Names Join(std::initializer_list<Names> parts) {
    Names out;
    for (const Names& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Exposes the notification operations; its own operations are not used.
class NotifyProbe : public IVtlCfg {
public:
    explicit NotifyProbe(IUnknown* table) { EXPECT_EQ(S_OK, m_pTable.QueryFrom(table, IID_IObjectTable)); }
    using IVtlCfg::BroadcastChange;
    using IVtlCfg::SendMsg802;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Constant counts, because the probe lives on the stack and ends with its scope, not through
    // Release.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    DWORD STDMETHODCALLTYPE GetCfg(ScanCfgRecord*, DWORD*) override { return SCANCFG_NOT_BOUND; }
    DWORD STDMETHODCALLTYPE SetCfg(const ScanCfgRecord*, DWORD) override { return SCANCFG_NOT_BOUND; }
};

// The store holds the three locks, unlocked (a lock that can't be read keeps its group out).
void SeedUnlocked(vtlhost::LocalHost& h) {
    for (const WCHAR* lock : {kFileTypeFilterLock, kOnlyScanPopMalwareLock, kAutoTreatInfectedLock})
        ASSERT_TRUE(h.PutDword(kService, lock, 0));
}

// The log, the store and the object belong together here: FreshObject replaces or resets all of
// them, so that a table-driven test can start each case from the same state.
class ScanWriteTest : public ScanHostTest {
protected:
    void SetUp() override {
        ScanHostTest::SetUp();
        FreshObject();
        host->Log().Clear();
    }
    // A fresh object on a fresh local host: the store erased and seeded with
    // the locks open, the CPU limit at 20, then prepare's steering of the host.
    void FreshObject(const std::function<void(vtlhost::LocalHost&)>& prepare = nullptr) {
        // The order matters: the object is released while its host still exists, and g_log is
        // cleared before the host and its log go.
        cfg.Reset();
        g_log = nullptr;
        host.reset(new vtlhost::LocalHost());
        g_log = &host->Log();
        // A new host does not imply an empty store, because the store's values live in the
        // registry, which lasts for the whole test.
        host->EraseStore();
        SeedUnlocked(*host);
        ASSERT_TRUE(PutRegDword(CpuKey(kCode), Utf8ToUtf16("CpuLimit").c_str(), 20));
        // Runs before the object is made, so that failures it sets up are in force already while
        // the object is bound.
        if (prepare) prepare(*host);
        cfg = vtl::util::ComRef<IScanCfg>::Adopt(Bound());
        ASSERT_NE(nullptr, cfg);
    }
    void TearDown() override {
        cfg.Reset();
        g_log = nullptr;
        ScanHostTest::TearDown();
    }
    // Besides returning the record, GetCfg loads the object's cache, against which the next SetCfg
    // compares.
    ScanCfgRecord ReadRecord() {
        ScanCfgRecord r;
        DWORD cb = SCANCFG_RECORD_SIZE;
        EXPECT_EQ(SCANCFG_OK, cfg->GetCfg(&r, &cb));
        return r;
    }

    ScopedProductCode code{kCode};
    vtltest::ScopedWin32Override<decltype(&::RegSetValueExW)> setValue{vtl::platform::g_win32.RegSetValueExW,
                                                                       &RecordingSetValue};
    vtl::util::ComRef<IScanCfg> cfg;
};

struct WriteCase {
    const char* name;
    std::function<void(vtlhost::LocalHost&)> before;  // the store before GetCfg
    std::function<void(ScanCfgRecord&)> edit;
    Names expect;
    bool readFirst = true;
};

// SetCfg compares the new record with the cached one. No difference means no calls at all. Any
// difference, even in reserved bytes, leads to the three lock reads, the block write and the
// notification, while a setting is written only if it changed and its group is open.
TEST_F(ScanWriteTest, WhatEachChangeWrites) {
    const Names kNotify = {"block", "sender", "send 802", "send 200"};
    auto lockOf = [](const WCHAR* key) {
        return [key](vtlhost::LocalHost& h) { ASSERT_TRUE(h.PutDword(kService, key, 1)); };
    };
    // For FileTypeFilter a change in bit 0x8 or 0x200 alone writes no value, but once another bit
    // differs the whole number goes out, these bits included: 0x80000209 is stored as 2147484169.
    // The size limit is stored as 0 while its flag is clear, so 30 without the flag writes 0.
    const WriteCase cases[] = {
        {"unchanged", nullptr, [](ScanCfgRecord&) {}, {}},
        {"Options bit 0x4 only", nullptr, [](ScanCfgRecord& r) { r.Options |= 0x4; }, Join({kLockReads, kNotify})},
        {"Options bit 0x20 only", nullptr, [](ScanCfgRecord& r) { r.Options |= 0x20; }, Join({kLockReads, kNotify})},
        {"Reserved only", nullptr, [](ScanCfgRecord& r) { r.Reserved[129] = 1; }, Join({kLockReads, kNotify})},
        {"Locks only", nullptr, [](ScanCfgRecord& r) { r.Locks = 7; }, Join({kLockReads, kNotify})},
        {"Block25 only", nullptr, [](ScanCfgRecord& r) { r.Block25[0] = 9; }, Join({kLockReads, kNotify})},
        {"FileTypeFilter bit 0x8 only", nullptr, [](ScanCfgRecord& r) { r.FileTypeFilter ^= 0x8; },
         Join({kLockReads, kNotify})},
        {"FileTypeFilter bit 0x200 only", nullptr, [](ScanCfgRecord& r) { r.FileTypeFilter ^= 0x200; },
         Join({kLockReads, kNotify})},
        {"FileTypeFilter bits 0x1 and 0x8", nullptr, [](ScanCfgRecord& r) { r.FileTypeFilter = 0x80000209u; },
         Join({{"get FileTypeFilter\\lock", "set FileTypeFilter=2147484169", "get OnlyScanPopMalware\\lock",
                "get AutoTreatInfected\\lock"},
               kNotify})},
        {"size limit changed while its flag stays clear", nullptr, [](ScanCfgRecord& r) { r.PackageSizeLimit = 30; },
         Join({{"get FileTypeFilter\\lock", "get OnlyScanPopMalware\\lock", "set PackageSizeLimit=0",
                "get AutoTreatInfected\\lock"},
               kNotify})},
        {"size limit flag newly set", nullptr,
         [](ScanCfgRecord& r) {
             r.PackageSizeLimit = 30;
             r.Options |= SCF_PACKAGE_SIZE_LIMIT;
         },
         Join({{"get FileTypeFilter\\lock", "get OnlyScanPopMalware\\lock", "set PackageSizeLimit=30",
                "get AutoTreatInfected\\lock"},
               kNotify})},
        {"size limit flag cleared",
         [](vtlhost::LocalHost& h) { ASSERT_TRUE(h.PutDword(kService, kPackageSizeLimit, 35)); },
         [](ScanCfgRecord& r) { r.Options &= ~SCF_PACKAGE_SIZE_LIMIT; },
         Join({{"get FileTypeFilter\\lock", "get OnlyScanPopMalware\\lock", "set PackageSizeLimit=0",
                "get AutoTreatInfected\\lock"},
               kNotify})},
        {"group 2 locked, group 3 still writes", lockOf(kOnlyScanPopMalwareLock),
         [](ScanCfgRecord& r) {
             // Both the CPU level and UseAI belong to group 2, so its lock holds them back, while
             // AutoTreatInfected in group 3 is written.
             r.CpuLimitLevel = 0;
             r.Options |= SCF_USE_AI;
             r.AutoTreatInfected = 4;
         },
         Join({kLockReads, {"set AutoTreatInfected=4"}, kNotify})},
        {"group 1 locked", lockOf(kFileTypeFilterLock), [](ScanCfgRecord& r) { r.FileTypeFilter = 1; },
         Join({kLockReads, kNotify})},
        {"group 3 locked", lockOf(kAutoTreatInfectedLock),
         [](ScanCfgRecord& r) {
             r.Options |= SCF_ALERT_SOUND;
             r.CpuLimitLevel = 1;
         },
         Join({{"get FileTypeFilter\\lock", "get OnlyScanPopMalware\\lock", "cpu=50", "get AutoTreatInfected\\lock"},
               kNotify})},
        {"failed lock read skips its group",
         [](vtlhost::LocalHost& h) { h.FailGetDword(kFileTypeFilterLock, E_FAIL); },
         [](ScanCfgRecord& r) {
             // A lock that can't be read counts as closed for writing, whereas GetCfg reports it
             // as unlocked.
             r.FileTypeFilter = 1;
             r.AutoTreatInfected = 2;
         },
         Join({kLockReads, {"set AutoTreatInfected=2"}, kNotify})},
        {"before any GetCfg, against a zero cache", nullptr,
         [](ScanCfgRecord& r) {
             // The 20 differs from the cached 0, which is enough to write the limit, and with the
             // flag clear the number written is 0.
             memset(&r, 0, sizeof(r));
             r.PackageSizeLimit = 20;  // CpuLimitLevel 0 and AutoTreatInfected 0 equal the zero cache
         },
         Join({{"get FileTypeFilter\\lock", "get OnlyScanPopMalware\\lock", "set PackageSizeLimit=0",
                "get AutoTreatInfected\\lock"},
               kNotify}),
         false},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        FreshObject(c.before);
        ScanCfgRecord record;
        memset(&record, 0, sizeof(record));
        if (c.readFirst) record = ReadRecord();
        c.edit(record);
        // Drops the seeding and the reads of GetCfg, so that the log holds SetCfg's calls alone.
        host->Log().Clear();
        EXPECT_EQ(SCANCFG_OK, cfg->SetCfg(&record, SCANCFG_RECORD_SIZE));
        EXPECT_EQ(c.expect, Effects(host->Log()));

        // The cache took the whole record: the same record again is a no-op.
        host->Log().Clear();
        // This holds for changes that a lock held back as well: they are cached like the rest and
        // not tried again.
        EXPECT_EQ(SCANCFG_OK, cfg->SetCfg(&record, SCANCFG_RECORD_SIZE));
        EXPECT_EQ(0u, host->Log().Size());
    }
}

TEST_F(ScanWriteTest, RecordThatChangesEverythingInOrderWithPayloadsAndStoredValues) {
    ScanCfgRecord record = ReadRecord();
    record.FileTypeFilter = 0x1;
    record.Options = SCF_PACKAGE_SIZE_LIMIT | SCF_ONLY_SCAN_POP_MALWARE | SCF_USE_AI | SCF_ALERT_SOUND;
    record.PackageSizeLimit = 30;
    record.CpuLimitLevel = 0;
    record.AutoTreatInfected = 5;
    for (size_t i = 0; i < SCANCFG_BLOCK25_SIZE; ++i) record.Block25[i] = static_cast<BYTE>(i * 7);
    host->Log().Clear();
    ASSERT_EQ(SCANCFG_OK, cfg->SetCfg(&record, SCANCFG_RECORD_SIZE));

    // Within group 2 the limit comes first, then the two switches, and the CPU level last. The
    // block and the two messages follow once all groups are done, so a receiver that reads the
    // settings on the message finds the new values.
    EXPECT_EQ((Names{"get FileTypeFilter\\lock", "set FileTypeFilter=1", "get OnlyScanPopMalware\\lock",
                     "set PackageSizeLimit=30", "set OnlyScanPopMalware=1", "set UseAI=1", "cpu=100",
                     "get AutoTreatInfected\\lock", "set AutoTreatInfected=5", "set AlertSound=1", "block", "sender",
                     "send 802", "send 200"}),
              Effects(host->Log()));
    for (const Call& c : host->Log().Named("ISettingsStore::SetDword")) {
        EXPECT_EQ("PqsService", c.service);
        EXPECT_EQ((std::vector<DWORD>{0, 0, 0}), c.zeros);
    }
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), host->Log().Named("RegSetValueExW")[0].extra);

    std::vector<Call> sends = host->Log().Named("IMsgSender::SendMsg");
    ASSERT_EQ(2u, sends.size());
    // Both messages are 276 bytes. 802 carries zeros alone, while 200 has 7 at offset 264 and the
    // number 1003, 0x03EB, at 268; the log entry tested further down shows the same two as
    // ChangeArea and MonID.
    std::vector<BYTE> payload802(276, 0);
    std::vector<BYTE> payload200(276, 0);
    payload200[264] = 7;
    payload200[268] = 0xEB;  // 1003, little-endian
    payload200[269] = 0x03;
    EXPECT_EQ(payload802, sends[0].bytes);
    EXPECT_EQ(payload200, sends[1].bytes);
    EXPECT_EQ(0u, sends[0].extra);
    EXPECT_EQ(0u, sends[1].extra);

    // The stores and the registry hold the new values.
    DWORD v = 0;
    ASSERT_TRUE(host->GetStoredDword(kService, kPackageSizeLimit, &v));
    EXPECT_EQ(30u, v);
    ASSERT_TRUE(host->GetStoredDword(kService, kAlertSound, &v));
    EXPECT_EQ(1u, v);
    ASSERT_TRUE(GetRegDword(CpuKey(kCode), Utf8ToUtf16("CpuLimit").c_str(), &v));
    EXPECT_EQ(100u, v);
    EXPECT_EQ(std::vector<BYTE>(record.Block25, record.Block25 + SCANCFG_BLOCK25_SIZE), host->StoredBlock());

    // Read back: the same record, except the locks that the store reports.
    ScanCfgRecord again = ReadRecord();
    // The whole record matches because the three locks are seeded as 0 and record.Locks was read
    // as 0.
    EXPECT_EQ(0, memcmp(&record, &again, sizeof(record)));

    // The sender obtained for 802 served 200 and the next write: asked once.
    record.AutoTreatInfected = 6;
    host->Log().Clear();
    ASSERT_EQ(SCANCFG_OK, cfg->SetCfg(&record, SCANCFG_RECORD_SIZE));
    EXPECT_EQ(0u, host->Log().Count("IMsgComponent::GetSender"));
    EXPECT_EQ(2u, host->Log().Count("IMsgSender::SendMsg"));

    // Teardown: the message component joins the order; the sender is never released.
    host->Log().Clear();
    vtlhost::MsgComponent* messages = host->Messages();
    ASSERT_NE(nullptr, messages);
    LONG before = messages->RefCount();
    // Ends the object here instead of in TearDown, so its releases fall in the cleared log.
    cfg.Reset();
    Names releases;
    for (const Call& c : host->Log().Calls()) releases.push_back(c.name);
    EXPECT_EQ((Names{"IBlockStore::Release", "ISettingsStore::Release", "IMsgComponent::Release",
                     "IObjectLoader::Release", "IObjectTable::Release"}),
              releases);
    EXPECT_EQ(before - 1, messages->RefCount()) << "the binding keeps the reference it was handed";
}

TEST_F(ScanWriteTest, LengthAndNullOnABoundObject) {
    ScanCfgRecord record = ReadRecord();
    host->Log().Clear();
    // A change that an accepted record would write, so the empty log proves that the refused calls
    // stopped before the store.
    record.AutoTreatInfected = 1;
    EXPECT_EQ(SCANCFG_BAD_LENGTH, cfg->SetCfg(&record, 5));
    // The length is checked before the pointer: null with length 0 is a bad length, and null with
    // the right length is a null record.
    EXPECT_EQ(SCANCFG_BAD_LENGTH, cfg->SetCfg(nullptr, 0));
    EXPECT_EQ(SCANCFG_NULL_RECORD, cfg->SetCfg(nullptr, SCANCFG_RECORD_SIZE));
    EXPECT_EQ(0u, host->Log().Size());
}

// An empty effects list also marks the case without a message component, which the creation count
// below relies on.
struct SenderCase {
    const char* name;
    std::function<void(vtlhost::LocalHost&)> steer;
    HRESULT expect;
    Names effects;
};

TEST_F(ScanWriteTest, NotificationFailures) {
    const SenderCase cases[] = {
        {"no message component",
         [](vtlhost::LocalHost& h) { h.FailCreateObject(CLSID_MsgComponent, E_FAIL); }, E_FAIL, {}},
        {"GetSender fails", [](vtlhost::LocalHost& h) { h.SetGetSenderAnswer(static_cast<HRESULT>(0x80041234L), true); },
         static_cast<HRESULT>(0x80041234L), {"sender", "sender"}},
        {"GetSender succeeds without a sender", [](vtlhost::LocalHost& h) { h.SetGetSenderAnswer(S_OK, false); },
         E_FAIL, {"sender", "sender"}},
    };
    for (const SenderCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // A second host beside the fixture's. The probe is declared after it and so destroyed
            // first, while the table it refers to is alive.
            vtlhost::LocalHost local;
            c.steer(local);
            NotifyProbe probe(local.Table());
            local.Log().Clear();
            EXPECT_EQ(c.expect, probe.SendMsg802());
            EXPECT_EQ(c.expect, probe.BroadcastChange(1003));
            EXPECT_EQ(c.effects, Effects(local.Log())) << "asked again by the second message, nothing sent";
            EXPECT_EQ(0u, local.Log().Count("IMsgSender::SendMsg"));
            // A component that could not be had is sought again by each
            // notification; one that was had is kept.
            size_t creations = 0;
            for (const Call& call : local.Log().Named("IObjectLoader::CreateObject"))
                if (SameGuid(call.clsid, CLSID_MsgComponent)) ++creations;
            EXPECT_EQ(c.effects.empty() ? 2u : 1u, creations);
        }
        // Through SetCfg: still 0, everything else done.
        FreshObject(c.steer);
        ScanCfgRecord record = ReadRecord();
        record.AutoTreatInfected = 9;
        host->Log().Clear();
        EXPECT_EQ(SCANCFG_OK, cfg->SetCfg(&record, SCANCFG_RECORD_SIZE));
        EXPECT_EQ(Join({{"get FileTypeFilter\\lock", "get OnlyScanPopMalware\\lock", "get AutoTreatInfected\\lock",
                         "set AutoTreatInfected=9", "block"},
                        c.effects}),
                  Effects(host->Log()));
    }
}

// The broadcast's log entry, in a log file named by a real log settings file.
TEST_F(ScanWriteTest, BroadcastIsLoggedWithTheSendResult) {
    vtltest::TempDir dir;
    ASSERT_TRUE(vtltest::WriteTextFile(
        dir.File("JQV.INI"), "[DEBUG]\r\nLEVEL=64\r\nLOG=1\r\nOUTPUT=1\r\nLOGNAME=" + vtl::util::Utf16ToUtf8(dir.WinFile("scan.log")) +
                                 "\r\n"));
    WString dataPath = dir.WinPath();
    // The + 1 takes the terminating null into the data, which a REG_SZ value needs for the reader
    // to find its end.
    std::vector<BYTE> text((dataPath.size() + 1) * sizeof(WCHAR));
    memcpy(text.data(), dataPath.c_str(), text.size());
    ASSERT_TRUE(PutRegBytes(Utf8ToUtf16("Software\\Vantel\\VT100"), Utf8ToUtf16("datapath").c_str(), REG_SZ, text));
    // Makes the log settings be read again. It must follow the file and the registry value, or the
    // earlier settings would stay in use.
    vtl::log::ResetLogSettingsForTest();

    // A send result of -5 does not change SetCfg's answer; here it is looked for in the log entry.
    host->SetSendResult(-5);
    ScanCfgRecord record = ReadRecord();
    record.AutoTreatInfected = 3;
    ASSERT_EQ(SCANCFG_OK, cfg->SetCfg(&record, SCANCFG_RECORD_SIZE));

    std::string log;
    ASSERT_TRUE(vtltest::ReadTextFile(dir.File("scan.log"), &log));
    EXPECT_NE(std::string::npos,
              log.find("SendMsg(BroadcastMsg): MonID=1003 ChangeArea=0x00000007 Resver2=0x00000000 return=-5"))
        << log;
    EXPECT_NE(std::string::npos, log.find("[ACTION]")) << log;
    // First and last occurrence coincide, so the text appears once although SetCfg sends two
    // messages.
    EXPECT_EQ(log.find("SendMsg("), log.rfind("SendMsg(")) << "only the broadcast is logged";

    // No message component: nothing is sent and nothing more is logged.
    FreshObject([](vtlhost::LocalHost& h) { h.FailCreateObject(CLSID_MsgComponent, E_FAIL); });
    record = ReadRecord();
    record.AutoTreatInfected = 4;
    ASSERT_EQ(SCANCFG_OK, cfg->SetCfg(&record, SCANCFG_RECORD_SIZE));
    std::string after;
    ASSERT_TRUE(vtltest::ReadTextFile(dir.File("scan.log"), &after));
    EXPECT_EQ(log, after);
    // Drops the settings that point into the temporary directory, so that they do not carry over
    // to later tests.
    vtl::log::ResetLogSettingsForTest();
}

}  // namespace
