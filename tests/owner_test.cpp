// The owners of handles and of component references: each closes or releases
// exactly what it holds, once, through the platform table, and nothing for
// the empty value of its kind.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "util/com_ref.h"
#include "util/handle.h"
#include "vtlscancfg_qkcom.h"

using vtl::platform::g_win32;
using vtltest::ScopedWin32Override;

namespace {

// The journal that the fakes below append to and the tests compare. It is file-wide because the
// platform table holds plain function pointers, which can carry no state of their own.
std::vector<std::string> g_closes;

// Joins the function's name and the handle's value in decimal, so one string comparison checks
// both: CloseHandle on 0x40 reads "CloseHandle 64", on null "CloseHandle 0".
std::string Entry(const char* fn, const void* h) {
    return std::string(fn) + " " + std::to_string(reinterpret_cast<uintptr_t>(h));
}
LONG WINAPI FakeRegClose(HKEY h) {
    g_closes.push_back(Entry("RegCloseKey", h));
    return ERROR_SUCCESS;
}
BOOL WINAPI FakeCloseHandle(HANDLE h) {
    g_closes.push_back(Entry("CloseHandle", h));
    return TRUE;
}
BOOL WINAPI FakeReleaseMutex(HANDLE h) {
    g_closes.push_back(Entry("ReleaseMutex", h));
    return TRUE;
}
// Null is LocalFree's answer for success; a failure would hand the handle back.
HLOCAL WINAPI FakeLocalFree(HLOCAL h) {
    g_closes.push_back(Entry("LocalFree", h));
    return nullptr;
}

// Turns a bare number into a handle of the wanted type. No object stands behind it, so it may only
// reach the fakes.
template <class H>
H Fake(uintptr_t v) {
    return reinterpret_cast<H>(v);
}

// Puts the four fakes into the platform table for as long as the fixture object lives. GoogleTest
// builds a new fixture for each test, so each starts with an empty journal.
class HandleOwner : public testing::Test {
protected:
    HandleOwner() { g_closes.clear(); }
    ScopedWin32Override<decltype(&::RegCloseKey)> m_reg{g_win32.RegCloseKey, &FakeRegClose};
    ScopedWin32Override<decltype(&::CloseHandle)> m_close{g_win32.CloseHandle, &FakeCloseHandle};
    ScopedWin32Override<decltype(&::ReleaseMutex)> m_release{g_win32.ReleaseMutex, &FakeReleaseMutex};
    ScopedWin32Override<decltype(&::LocalFree)> m_free{g_win32.LocalFree, &FakeLocalFree};
};

// Every kind: what its owner does with its own empty value, with the other
// kinds' empty value (a real handle for it), and with a handle.
template <class Owner>
std::vector<std::string> Lifetime(typename Owner::Handle h) {
    // Clears what earlier calls recorded, so that the result holds this one owner's closes alone.
    g_closes.clear();
    { Owner owner(h); }
    // The inner block has already ended the owner. Were it a local of the function itself, the
    // journal would be copied before its destructor ran and the close would be missing.
    return g_closes;
}

TEST_F(HandleOwner, EachKindClosesWithItsFunctionAndSkipsItsEmptyValue) {
    HANDLE const invalid = INVALID_HANDLE_VALUE;
    HANDLE const h = Fake<HANDLE>(0x40);
    using vtl::util::FileHandle;
    using vtl::util::HeldMutex;
    using vtl::util::KernelHandle;
    using vtl::util::LocalMemory;
    using vtl::util::RegKey;

    EXPECT_EQ(std::vector<std::string>{}, Lifetime<RegKey>(nullptr));
    EXPECT_EQ(std::vector<std::string>{Entry("RegCloseKey", h)}, Lifetime<RegKey>(Fake<HKEY>(0x40)));
    // A predefined root key gets no special treatment: the owner passes it to RegCloseKey like an
    // opened one.
    EXPECT_EQ(std::vector<std::string>{Entry("RegCloseKey", HKEY_LOCAL_MACHINE)}, Lifetime<RegKey>(HKEY_LOCAL_MACHINE));

    // A file's empty value is INVALID_HANDLE_VALUE, because that is what CreateFileW returns on
    // failure; the other kinds use null.
    EXPECT_EQ(std::vector<std::string>{}, Lifetime<FileHandle>(invalid));
    EXPECT_EQ(std::vector<std::string>{Entry("CloseHandle", h)}, Lifetime<FileHandle>(h));
    EXPECT_EQ(std::vector<std::string>{Entry("CloseHandle", nullptr)}, Lifetime<FileHandle>(nullptr))
        << "null is not a file's empty value";

    EXPECT_EQ(std::vector<std::string>{}, Lifetime<KernelHandle>(nullptr));
    EXPECT_EQ(std::vector<std::string>{Entry("CloseHandle", h)}, Lifetime<KernelHandle>(h));

    EXPECT_EQ(std::vector<std::string>{}, Lifetime<HeldMutex>(nullptr));
    EXPECT_EQ(std::vector<std::string>{Entry("ReleaseMutex", h)}, Lifetime<HeldMutex>(h));

    EXPECT_EQ(std::vector<std::string>{}, Lifetime<LocalMemory>(nullptr));
    EXPECT_EQ(std::vector<std::string>{Entry("LocalFree", h)}, Lifetime<LocalMemory>(h));

    EXPECT_FALSE(FileHandle().Valid());
    EXPECT_EQ(invalid, FileHandle().Get());
    EXPECT_FALSE(RegKey().Valid());
    EXPECT_TRUE(FileHandle(nullptr).Valid());
}

TEST_F(HandleOwner, ResetDetachMoveAndReceiveCloseEachHandleOnce) {
    HANDLE const a = Fake<HANDLE>(0xA0);
    HANDLE const b = Fake<HANDLE>(0xB0);
    HANDLE const c = Fake<HANDLE>(0xC0);
    {
        vtl::util::FileHandle file(a);
        file.Reset(b);  // a goes at once
        EXPECT_EQ(std::vector<std::string>{Entry("CloseHandle", a)}, g_closes);
        EXPECT_EQ(b, file.Get());

        vtl::util::FileHandle moved(std::move(file));
        // Reading the moved-from owner is intended: it must be empty, or b would be closed by both
        // owners.
        EXPECT_FALSE(file.Valid());
        EXPECT_EQ(b, moved.Get());

        vtl::util::FileHandle other(c);
        other = std::move(moved);  // c goes, b is other's now
        // The extra parentheses keep the comma in the brace list from splitting the macro's
        // arguments.
        EXPECT_EQ((std::vector<std::string>{Entry("CloseHandle", a), Entry("CloseHandle", c)}), g_closes);

        EXPECT_EQ(b, other.Detach());
        EXPECT_FALSE(other.Valid());
        vtl::util::FileHandle& same = other;
        other = std::move(same);  // to itself: nothing
    }
    // All three owners are empty when the block ends, so the list is the same as before and b
    // never appears in it.
    EXPECT_EQ((std::vector<std::string>{Entry("CloseHandle", a), Entry("CloseHandle", c)}), g_closes)
        << "a detached handle is the caller's";

    g_closes.clear();
    {
        vtl::util::RegKey key(Fake<HKEY>(0x10));
        // Receive empties the owner and returns the address of its handle, to be passed as an open
        // call's out-parameter.
        HKEY* slot = key.Receive();
        EXPECT_EQ(std::vector<std::string>{Entry("RegCloseKey", Fake<HKEY>(0x10))}, g_closes)
            << "what it held goes before the open";
        EXPECT_EQ(nullptr, *slot);
        *slot = Fake<HKEY>(0x20);  // what an open writes
    }
    // 0x20 was written only through the slot, yet the owner closes it at the end of its scope: the
    // journal reads 16, then 32.
    EXPECT_EQ((std::vector<std::string>{Entry("RegCloseKey", Fake<HKEY>(0x10)), Entry("RegCloseKey", Fake<HKEY>(0x20))}),
              g_closes);
}

// --- ComRef ------------------------------------------------------------------------

// Counts its references; answers IUnknown and nothing else.
class Counted : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (memcmp(&riid, &IID_IUnknown, sizeof(IID)) == 0) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = reinterpret_cast<void*>(1);  // a refusal that leaves something behind must not be kept
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        events.push_back("+" + std::to_string(m_id));
        return static_cast<ULONG>(++refs);
    }
    // Reaching zero deletes nothing, since the tests keep these objects on the stack and read refs
    // afterwards.
    ULONG STDMETHODCALLTYPE Release() override {
        events.push_back("-" + std::to_string(m_id));
        return static_cast<ULONG>(--refs);
    }
    // The log is held by reference, so several objects can write to one list and the order of
    // events between them shows. It must outlive them.
    explicit Counted(int id, std::vector<std::string>& log) : events(log), m_id(id) {}
    std::vector<std::string>& events;
    LONG refs = 1;  // the one the test made it with

