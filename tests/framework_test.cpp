// The module's exports, the object base, the do-nothing component and the
// class factory with its three creation paths.
#include <gtest/gtest.h>

#include <stdexcept>

#include "framework/null_object.h"
#include "framework/std_cls_factory.h"
#include "platform/win32.h"

using qkdk::qkcom::CNullObjcetUnkown;
using qkdk::qkcom::CUnknownImp;
using qkdk::qkcom::IQKClassFactory;
using qkdk::qkcom::TStdClsFactory;

namespace {

// {0E1A5123-78E6-49B1-9CC3-84585F98E618}
const CLSID kClsidScanCfg = {0x0E1A5123, 0x78E6, 0x49B1, {0x9C, 0xC3, 0x84, 0x58, 0x5F, 0x98, 0xE6, 0x18}};
// No class in these tests uses this id and neither the factory nor the do-nothing component
// answers it, so it serves both as an unknown interface and as an unknown class.
const IID kIidOther = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// Out pointers start with this non-null value, so a test can tell a call that wrote null from one
// that left the pointer alone. It points at nothing and must not be followed.
void* const kMarker = reinterpret_cast<void*>(1);

// The count covers the whole module, factories as well as components, so tests compare it with a
// value taken earlier instead of expecting fixed numbers.
LONG Live() { return CUnknownImp::LiveObjectCount(); }

// Reads the reference count by a balanced AddRef/Release pair.
ULONG RefCount(IUnknown* p) {
    // The result comes from Release, which returns the count after its decrement and so the count
    // before the pair: with one reference it goes 1, 2, 1 and gives 1. The caller must hold a
    // reference, otherwise the Release here would be the last one.
    p->AddRef();
    return p->Release();
}

// The caller owns the one reference that comes back. The cast from the pointer got for
// IID_IClassFactory holds because the factory answers its three interfaces with the same address,
// which FactoryAnswersItsThreeInterfacesWithOnePointer checks.
IQKClassFactory* NullObjectFactory() {
    void* pv = kMarker;
    EXPECT_EQ(S_OK, DllGetClassObject(CLSID_QKNullObject, IID_IClassFactory, &pv));
    return static_cast<IQKClassFactory*>(pv);
}

// SetUp stores the module's object count and TearDown compares with it, so a test that forgets one
// Release fails even when its own expectations hold. Tests also use m_liveAtStart as the base for
// counts in between.
class FrameworkTest : public testing::Test {
protected:
    void SetUp() override { m_liveAtStart = Live(); }
    void TearDown() override { EXPECT_EQ(m_liveAtStart, Live()) << "an object of the module outlived its test"; }
    LONG m_liveAtStart = 0;
};

// Test classes that make each creation step fail.
class ThrowsInInit : public IUnknown, public CUnknownImp {
public:
    // Answers whatever interface it is asked for, so creation can't fail at the query and the
    // outcome depends on the step a test class changes. IUnknown is the first base, which lets the
    // tests cast the void pointer straight back to IUnknown.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImp(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImp(); }
    // The exception has to end inside the factory, since a COM caller expects an HRESULT:
    // CreationFailuresLeaveNothingAlive expects E_UNEXPECTED for it. Derived classes replace this
    // Init by declaring their own with the same parameters, and the factory template is
    // instantiated with the derived class.
    HRESULT Init(IUnknown*, IUnknown*) { throw std::runtime_error("init"); }
};

class FailsInit : public ThrowsInInit {
public:
    // A failure code that no other case expects, so seeing it in the result proves that the
    // factory passes on Init's own code and doesn't replace it with a general one.
    HRESULT Init(IUnknown*, IUnknown*) { return static_cast<HRESULT>(0x80001234L); }
};

class NoMemory : public ThrowsInInit {
public:
    // For an allocation function declared noexcept, a null result makes the new expression yield
    // null without running the constructor. No object is counted, and the factory has to notice
    // the null before it calls Init.
    static void* operator new(size_t, const std::nothrow_t&) noexcept { return nullptr; }
    static void operator delete(void*) {}
    HRESULT Init(IUnknown*, IUnknown*) { return S_OK; }
};

// Shared by all CountsAllocations objects and not reset by the fixture, so a test sets it to 0
// before it counts.
int g_allocations = 0;
class CountsAllocations : public ThrowsInInit {
public:
    // Declaring this form in the class hides the global operator new for it, so a plain new of
    // this class would not compile and can't slip past the counter.
    static void* operator new(size_t size, const std::nothrow_t& tag) noexcept {
        ++g_allocations;
        return ::operator new(size, tag);
    }
    // Matches the operator new above, which takes its memory from the global heap.
    static void operator delete(void* p) { ::operator delete(p); }
    HRESULT Init(IUnknown*, IUnknown*) { return S_OK; }
};

class HandsOutAndReleasesInInit : public ThrowsInInit {
public:
    // Init hands its own interface out and releases it again: the creator's
    // reference must keep the object alive.
    HRESULT Init(IUnknown*, IUnknown*) {
        void* pv = nullptr;
        // With the creator's reference held, the count goes 1, 2, 1 here. If Init ran at a count
        // of 0, it would go 0, 1, 0 and the Release below would destroy the object in the middle
        // of its own creation.
        QueryInterface(IID_IUnknown, &pv);
        static_cast<IUnknown*>(pv)->Release();
        return S_OK;
    }
};

}  // namespace

