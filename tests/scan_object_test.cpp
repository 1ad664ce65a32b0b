// The scan settings object: creation through the class factory, its binding
// to the host and what each failure leaves held, identity, teardown order,
// reference counts of the host components, and the unbound object.
#include <functional>

#include "scan_test_support.h"

using namespace scantest;
using vtlhost::Call;

namespace {

ULONG RefCount(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

// The Release calls the module made, in order, from the log index from on.
Names ReleasesSince(const vtlhost::CallLog& log, size_t from) {
    Names out;
    std::vector<Call> calls = log.Calls();
    for (size_t i = from; i < calls.size(); ++i)
        if (calls[i].name.find("::Release") != std::string::npos) out.push_back(calls[i].name);
    return out;
}

class ScanObjectTest : public ScanHostTest {};

TEST_F(ScanObjectTest, InterfacePointerIsTheObjectAndAnswersTwoIdentifiers) {
    IScanCfg* cfg = Bound();
    ASSERT_NE(nullptr, cfg);
    CScanCfg* object = static_cast<CScanCfg*>(cfg);
    // The seven-operation table is at the object's address.
    EXPECT_EQ(static_cast<void*>(object), static_cast<void*>(cfg));
    EXPECT_EQ(static_cast<void*>(object), static_cast<void*>(static_cast<IUnknown*>(cfg)));
    EXPECT_EQ(1u, RefCount(cfg));

    void* pv = nullptr;
    EXPECT_EQ(S_OK, cfg->QueryInterface(IID_IUnknown, &pv));
    EXPECT_EQ(static_cast<void*>(cfg), pv);
    EXPECT_EQ(2u, RefCount(cfg));
    pv = nullptr;
    EXPECT_EQ(S_OK, cfg->QueryInterface(IID_IScanCfg, &pv));
    EXPECT_EQ(static_cast<void*>(cfg), pv);
    EXPECT_EQ(3u, RefCount(cfg));

    pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, cfg->QueryInterface(IID_IClassFactory, &pv));
    EXPECT_EQ(nullptr, pv);
    pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, cfg->QueryInterface(IID_IObjectTable, &pv)) << "the binding is not an interface";
    EXPECT_EQ(nullptr, pv);

    EXPECT_EQ(2u, cfg->Release());
    EXPECT_EQ(1u, cfg->Release());
    EXPECT_EQ(0u, cfg->Reserved1());
    cfg->Reserved2(0xFFFFFFFFu);
    EXPECT_EQ(0u, cfg->Release());
}

struct InitCase {
    const char* name;
    std::function<void(vtlhost::LocalHost&)> steer;
    bool nullTable;
    bool outer;
    HRESULT expect;
    Names calls;     // host calls other than reference counting
    Names releases;  // what the module gave back when the object died
};

TEST_F(ScanObjectTest, InitResultsAndWhatEachFailureHeld) {
    const Names kBinding = {"IObjectTable::Lookup", "IObjectTable::Lookup", "IObjectLoader::CreateObject",
                            "IObjectTable::Register", "IObjectTable::Lookup", "IObjectLoader::CreateObject",
                            "IObjectTable::Register"};
    const InitCase cases[] = {
        {"outer object", nullptr, false, true, CLASS_E_NOAGGREGATION, {}, {}},
        {"null table", nullptr, true, false, E_INVALIDARG, {}, {}},
        {"table refuses IObjectTable", [](vtlhost::LocalHost& h) { h.SetRefuseObjectTable(true); }, false, false,
         E_INVALIDARG, {}, {}},
        {"settings lookup 0 without object",
         [](vtlhost::LocalHost& h) { h.SetLookupAnswer(CLSID_SettingsStore, S_OK, false); }, false, false, E_FAIL,
         {"IObjectTable::Lookup"}, {"IObjectTable::Release"}},
        {"loader not registered",
         [](vtlhost::LocalHost& h) { h.SetLookupAnswer(CLSID_ObjectLoader, vtlhost::kHrNotRegistered, false); }, false,
         false, E_FAIL, {"IObjectTable::Lookup", "IObjectTable::Lookup"}, {"IObjectTable::Release"}},
        {"settings store not created",
         [](vtlhost::LocalHost& h) { h.FailCreateObject(CLSID_SettingsStore, E_OUTOFMEMORY); }, false, false, E_FAIL,
         {"IObjectTable::Lookup", "IObjectTable::Lookup", "IObjectLoader::CreateObject"},
         {"IObjectLoader::Release", "IObjectTable::Release"}},
        {"block store not created", [](vtlhost::LocalHost& h) { h.FailCreateObject(CLSID_BlockStore, E_FAIL); },
         false, false, E_FAIL,
         {"IObjectTable::Lookup", "IObjectTable::Lookup", "IObjectLoader::CreateObject", "IObjectTable::Register",
          "IObjectTable::Lookup", "IObjectLoader::CreateObject"},
         {"ISettingsStore::Release", "IObjectLoader::Release", "IObjectTable::Release"}},
        {"both stores", nullptr, false, false, S_OK, kBinding,
         {"IBlockStore::Release", "ISettingsStore::Release", "IObjectLoader::Release", "IObjectTable::Release"}},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        host.reset(new vtlhost::LocalHost());
        if (c.steer) c.steer(*host);
        host->Log().Clear();
        HRESULT hr = E_UNEXPECTED;
        IScanCfg* cfg = CreateHosted(c.nullTable ? nullptr : host->Table(), &hr,
                                     c.outer ? host->Table() : nullptr, c.outer ? IID_IUnknown : IID_IScanCfg);
        EXPECT_EQ(c.expect, hr);
        EXPECT_EQ(c.expect == S_OK, cfg != nullptr);
        EXPECT_EQ(c.calls, host->Log().Names());
        if (c.outer || c.nullTable) {
            EXPECT_EQ(0u, host->Log().Size()) << "no host call at all";
        }

        size_t mark = host->Log().Size();
        if (cfg != nullptr) {
            EXPECT_EQ(Names{}, ReleasesSince(host->Log(), 0)) << "nothing given back while alive";
            EXPECT_EQ(0u, cfg->Release());
        } else {
            mark = 0;  // the failed creation already destroyed it
        }
        EXPECT_EQ(c.releases, ReleasesSince(host->Log(), mark));
        EXPECT_EQ(1, host->TableObject()->RefCount()) << "the table's reference is given back";
    }
}