private:
    int m_id;
};

typedef vtl::util::ComRef<IUnknown> Ref;
typedef std::vector<std::string> Events;

// Follows two counts. One goes 1, 2 (b copies a), 1 (b takes two), 0 (a lets go); two goes 1, 2
// (Share), 3 (b copies c), 2 (c's old reference goes), 1 (c ends).
TEST(ComRef, EachReferenceIsReleasedOnceAndTheNewIsTakenBeforeTheOldGoes) {
    Events events;
    Counted one(1, events), two(2, events);
    {
        Ref a = Ref::Adopt(&one);  // takes the test's reference: no AddRef
        EXPECT_EQ(Events{}, events);
        Ref b = a;  // its own
        Ref c = Ref::Share(&two);
        EXPECT_EQ((Events{"+1", "+2"}), events);
        events.clear();

        b = c;  // two gains one before one loses one
        EXPECT_EQ((Events{"+2", "-1"}), events);
        Ref& same = b;
        b = same;
        c = std::move(b);  // c's old reference goes, b's moves
        // The first two events are from b = c and the last from the move; assigning b to itself
        // added none.
        EXPECT_EQ((Events{"+2", "-1", "-2"}), events);
        EXPECT_EQ(nullptr, b);
        EXPECT_EQ(&two, c.Get());
        events.clear();

        IUnknown* mine = a.Detach();
        EXPECT_EQ(&one, mine);
        EXPECT_FALSE(a);
        // Attach takes the pointer over without AddRef, mirroring Detach, so the pair leaves the
        // count and the log untouched.
        a.Attach(mine);
        a.Attach(nullptr);  // releases one
        EXPECT_EQ(Events{"-1"}, events);
        events.clear();
    }
    EXPECT_EQ(Events{"-2"}, events) << "c at the end of its scope";
    EXPECT_EQ(0, one.refs) << "adopted: the test's reference went too";
    EXPECT_EQ(1, two.refs) << "shared: the test's reference stays";
}