TEST_F(FrameworkTest, GetClassObjectServesEveryRowWithNewFactories) {
    // Two class ids, each with the three interfaces of the factory, give six cases. The ids are
    // held by pointer because they are constants that outlive the table.
    struct Case {
        const char* name;
        const CLSID* clsid;
        const IID* iid;
    } cases[] = {
        {"row 0, IClassFactory", &CLSID_QKNullObject, &IID_IClassFactory},
        {"row 0, IUnknown", &CLSID_QKNullObject, &IID_IUnknown},
        {"row 0, IQKClassFactory", &CLSID_QKNullObject, &IID_IQKClassFactory},
        {"row 1, IClassFactory", &kClsidScanCfg, &IID_IClassFactory},
        {"row 1, IUnknown", &kClsidScanCfg, &IID_IUnknown},
        {"row 1, IQKClassFactory", &kClsidScanCfg, &IID_IQKClassFactory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* first = kMarker;
        void* second = kMarker;
        ASSERT_EQ(S_OK, DllGetClassObject(*c.clsid, *c.iid, &first));
        // The first factory is still held during this call. Were it released before, the second
        // could be placed at the same address and the comparison below would fail for no reason.
        ASSERT_EQ(S_OK, DllGetClassObject(*c.clsid, *c.iid, &second));
        EXPECT_NE(first, second) << "each call makes a new factory";
        EXPECT_EQ(1u, RefCount(static_cast<IUnknown*>(first)));
        // A result of 0 shows that the caller held the last reference and that the module kept
        // none for itself.
        EXPECT_EQ(0u, static_cast<IUnknown*>(first)->Release());
        EXPECT_EQ(0u, static_cast<IUnknown*>(second)->Release());
    }
}

TEST_F(FrameworkTest, GetClassObjectRefusals) {
    CLSID lastByteDiffers = CLSID_QKNullObject;
    // Flips the lowest bit of the sixteenth byte, so a comparison that stopped short of the full
    // id would take it for the known class.
    lastByteDiffers.Data4[7] ^= 1;
    // The code tells which part was refused: E_NOINTERFACE for a known class without the wanted
    // interface, E_INVALIDARG for a class id that isn't in the table.
    struct Case {
        const char* name;
        CLSID clsid;
        IID iid;
        HRESULT hr;
    } cases[] = {
        {"known class, interface the factory lacks", CLSID_QKNullObject, kIidOther, E_NOINTERFACE},
        {"unknown class", kIidOther, IID_IClassFactory, E_INVALIDARG},
        {"last byte differs", lastByteDiffers, IID_IClassFactory, E_INVALIDARG},
        {"interface id as class id", IID_IUnknown, IID_IUnknown, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* pv = kMarker;
        EXPECT_EQ(c.hr, DllGetClassObject(c.clsid, c.iid, &pv));
        // A refusal must overwrite the marker with null, so a caller that ignores the code doesn't
        // use a stale pointer.
        EXPECT_EQ(nullptr, pv);
        // Whatever was made on the way to the refusal must be gone by the time the call returns.
        EXPECT_EQ(m_liveAtStart, Live());
    }
}

TEST_F(FrameworkTest, CanUnloadOnlyWhenNothingIsAlive) {
    // This needs a count of zero for the module, not just an unchanged one, so an object still
    // alive from outside this test would fail it too.
    EXPECT_EQ(S_OK, DllCanUnloadNow());
    IQKClassFactory* factory = NullObjectFactory();
    EXPECT_EQ(S_FALSE, DllCanUnloadNow()) << "a factory is alive";
    void* pv = kMarker;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IUnknown, &pv));
    // The factory goes first, so the next check sees the component alone holding the module. The 0
    // also shows that the component keeps no reference to the factory that made it.
    EXPECT_EQ(0u, factory->Release());
    EXPECT_EQ(S_FALSE, DllCanUnloadNow()) << "a component is alive";
    EXPECT_EQ(0u, static_cast<IUnknown*>(pv)->Release());
    EXPECT_EQ(S_OK, DllCanUnloadNow());
}