TEST_F(ScanObjectTest, HostComponentCountsOverAnObjectsLife) {
    IScanCfg* cfg = Bound();
    ASSERT_NE(nullptr, cfg);
    vtlhost::SettingsStore* settings = host->Settings();
    vtlhost::BlockStore* blocks = host->Blocks();
    ASSERT_NE(nullptr, settings);
    ASSERT_NE(nullptr, blocks);
    // Counts of the local host: its own reference and the table's registration,
    // plus, for each store, the reference the creation handed out (which the
    // binding keeps and never gives back) and the binding's own query.
    EXPECT_EQ(4, settings->RefCount());
    EXPECT_EQ(4, blocks->RefCount());
    EXPECT_EQ(3, host->LoaderObject()->RefCount());  // host, table, the module's loader
    EXPECT_EQ(2, host->TableObject()->RefCount());   // host, the module's table

    EXPECT_EQ(0u, cfg->Release());
    // Each reference the module took is given back exactly once; the one the
    // creation handed out stays with each store by design.
    EXPECT_EQ(3, settings->RefCount());
    EXPECT_EQ(3, blocks->RefCount());
    EXPECT_EQ(2, host->LoaderObject()->RefCount());
    EXPECT_EQ(1, host->TableObject()->RefCount());
}

TEST_F(ScanObjectTest, RunningStoresAreTakenFromTheTable) {
    host->Preregister(CLSID_SettingsStore);
    host->Preregister(CLSID_BlockStore);
    host->Log().Clear();
    IScanCfg* cfg = Bound();
    ASSERT_NE(nullptr, cfg);
    EXPECT_EQ((Names{"IObjectTable::Lookup", "IObjectTable::Lookup"}), host->Log().Names());
    // host + table + Lookup's answer (kept) + the binding's query
    EXPECT_EQ(4, host->Settings()->RefCount());
    size_t mark = host->Log().Size();
    cfg->Release();
    EXPECT_EQ((Names{"IBlockStore::Release", "ISettingsStore::Release", "IObjectTable::Release"}),
              ReleasesSince(host->Log(), mark))
        << "no loader was fetched, none is released";
}

TEST_F(ScanObjectTest, UnboundObjectAnswersWithoutTouchingTheHost) {
    IScanCfg* cfg = CreatePlain();
    ASSERT_NE(nullptr, cfg);
    EXPECT_EQ(1u, RefCount(cfg));

    ScanCfgRecord record;
    memset(&record, 0xCC, sizeof(record));
    DWORD cb = SCANCFG_RECORD_SIZE;
    EXPECT_EQ(SCANCFG_NOT_BOUND, cfg->GetCfg(&record, &cb));
    EXPECT_EQ(SCANCFG_RECORD_SIZE, cb);
    cb = 0;
    EXPECT_EQ(SCANCFG_BAD_LENGTH, cfg->GetCfg(&record, &cb));
    EXPECT_EQ(SCANCFG_RECORD_SIZE, cb);
    cb = 0;
    EXPECT_EQ(SCANCFG_BAD_LENGTH, cfg->GetCfg(nullptr, &cb));
    EXPECT_EQ(SCANCFG_RECORD_SIZE, cb);
    EXPECT_EQ(0xCC, record.Block25[0]) << "the record is not touched";
    EXPECT_EQ(SCANCFG_NOT_BOUND, cfg->GetCfg(nullptr, &cb));

    for (DWORD length : {0u, 5u, SCANCFG_RECORD_SIZE, 0xFFFFFFFFu}) {
        EXPECT_EQ(SCANCFG_NOT_BOUND, cfg->SetCfg(&record, length)) << length;
        EXPECT_EQ(SCANCFG_NOT_BOUND, cfg->SetCfg(nullptr, length)) << length;
    }
    EXPECT_EQ(0u, cfg->Reserved1());
    cfg->Reserved2(7);
    EXPECT_EQ(0u, cfg->Release());
    EXPECT_EQ(0u, host->Log().Size()) << "an unbound object makes no host call";
}

}  // namespace