TEST(ComRef, QueryFromKeepsOnlyASuccessfulAnswer) {
    Events events;
    Counted one(1, events), held(2, events);
    Ref field = Ref::Adopt(&held);

    // The refusal writes the address 1 into the out-parameter. If field kept it, its next release
    // would call through that address.
    EXPECT_EQ(E_NOINTERFACE, field.QueryFrom(&one, IID_IClassFactory));
    EXPECT_EQ(nullptr, field) << "the old reference goes, the refusal's leftovers are not kept";
    EXPECT_EQ(Events{"-2"}, events);

    EXPECT_EQ(S_OK, field.QueryFrom(&one, IID_IUnknown));
    EXPECT_EQ(&one, field.Get());
    // One from the test plus the one QueryInterface added; a further AddRef in QueryFrom would
    // make it 3.
    EXPECT_EQ(2, one.refs);
    field.Reset();
    // The second Reset finds field empty and must do nothing; another release would take the count
    // to 0.
    field.Reset();
    EXPECT_EQ(1, one.refs);
}

// What a call writes through PutVoid is owned once the call's expression
// ends; what was held before goes before the call.
TEST(ComRef, PutVoidReleasesTheOldAndOwnsWhatTheCallWrote) {
    Events events;
    Counted one(1, events), held(2, events);
    Ref field = Ref::Adopt(&held);
    // The argument is evaluated before the body runs, so the check inside sees what PutVoid itself
    // has released. The pointer is written without AddRef, which hands over the test's own
    // reference.
    auto answer = [&](void** ppv) {
        EXPECT_EQ(Events{"-2"}, events) << "the old reference is gone before the call";
        *ppv = static_cast<IUnknown*>(&one);
        return S_OK;
    };
    EXPECT_EQ(S_OK, answer(field.PutVoid()));
    EXPECT_EQ(&one, field.Get());
    EXPECT_EQ(Events{"-2"}, events) << "no AddRef: the call's reference is taken over";
    field.Reset();
    EXPECT_EQ(0, one.refs);
    EXPECT_EQ(0, held.refs);

    // S_FALSE comes back only if the slot was null on entry, and E_FAIL otherwise. Nothing is
    // written, so field must stay empty.
    auto none = [](void** ppv) { return *ppv == nullptr ? S_FALSE : E_FAIL; };
    EXPECT_EQ(S_FALSE, none(field.PutVoid())) << "the out-parameter starts null";
    EXPECT_EQ(nullptr, field);
}

}  // namespace