TEST_F(FrameworkTest, RegistrationChangesNothing) {
    EXPECT_EQ(S_OK, DllRegisterServer());
    EXPECT_EQ(S_OK, DllUnregisterServer());
    // Neither registration call may leave an object behind that would keep the module loaded.
    EXPECT_EQ(S_OK, DllCanUnloadNow());
}

TEST_F(FrameworkTest, FactoryAnswersItsThreeInterfacesWithOnePointer) {
    IQKClassFactory* factory = NullObjectFactory();
    const IID* iids[] = {&IID_IUnknown, &IID_IClassFactory, &IID_IQKClassFactory};
    for (const IID* iid : iids) {
        void* pv = kMarker;
        ASSERT_EQ(S_OK, factory->QueryInterface(*iid, &pv));
        // Compared as plain addresses: callers such as NullObjectFactory cast the void pointer
        // without knowing which of the three interfaces was asked for.
        EXPECT_EQ(static_cast<void*>(factory), pv);
        // One reference from NullObjectFactory and one from the query. The Release below takes the
        // count back to 1 for the next round.
        EXPECT_EQ(2u, RefCount(factory));
        factory->Release();
    }
    void* pv = kMarker;
    EXPECT_EQ(E_NOINTERFACE, factory->QueryInterface(kIidOther, &pv));
    EXPECT_EQ(nullptr, pv);
    EXPECT_EQ(1u, RefCount(factory)) << "a refused query leaves the count";
    EXPECT_EQ(0u, factory->Release());
}

TEST_F(FrameworkTest, NullObjectIdentityAndCounting) {
    IQKClassFactory* factory = NullObjectFactory();
    void* pv = kMarker;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IUnknown, &pv));
    // Released before counting, so the single extra object found below is the component itself.
    factory->Release();
    IUnknown* object = static_cast<IUnknown*>(pv);
    EXPECT_EQ(m_liveAtStart + 1, Live());

    void* same = kMarker;
    ASSERT_EQ(S_OK, object->QueryInterface(IID_IUnknown, &same));
    // COM's identity rule: asking an object for IUnknown gives the same pointer each time, which
    // is how callers tell whether two interfaces belong to one object.
    EXPECT_EQ(pv, same);
    EXPECT_EQ(1u, object->Release());

    void* none = kMarker;
    EXPECT_EQ(E_NOINTERFACE, object->QueryInterface(IID_IClassFactory, &none));
    EXPECT_EQ(nullptr, none);

    // The answer 2 also proves that the refused query above added nothing: the count was still 1.
    EXPECT_EQ(2u, object->AddRef());
    EXPECT_EQ(1u, object->Release());
    EXPECT_EQ(0u, object->Release());
    EXPECT_EQ(m_liveAtStart, Live()) << "the last Release destroys the object";
}

TEST_F(FrameworkTest, CreationPathsOnTheNullObjectFactory) {
    // Never called: only the addresses are passed.
    alignas(void*) char outerObject[sizeof(void*)] = {};
    IUnknown* outer = reinterpret_cast<IUnknown*>(outerObject);
    IUnknown* host = reinterpret_cast<IUnknown*>(outerObject);
    // hosted picks the creation call, and host is passed on for that call alone. An outer object
    // with IUnknown separates the two paths: plain creation ignores it and succeeds, while hosted
    // creation runs Init, which refuses it.
    struct Case {
        const char* name;
        bool hosted;
        IUnknown* host;
        IUnknown* outer;
        const IID* iid;
        HRESULT hr;
    } cases[] = {
        {"plain, no outer, IUnknown", false, nullptr, nullptr, &IID_IUnknown, S_OK},
        {"plain, outer with IUnknown: a standalone object", false, nullptr, outer, &IID_IUnknown, S_OK},
        {"plain, outer with IClassFactory", false, nullptr, outer, &IID_IClassFactory, E_INVALIDARG},
        {"plain, interface it lacks", false, nullptr, nullptr, &IID_IClassFactory, E_NOINTERFACE},
        {"hosted, no host table needed", true, nullptr, nullptr, &IID_IUnknown, S_OK},
        {"hosted, host table ignored", true, host, nullptr, &IID_IUnknown, S_OK},
        {"hosted, outer with IUnknown refused by Init", true, nullptr, outer, &IID_IUnknown, E_INVALIDARG},
        {"hosted, outer with another interface", true, nullptr, outer, &kIidOther, E_INVALIDARG},
        {"hosted, interface it lacks", true, nullptr, nullptr, &kIidOther, E_NOINTERFACE},
    };
    // One factory serves all cases, so a case that disturbed its count would show up in the live
    // counts of the later ones.
    IQKClassFactory* factory = NullObjectFactory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* pv = kMarker;
        HRESULT hr = c.hosted ? factory->CreateInstanceWithHost(c.host, c.outer, *c.iid, &pv)
                              : factory->CreateInstance(c.outer, *c.iid, &pv);
        EXPECT_EQ(c.hr, hr);
        if (c.hr == S_OK) {
            ASSERT_NE(nullptr, pv);
            ASSERT_NE(kMarker, pv);
            // The base plus 2: one for the factory, one for the component. This is checked before
            // the Release, and the count after the loop body's branches must be back at plus 1.
            EXPECT_EQ(m_liveAtStart + 2, Live()) << "the factory and the new object";
            EXPECT_EQ(1u, RefCount(static_cast<IUnknown*>(pv)));
            EXPECT_EQ(0u, static_cast<IUnknown*>(pv)->Release());
        } else {
            EXPECT_EQ(nullptr, pv);
        }
        EXPECT_EQ(m_liveAtStart + 1, Live()) << "only the factory is left";
    }
    factory->Release();
}

