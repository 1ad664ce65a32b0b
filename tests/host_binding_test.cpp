// Finding and creating host components through the object table and the
// loader, seen through the local host's record of calls.
#include "scan_test_support.h"

using namespace scantest;
using vtl::util::ComRef;
using vtlhost::Call;

namespace {

// Exposes the binding operations of IComRot to the tests.
class ComRotProbe : public IComRot {
public:
    // A null table leaves m_pTable empty, which is the state NoObjectTableMakesNoHostCall needs.
    // Otherwise the probe queries the table for its interface and keeps that reference.
    explicit ComRotProbe(IUnknown* table) {
        if (table != nullptr) {
            EXPECT_EQ(S_OK, m_pTable.QueryFrom(table, IID_IObjectTable));
        }
    }
    using IComRot::BindObject;
    using IComRot::GetOrCreateObject;
    // Shows the kept loader without triggering a lookup. No reference is added for the caller, so
    // the pointer is good as long as the probe keeps it.
    IObjectLoader* Loader() const { return m_pLoader.Get(); }
};

class HostBindingTest : public ScanHostTest {};

TEST_F(HostBindingTest, NoObjectTableMakesNoHostCall) {
    ComRotProbe rot(nullptr);
    size_t before = host->Log().Size();
    // Without a table there is nothing to ask, so the result is null, and the unchanged log size
    // shows that the host was not reached another way.
    EXPECT_EQ(nullptr, rot.GetOrCreateObject(CLSID_SettingsStore, IID_ISettingsStore));
    EXPECT_EQ(before, host->Log().Size());
}

TEST_F(HostBindingTest, CreatesThroughLoaderFetchedOnceAndRegistersBeforeReturning) {
    ComRotProbe rot(host->Table());
    // Cleared after the probe exists, so the list below holds just what the two requests cause.
    host->Log().Clear();

    ComRef<IUnknown> settings = rot.GetOrCreateObject(CLSID_SettingsStore, IID_ISettingsStore);
    ASSERT_NE(nullptr, settings);
    ComRef<IUnknown> blocks = rot.GetOrCreateObject(CLSID_BlockStore, IID_IBlockStore);
    ASSERT_NE(nullptr, blocks);

    // The first request makes four calls: look up the component, look up the loader, create,
    // register. The second makes three, because the loader is already kept, which gives seven
    // calls and three lookups in all.
    EXPECT_EQ((Names{"IObjectTable::Lookup", "IObjectTable::Lookup", "IObjectLoader::CreateObject",
                     "IObjectTable::Register", "IObjectTable::Lookup", "IObjectLoader::CreateObject",
                     "IObjectTable::Register"}),
              host->Log().Names());
    std::vector<Call> lookups = host->Log().Named("IObjectTable::Lookup");
    ASSERT_EQ(3u, lookups.size());
    EXPECT_TRUE(SameGuid(CLSID_SettingsStore, lookups[0].clsid));
    EXPECT_TRUE(SameGuid(IID_ISettingsStore, lookups[0].iid));
    EXPECT_EQ(vtlhost::kHrNotRegistered, lookups[0].result);
    // The second lookup is for the loader itself. It happens after the component was not found, so
    // a component that is already running costs no loader lookup.
    EXPECT_TRUE(SameGuid(CLSID_ObjectLoader, lookups[1].clsid)) << GuidText(lookups[1].clsid);
    EXPECT_TRUE(SameGuid(IID_IObjectLoader, lookups[1].iid)) << GuidText(lookups[1].iid);
    EXPECT_EQ(static_cast<IObjectLoader*>(host->LoaderObject()), rot.Loader());
    EXPECT_TRUE(SameGuid(CLSID_BlockStore, lookups[2].clsid));

    std::vector<Call> creates = host->Log().Named("IObjectLoader::CreateObject");
    ASSERT_EQ(2u, creates.size());
    EXPECT_TRUE(SameGuid(CLSID_SettingsStore, creates[0].clsid));
    EXPECT_TRUE(SameGuid(IID_ISettingsStore, creates[0].iid));
    // The table is cast to IObjectTable before it becomes a void pointer. An object with several
    // bases can have a different address for each, and the log holds the address of this
    // interface.
    EXPECT_EQ(static_cast<void*>(static_cast<IObjectTable*>(host->TableObject())), creates[0].other);
    EXPECT_EQ(0u, creates[0].extra) << "no outer object";
    EXPECT_TRUE(SameGuid(IID_IBlockStore, creates[1].iid));

    std::vector<Call> registers = host->Log().Named("IObjectTable::Register");
    EXPECT_TRUE(SameGuid(CLSID_SettingsStore, registers[0].clsid));
    // The pointer registered is the very one handed to the caller, so a later lookup leads to the
    // same object.
    EXPECT_EQ(static_cast<void*>(settings.Get()), registers[0].object);
    EXPECT_TRUE(SameGuid(CLSID_BlockStore, registers[1].clsid));
    EXPECT_EQ(static_cast<void*>(blocks.Get()), registers[1].object);

    // A second request is answered by the table: the first one registered it.
    host->Log().Clear();
    ComRef<IUnknown> again = rot.GetOrCreateObject(CLSID_SettingsStore, IID_ISettingsStore);
    EXPECT_EQ(settings.Get(), again.Get());
    EXPECT_EQ((Names{"IObjectTable::Lookup"}), host->Log().Names());
}

// lookupResult and handOut script the table's answer for the settings class. expectObject and
// expectCalls are what the request must make of it.
struct LookupCase {
    const char* name;
    HRESULT lookupResult;
    bool handOut;
    bool expectObject;
    Names expectCalls;
};

TEST_F(HostBindingTest, LookupAnswers) {
    const LookupCase cases[] = {
        // Exactly 0 is "running", even with nothing handed out: the loader is not asked.
        {"0 without object", S_OK, false, false, {"IObjectTable::Lookup"}},
        // Any other code is "not running", including a success code.
        {"1", 1, false, true,
         {"IObjectTable::Lookup", "IObjectTable::Lookup", "IObjectLoader::CreateObject", "IObjectTable::Register"}},
        {"failure", E_FAIL, false, true,
         {"IObjectTable::Lookup", "IObjectTable::Lookup", "IObjectLoader::CreateObject", "IObjectTable::Register"}},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new host, as a component registered in one case would answer the lookup
        // of the next. The probe and the pointer are local to the loop body, so they are gone
        // before the next reset.
        host.reset(new vtlhost::LocalHost());
        // Scripted for the settings class alone, so the lookup of the loader that follows still
        // gets its normal answer.
        host->SetLookupAnswer(CLSID_SettingsStore, c.lookupResult, c.handOut);
        ComRotProbe rot(host->Table());
        host->Log().Clear();
        ComRef<IUnknown> p = rot.GetOrCreateObject(CLSID_SettingsStore, IID_ISettingsStore);
        EXPECT_EQ(c.expectObject, p != nullptr);
        EXPECT_EQ(c.expectCalls, host->Log().Names());
    }
}

// The loader lookup and the creation are scripted separately. With loaderLookup S_OK and handOut
// true the loader is found, so the failure moves on to createResult.
struct LoaderCase {
    const char* name;
    HRESULT loaderLookup;  // S_OK with no loader handed out when handOut is false
    bool handOut;
    HRESULT createResult;
    Names expectCalls;
};

TEST_F(HostBindingTest, LoaderAndCreationFailuresGiveNull) {
    const LoaderCase cases[] = {
        {"loader not registered", vtlhost::kHrNotRegistered, false, S_OK,
         {"IObjectTable::Lookup", "IObjectTable::Lookup"}},
        {"loader lookup 0 without loader", S_OK, false, S_OK, {"IObjectTable::Lookup", "IObjectTable::Lookup"}},
        {"CreateObject fails", S_OK, true, E_OUTOFMEMORY,
         {"IObjectTable::Lookup", "IObjectTable::Lookup", "IObjectLoader::CreateObject"}},
    };
    for (const LoaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        host.reset(new vtlhost::LocalHost());
        host->SetLookupAnswer(CLSID_ObjectLoader, c.loaderLookup, c.handOut);
        // For the first two cases this is S_OK and changes nothing: they end after two lookups,
        // before any creation. In the third, creation fails and no Register may follow, since
        // there is no object to register.
        host->FailCreateObject(CLSID_SettingsStore, c.createResult);
        ComRotProbe rot(host->Table());
        host->Log().Clear();
        EXPECT_EQ(nullptr, rot.GetOrCreateObject(CLSID_SettingsStore, IID_ISettingsStore));
        EXPECT_EQ(c.expectCalls, host->Log().Names());
    }
}

TEST_F(HostBindingTest, FailedLoaderLookupIsTriedAgainThenKept) {
    host->SetLookupAnswer(CLSID_ObjectLoader, vtlhost::kHrNotRegistered, false);
    ComRotProbe rot(host->Table());
    EXPECT_EQ(nullptr, rot.GetOrCreateObject(CLSID_SettingsStore, IID_ISettingsStore));
    // A failed lookup leaves the loader empty and is not remembered as final, which is what makes
    // the second try below possible.
    EXPECT_EQ(nullptr, rot.Loader());

    host->ClearLookupAnswers();
    host->Log().Clear();
    ComRef<IUnknown> p = rot.GetOrCreateObject(CLSID_SettingsStore, IID_ISettingsStore);
    ASSERT_NE(nullptr, p);
    // One lookup for the settings component and one for the loader, tried again. For the next
    // component only its own lookup is left.
    EXPECT_EQ(2u, host->Log().Count("IObjectTable::Lookup"));

    host->Log().Clear();
    p = rot.GetOrCreateObject(CLSID_MsgComponent, IID_IMsgComponent);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1u, host->Log().Count("IObjectTable::Lookup")) << "the loader is kept";
}

