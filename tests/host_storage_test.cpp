// The local host's two storages: the registry and memory give the same
// answers to the stores and to the host's own accessors, and the memory
// storage makes no platform call at all.
#include <gtest/gtest.h>

#include <atomic>

#include "scan_test_support.h"
#include "win32_wrap.h"

using namespace vtltest;
using vtl::platform::Win32Api;
using vtl::platform::Win32Slot;

namespace {

// Counts every platform call while it lives.
struct CountCalls {
    // The table the counted calls are passed on to. It is static because Call has to be a plain
    // function that can stand in a table slot, with no object to carry it.
    static inline Win32Api next;
    // Atomic, since platform calls may come from several threads at once.
    static inline std::atomic<int> calls{0};
    template <size_t I, class R, class... A>
    static R Call(A... args) {
        ++calls;
        // The slot number picks the member of the table, so this one template forwards for
        // functions of any signature and the program behaves as without counting.
        return (next.*Win32Slot<I>::kMember)(args...);
    }
};

class ScopedCallCount {
public:
    // Members are built before this body runs, so the wrappers are in place first and whatever
    // their setup may have counted is cleared here.
    ScopedCallCount() { CountCalls::calls = 0; }
    int Calls() const { return CountCalls::calls; }

private:
    ScopedWrapAll<CountCalls> m_counting;
};

const WCHAR kService[] = WTXT("PqsService");

// Plain values without pointers into the host, so the results of both runs can be checked together
// afterwards.
struct Answers {
    HRESULT getStored, getMissing, getOtherCase, readBlock, readAfterErase;
    DWORD stored, otherCase;
    size_t blockBytes, storedBlockSize;
    BYTE blockFirst, blockLast;
    bool storedAfterErase;
};

// The same steps on a host of either storage.
Answers Exercise(vtlhost::LocalHost& host) {
    // All zero, which is also what a run returns that stops early because no component was made.
    Answers a = {};
    host.EraseStore();
    EXPECT_TRUE(host.PutDword(kService, WTXT("TaskRoutine\\UseAI"), 7));
    HRESULT hr = E_UNEXPECTED;
    auto cfg = vtl::util::ComRef<IScanCfg>::Adopt(scantest::CreateHosted(host.Table(), &hr));
    EXPECT_EQ(S_OK, hr);
    if (cfg == nullptr) return a;
    ISettingsStore* settings = host.Settings();
    IBlockStore* blocks = host.Blocks();

    a.getStored = settings->GetDword(kService, WTXT("TaskRoutine\\UseAI"), &a.stored, 0, 0);
    DWORD unused = 0xCC;
    a.getMissing = settings->GetDword(kService, WTXT("TaskRoutine\\AlertSound"), &unused, 0, 0);
    // A missing value must leave the caller's variable as it was, not set it to zero.
    EXPECT_EQ(0xCCu, unused);
    // Written in lower case and read back below in mixed case: both storages have to treat service
    // and key names without regard to case.
    EXPECT_EQ(S_OK, settings->SetDword(WTXT("pqsservice"), WTXT("taskroutine\\alertsound"), 9, 0, 0, 0));
    a.getOtherCase = settings->GetDword(kService, WTXT("TaskRoutine\\AlertSound"), &a.otherCase, 0, 0);

    // A stored block longer than block 25 is handed out cut to its size.
    std::vector<BYTE> longBlock(SCANCFG_BLOCK25_SIZE + 5, 0x11);
    // Marks the last byte that belongs to block 25, with 0x11 on both sides. Reading 0x22 there
    // shows that the cut is neither one byte early nor shifted.
    longBlock[SCANCFG_BLOCK25_SIZE - 1] = 0x22;
    EXPECT_TRUE(host.PutBlock(longBlock.data(), static_cast<DWORD>(longBlock.size())));
    a.storedBlockSize = host.StoredBlock().size();
    std::vector<BYTE> buffer(SCANCFG_BLOCK25_SIZE + 5, 0xCC);
    a.readBlock = blocks->ReadBlock(SCANCFG_BLOCK_NUMBER, buffer.data());
    a.blockFirst = buffer[0];
    a.blockLast = buffer[SCANCFG_BLOCK25_SIZE - 1];
    a.blockBytes = host.Log().Named("IBlockStore::ReadBlock").back().bytes.size();
    // The buffer has five spare bytes filled with 0xCC, so a copy of the uncut block would show
    // here and not run past the memory.
    EXPECT_EQ(0xCC, buffer[SCANCFG_BLOCK25_SIZE]) << "written past block 25";

    host.EraseStore();
    // The store object existed before the erase, so it must look at the storage again and not
    // answer from what it read earlier.
    a.readAfterErase = blocks->ReadBlock(SCANCFG_BLOCK_NUMBER, buffer.data());
    DWORD value = 0;
    a.storedAfterErase = host.GetStoredDword(kService, WTXT("TaskRoutine\\UseAI"), &value);
    return a;
}

TEST(HostStorage, MemoryAnswersAsTheRegistryWithoutPlatformCalls) {
    ScopedRegistry reg;
    vtlhost::LocalHost inRegistry;
    const Answers r = Exercise(inRegistry);

    vtlhost::LocalHost inMemory(vtlhost::Storage::Memory);
    Answers m = {};
    {
        // The inner block limits the count to Exercise, which includes creating and ending the
        // component but not the construction of the host.
        ScopedCallCount count;
        m = Exercise(inMemory);
        EXPECT_EQ(0, count.Calls()) << "the memory storage called the platform";
    }
    // Both runs are held against the same fixed values and not just against each other, so a
    // mistake common to both still fails.
    for (const Answers* a : {&r, static_cast<const Answers*>(&m)}) {
        const char* which = a == &r ? "registry" : "memory";
        EXPECT_EQ(S_OK, a->getStored) << which;
        EXPECT_EQ(7u, a->stored) << which;
        EXPECT_EQ(vtlhost::kHrNotStored, a->getMissing) << which;
        EXPECT_EQ(S_OK, a->getOtherCase) << which;
        EXPECT_EQ(9u, a->otherCase) << which;
        EXPECT_EQ(SCANCFG_BLOCK25_SIZE + 5u, a->storedBlockSize) << which;
        EXPECT_EQ(S_OK, a->readBlock) << which;
        EXPECT_EQ(size_t(SCANCFG_BLOCK25_SIZE), a->blockBytes) << which;
        EXPECT_EQ(0x11, a->blockFirst) << which;
        EXPECT_EQ(0x22, a->blockLast) << which;
        EXPECT_EQ(vtlhost::kHrNotStored, a->readAfterErase) << which;
        EXPECT_FALSE(a->storedAfterErase) << which;
    }
}

}  // namespace