TEST_F(FrameworkTest, CreationFailuresLeaveNothingAlive) {
    struct Case {
        const char* name;
        // A lambda without captures converts to this plain function pointer, which lets cases with
        // different template arguments share one table. Each one builds a temporary factory that
        // is gone when its return statement ends or its statement completes.
        HRESULT (*create)(void** ppv);
        HRESULT hr;
    } cases[] = {
        {"allocation fails",
         [](void** ppv) { return TStdClsFactory<NoMemory>().CreateInstanceWithHost(nullptr, nullptr, IID_IUnknown, ppv); },
         E_UNEXPECTED},
        {"Init fails: its code",
         [](void** ppv) { return TStdClsFactory<FailsInit>().CreateInstanceWithHost(nullptr, nullptr, IID_IUnknown, ppv); },
         static_cast<HRESULT>(0x80001234L)},
        {"Init throws: the guard deletes the object",
         [](void** ppv) {
             return TStdClsFactory<ThrowsInInit>().CreateInstanceWithHost(nullptr, nullptr, IID_IUnknown, ppv);
         },
         E_UNEXPECTED},
        {"plain creation runs no Init",
         [](void** ppv) {
             HRESULT hr = TStdClsFactory<ThrowsInInit>().CreateInstance(nullptr, IID_IUnknown, ppv);
             // Here success is expected although Init would throw, which proves that
             // CreateInstance doesn't call it. The object is released and the pointer cleared so
             // that the checks in the loop hold for this case as well.
             if (*ppv) static_cast<IUnknown*>(*ppv)->Release();
             *ppv = nullptr;
             return hr;
         },
         S_OK},
        {"Init hands out and releases its interface",
         [](void** ppv) {
             HRESULT hr =
                 TStdClsFactory<HandsOutAndReleasesInInit>().CreateInstanceWithHost(nullptr, nullptr, IID_IUnknown, ppv);
             if (*ppv) {
                 // The count must be exactly 1 when the object arrives: the reference the factory
                 // held during Init has not been left on top of the caller's.
                 EXPECT_EQ(0u, static_cast<IUnknown*>(*ppv)->Release());
             }
             *ppv = nullptr;
             return hr;
         },
         S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken for each case, before its factory exists, so the comparison at the end covers the
        // factory as well as the object.
        LONG before = Live();
        void* pv = kMarker;
        EXPECT_EQ(c.hr, c.create(&pv));
        EXPECT_EQ(nullptr, pv);
        EXPECT_EQ(before, Live());
    }
}

TEST_F(FrameworkTest, AnOuterObjectWithAnotherInterfaceAllocatesNothing) {
    alignas(void*) char outerObject[sizeof(void*)] = {};
    IUnknown* outer = reinterpret_cast<IUnknown*>(outerObject);
    // A local variable whose lifetime is the test's scope; the test takes no reference on it and
    // calls it directly.
    TStdClsFactory<CountsAllocations> factory;
    g_allocations = 0;
    void* pv = kMarker;
    EXPECT_EQ(E_INVALIDARG, factory.CreateInstance(outer, IID_IClassFactory, &pv));
    EXPECT_EQ(nullptr, pv);
    pv = kMarker;
    EXPECT_EQ(E_INVALIDARG, factory.CreateInstanceWithHost(nullptr, outer, kIidOther, &pv));
    EXPECT_EQ(nullptr, pv);
    // Both refusals were decided from the arguments before any memory was asked for. The next call
    // raises the counter to 1, which shows that it does work.
    EXPECT_EQ(0, g_allocations);
    // With IUnknown, plain creation makes a standalone object.
    pv = kMarker;
    EXPECT_EQ(S_OK, factory.CreateInstance(outer, IID_IUnknown, &pv));
    EXPECT_EQ(1, g_allocations);
    EXPECT_EQ(0u, static_cast<IUnknown*>(pv)->Release());
}

TEST_F(FrameworkTest, ClassTableOperationsAreTheSameOnEveryFactory) {
    const CLSID* classes[] = {&CLSID_QKNullObject, &kClsidScanCfg};
    for (const CLSID* clsid : classes) {
        void* pv = kMarker;
        ASSERT_EQ(S_OK, DllGetClassObject(*clsid, IID_IQKClassFactory, &pv));
        IQKClassFactory* factory = static_cast<IQKClassFactory*>(pv);

        // The do-nothing class isn't counted, so index 0 below means the scan class and index 1 is
        // already outside.
        EXPECT_EQ(1, factory->GetClassCount()) << "one listed class after the do-nothing row";
        CLSID marker;
        // Filled with a pattern so that a call that returned the pointer without writing the id
        // would be noticed.
        memset(&marker, 0xCC, sizeof marker);
        CLSID* returned = factory->GetClassIdAt(&marker, 0);
        EXPECT_EQ(&marker, returned) << "the explicit slot returns the result pointer";
        EXPECT_TRUE(qkdk::qkcom::GuidEqual(kClsidScanCfg, marker));
        EXPECT_TRUE(qkdk::qkcom::GuidEqual(kClsidScanCfg, factory->GetClassIdAt(0)));
        // Outside the listed classes nothing past the table is read.
        EXPECT_TRUE(qkdk::qkcom::GuidEqual(GUID{}, factory->GetClassIdAt(1)));
        EXPECT_TRUE(qkdk::qkcom::GuidEqual(GUID{}, factory->GetClassIdAt(-1)));

        // A listed class, the do-nothing class and an unknown id all get an empty text, not null,
        // so a caller can read the result without a check.
        const CLSID* names[] = {&kClsidScanCfg, &CLSID_QKNullObject, &kIidOther};
        for (const CLSID* name : names) {
            const WCHAR* text = factory->GetClassNameOf(*name);
            ASSERT_NE(nullptr, text);
            EXPECT_EQ(0, text[0]);
        }
        EXPECT_EQ(S_OK, factory->LockServer(TRUE));
        EXPECT_EQ(S_OK, factory->LockServer(FALSE));
        EXPECT_EQ(1u, RefCount(factory)) << "LockServer has no effect";

        // An outer object with another interface is refused on every factory.
        alignas(void*) char outerObject[sizeof(void*)] = {};
        pv = kMarker;
        EXPECT_EQ(E_INVALIDARG,
                  factory->CreateInstance(reinterpret_cast<IUnknown*>(outerObject), IID_IClassFactory, &pv));
        EXPECT_EQ(nullptr, pv);
        factory->Release();
    }
}

TEST_F(FrameworkTest, InitWithoutHost) {
    alignas(void*) char dummy[sizeof(void*)] = {};
    CNullObjcetUnkown* object = new CNullObjcetUnkown();
    // Made with new, the object has no reference yet. This one makes the Release at the end the
    // last, and TearDown would report the object if it survived.
    object->AddRef();
    EXPECT_EQ(S_OK, object->InitWithoutHost(nullptr));
    // The same object accepts a null outer object and then refuses a non-null one, so the answer
    // depends on the argument and not on an earlier call.
    EXPECT_EQ(E_INVALIDARG, object->InitWithoutHost(reinterpret_cast<IUnknown*>(dummy)));
    object->Release();

    TStdClsFactory<CNullObjcetUnkown>* factory = new TStdClsFactory<CNullObjcetUnkown>();
    factory->AddRef();
    EXPECT_EQ(S_OK, factory->InitWithoutHost(nullptr));
    EXPECT_EQ(E_INVALIDARG, factory->InitWithoutHost(reinterpret_cast<IUnknown*>(dummy)));
    // The first argument is the host and the second the outer object: a host is accepted here,
    // while the same address given as outer object is refused above.
    EXPECT_EQ(S_OK, factory->Init(reinterpret_cast<IUnknown*>(dummy), nullptr));
    factory->Release();
}