TEST_F(HostBindingTest, FailedRegisterStillReturnsTheComponent) {
    host->FailRegister(E_FAIL);
    ComRotProbe rot(host->Table());
    ComRef<IUnknown> p = rot.GetOrCreateObject(CLSID_BlockStore, IID_IBlockStore);
    ASSERT_NE(nullptr, p);
    // This is the object the host made, not a substitute: a failed Register costs the sharing, not
    // the component.
    EXPECT_EQ(static_cast<IBlockStore*>(host->Blocks()), p.Get());
    EXPECT_EQ(E_FAIL, host->Log().Named("IObjectTable::Register").back().result);
    // Not registered, so the next request creates again.
    host->Log().Clear();
    ComRef<IUnknown> q = rot.GetOrCreateObject(CLSID_BlockStore, IID_IBlockStore);
    ASSERT_NE(nullptr, q);
    // p is still held, so its address can't have been used again and a different pointer means a
    // second object.
    EXPECT_NE(p.Get(), q.Get());
    EXPECT_EQ(1u, host->Log().Count("IObjectLoader::CreateObject"));
}

TEST_F(HostBindingTest, BindObjectKeepsTheReferenceItIsGivenAndReleasesOnlyItsQuerys) {
    ComRotProbe rot(host->Table());
    ComRef<IUnknown> p = rot.GetOrCreateObject(CLSID_SettingsStore, IID_ISettingsStore);
    ASSERT_NE(nullptr, p);
    // p is moved from below and can't be used afterwards. This plain pointer holds no reference
    // and relies on those the store still has.
    IUnknown* raw = p.Get();
    vtlhost::SettingsStore* store = host->Settings();
    // host + table registration + the reference handed out
    EXPECT_EQ(3, store->RefCount());

    ComRef<ISettingsStore> field;
    ComRotProbe::BindObject(field, std::move(p), IID_ISettingsStore);
    EXPECT_EQ(static_cast<ISettingsStore*>(store), field.Get());
    // The count goes from 3 to 4 because BindObject adds the field's reference but doesn't release
    // the one moved in. The caller has to account for that one, and the end of the test gives it
    // back.
    EXPECT_EQ(4, store->RefCount()) << "the reference handed out stays, the query adds the field's";

    // The same pointer again: no query, no release; the reference it came
    // with (one the test adds) stays too.
    size_t mark = host->Log().Size();
    ComRotProbe::BindObject(field, ComRef<IUnknown>::Share(raw), IID_ISettingsStore);
    EXPECT_EQ(static_cast<ISettingsStore*>(store), field.Get());
    EXPECT_EQ((Names{"ISettingsStore::AddRef"}), NamesSince(host->Log(), mark, true));
    // Share raised the count from 4 to 5. The log shows that AddRef and nothing else, so the bind
    // itself did nothing.
    EXPECT_EQ(5, store->RefCount());

    // An interface the component doesn't answer: the field's reference goes,
    // the field is cleared.
    ComRotProbe::BindObject(field, ComRef<IUnknown>::Share(host->Table()), IID_ISettingsStore);
    EXPECT_EQ(nullptr, field);
    // From 5 to 4: the field gave up its reference to the store. The reference shared on the
    // host's table stays behind and is released at the end.
    EXPECT_EQ(4, store->RefCount());

    // Null clears without a query.
    ComRotProbe::BindObject(field, ComRef<IUnknown>::Share(raw), IID_ISettingsStore);
    // From 4 to 6: one reference added by Share and left in place, one from the query and held by
    // the field.
    EXPECT_EQ(6, store->RefCount());
    mark = host->Log().Size();
    ComRotProbe::BindObject(field, nullptr, IID_ISettingsStore);
    EXPECT_EQ(nullptr, field);
    EXPECT_EQ((Names{"ISettingsStore::Release"}), NamesSince(host->Log(), mark, true));
    EXPECT_EQ(5, store->RefCount()) << "every reference handed to BindObject stays";

    // The test gives back what it handed over, so that the host's components end.
    for (int i = 0; i < 3; ++i) raw->Release();
    host->Table()->Release();
    // What remains is the host's own reference and that of the table registration, 5 less the 3
    // given back.
    EXPECT_EQ(2, store->RefCount());
}

}  // namespace

// The local host's failure switches: the last one given for a key or a class
// holds, so S_OK lifts an earlier failure.
TEST(LocalHostSteering, TheLastSwitchHolds) {
    // Declared before the host, so it is in place when the host starts to store values and goes
    // after the host has ended.
    vtltest::ScopedRegistry reg;
    vtlhost::LocalHost host;
    const WCHAR* service = WTXT("PqsService");
    const WCHAR* key = WTXT("TaskRoutine\\UseAI");
    ASSERT_TRUE(host.PutDword(service, key, 7));
    host.Preregister(CLSID_SettingsStore);
    ISettingsStore* store = host.Settings();
    ASSERT_NE(nullptr, store);
    DWORD v = 0;
    host.FailGetDword(key, E_FAIL);
    EXPECT_EQ(E_FAIL, store->GetDword(service, key, &v, 0, 0));
    host.FailGetDword(key, S_OK);
    EXPECT_EQ(S_OK, store->GetDword(service, key, &v, 0, 0));
    // The value 7 was stored before the failure was switched on, so the switch changes the answer
    // and leaves the stored data alone.
    EXPECT_EQ(7u, v);

    void* pv = nullptr;
    host.FailCreateObject(CLSID_BlockStore, E_OUTOFMEMORY);
    EXPECT_EQ(E_OUTOFMEMORY, host.LoaderObject()->CreateObject(host.TableObject(), CLSID_BlockStore, nullptr,
                                                               IID_IBlockStore, &pv));
    host.FailCreateObject(CLSID_BlockStore, S_OK);
    EXPECT_EQ(S_OK, host.LoaderObject()->CreateObject(host.TableObject(), CLSID_BlockStore, nullptr, IID_IBlockStore,
                                                      &pv));
    ASSERT_NE(nullptr, pv);
    // Gives back the reference from the second CreateObject, the one that succeeded.
    static_cast<IUnknown*>(pv)->Release();
}
