// The handle table: arrays of slots, each worked by compare-and-swap on one
// atomic word.
//
// A handle's number comes from a counter that runs through every number of
// the range before it starts again (a number still open then is skipped), so
// a number comes back only after a quarter of a billion handles. The slot of
// a number is fixed by its low bits in each array: the first array has
// kFirstSlots slots, each further one twice as many as the one before; a
// number lives in the first array whose slot for it was free when it was
// given out. A lookup reads the slot of the number in each array in turn
// (almost always the first) and takes it when the slot holds that number.
//
// A slot's word: the number (high 32 bits), how many calls use the slot now,
// whether it holds a file, and its phase:
//   free      holds nothing (the word is 0);
//   reserved  being filled by AddHandle, or emptied by the one who closed it;
//   open      looked up by number;
//   closing   closed while calls still use it: the last of them empties it.
// What the slot holds (descriptor or object) is written only by the one who
// has it reserved, or by the last user of a closing slot, and published by
// the store that opens (or frees) the slot.
#include "platform/posix/handles.h"

#include <errno.h>
#include <stdint.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

namespace vtl {
namespace platform {
namespace posix {

struct HandleSlot {
    std::atomic<uint64_t> word{0};
    int fd = -1;  // a file's slot: its descriptor
    // Another object's slot: its std::shared_ptr, built in place while open
    // (so that the slots need no destructor at exit).
    alignas(std::shared_ptr<HandleObject>) unsigned char object[sizeof(std::shared_ptr<HandleObject>)] = {};

    std::shared_ptr<HandleObject>* Object() { return reinterpret_cast<std::shared_ptr<HandleObject>*>(object); }
};

namespace {

constexpr uintptr_t kFirstHandle = 0x100;
constexpr uintptr_t kLastHandle = 0x3FFFFFFC;
constexpr uint64_t kHandleNumbers = (kLastHandle - kFirstHandle) / 4 + 1;

constexpr uint64_t kPhaseMask = 3;
constexpr uint64_t kFree = 0;
constexpr uint64_t kReserved = 1;
constexpr uint64_t kOpen = 2;
constexpr uint64_t kClosing = 3;
constexpr uint64_t kFileBit = 4;
constexpr uint64_t kOneUser = 8;
constexpr uint64_t kUsersMask = 0xFFFFFFF8ull;

constexpr uint64_t Phase(uint64_t word) { return word & kPhaseMask; }
constexpr uint64_t Users(uint64_t word) { return (word & kUsersMask) / kOneUser; }
constexpr uintptr_t NumberOf(uint64_t word) { return static_cast<uintptr_t>(word >> 32); }
constexpr uint64_t Word(uintptr_t number, uint64_t phase) { return (static_cast<uint64_t>(number) << 32) | phase; }

constexpr size_t kFirstSlots = 256;
constexpr int kMaxArrays = 16;  // 256 x (2^16 - 1) slots in all

HandleSlot g_firstSlots[kFirstSlots];
std::atomic<HandleSlot*> g_arrays[kMaxArrays] = {{g_firstSlots}};
std::atomic<int> g_arrayCount{1};
std::mutex g_growLock;  // only while an array is added
std::atomic<uint64_t> g_nextNumber{0};

// How many numbers in a row may find no free slot before the table grows.
constexpr int kMissesBeforeGrowing = 8;

HandleSlot* SlotIn(int array, uintptr_t number) {
    const size_t slots = kFirstSlots << array;
    return &g_arrays[array].load(std::memory_order_acquire)[(number / 4) & (slots - 1)];
}

bool IsHandleNumber(uintptr_t number) {
    return number >= kFirstHandle && number <= kLastHandle && number % 4 == 0;
}

// The slot that holds the number in any phase, or null.
HandleSlot* SlotHolding(uintptr_t number, uint64_t* word) {
    const int arrays = g_arrayCount.load(std::memory_order_acquire);
    for (int a = 0; a < arrays; ++a) {
        HandleSlot* slot = SlotIn(a, number);
        *word = slot->word.load(std::memory_order_acquire);
        if (NumberOf(*word) == number) return slot;
    }
    return nullptr;
}

// Empties a slot that the caller alone has (reserved, or closing with no
// user left): closes its descriptor or lets go of its object, then frees it.
void Empty(HandleSlot* slot, uint64_t word) {
    if (word & kFileBit) {
        UniqueFd closing(slot->fd);  // closes it, errno kept
        slot->fd = -1;
    } else {
        std::shared_ptr<HandleObject>* object = slot->Object();
        object->~shared_ptr();
    }
    slot->word.store(kFree, std::memory_order_release);
}

// The open slot of a handle with one more user, or null.
HandleSlot* Use(HANDLE handle, uint64_t* word) {
    const uintptr_t number = reinterpret_cast<uintptr_t>(handle);
    if (!IsHandleNumber(number)) return nullptr;
    HandleSlot* slot = SlotHolding(number, word);
    if (slot == nullptr) return nullptr;
    while (NumberOf(*word) == number && Phase(*word) == kOpen) {
        if (slot->word.compare_exchange_weak(*word, *word + kOneUser, std::memory_order_acquire,
                                             std::memory_order_acquire)) {
            return slot;
        }
    }
    return nullptr;
}

// One user is done with the slot; the last user of a closed one empties it.
void Unuse(HandleSlot* slot) {
    const uint64_t before = slot->word.fetch_sub(kOneUser, std::memory_order_acq_rel);
    if (Phase(before) == kClosing && Users(before) == 1) Empty(slot, before - kOneUser);
}

// Adds an array twice the size of the last one, unless another thread has
// added one since arrays were counted. False when there can be no more.
bool Grow(int arrays) {
    std::lock_guard<std::mutex> guard(g_growLock);
    if (g_arrayCount.load(std::memory_order_acquire) != arrays) return true;
    if (arrays >= kMaxArrays) return false;
    HandleSlot* added = new (std::nothrow) HandleSlot[kFirstSlots << arrays];
    if (added == nullptr) return false;
    g_arrays[arrays].store(added, std::memory_order_release);
    g_arrayCount.store(arrays + 1, std::memory_order_release);
    return true;
}

// A free slot reserved for a new number, or null when the table can grow no
// more.
HandleSlot* Reserve(uintptr_t* number) {
    int misses = 0;
    for (;;) {
        const uintptr_t n = kFirstHandle + 4 * static_cast<uintptr_t>(
                                                   g_nextNumber.fetch_add(1, std::memory_order_relaxed) % kHandleNumbers);
        uint64_t word = 0;
        if (SlotHolding(n, &word) != nullptr) continue;  // still open from the counter's last round
        const int arrays = g_arrayCount.load(std::memory_order_acquire);
        for (int a = 0; a < arrays; ++a) {
            HandleSlot* slot = SlotIn(a, n);
            uint64_t expected = kFree;
            if (slot->word.compare_exchange_strong(expected, Word(n, kReserved), std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
                *number = n;
                return slot;
            }
        }
        if (++misses < kMissesBeforeGrowing) continue;
        if (!Grow(arrays)) return nullptr;
        misses = 0;
    }
}

}  // namespace

HANDLE AddHandle(std::shared_ptr<HandleObject> object) {
    uintptr_t number = 0;
    HandleSlot* slot = Reserve(&number);
    if (slot == nullptr) return nullptr;
    new (slot->object) std::shared_ptr<HandleObject>(std::move(object));
    slot->word.store(Word(number, kOpen), std::memory_order_release);
    return reinterpret_cast<HANDLE>(number);
}

HANDLE AddFileHandle(UniqueFd fd) {
    uintptr_t number = 0;
    HandleSlot* slot = Reserve(&number);
    if (slot == nullptr) return nullptr;  // fd closes the descriptor
    slot->fd = fd.Release();
    slot->word.store(Word(number, kOpen | kFileBit), std::memory_order_release);
    return reinterpret_cast<HANDLE>(number);
}

bool RemoveHandle(HANDLE handle) {
    const uintptr_t number = reinterpret_cast<uintptr_t>(handle);
    if (!IsHandleNumber(number)) return false;
    uint64_t word = 0;
    HandleSlot* slot = SlotHolding(number, &word);
    if (slot == nullptr) return false;
    while (NumberOf(word) == number && Phase(word) == kOpen) {
        // Unused: reserved by this call, which empties it now. In use: the
        // last user empties it.
        const uint64_t next = (word & ~kPhaseMask) | (Users(word) == 0 ? kReserved : kClosing);
        if (slot->word.compare_exchange_weak(word, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
            if (Users(word) == 0) Empty(slot, next);
            return true;
        }
    }
    return false;
}

HandleRef::~HandleRef() {
    if (m_slot != nullptr) Unuse(m_slot);
}

HandleRef UseHandle(HANDLE handle) {
    uint64_t word = 0;
    HandleSlot* slot = Use(handle, &word);
    if (slot == nullptr) return HandleRef();
    if (word & kFileBit) return HandleRef(slot, HandleObject::Kind::File, slot->fd, nullptr);
    HandleObject* object = slot->Object()->get();
    return HandleRef(slot, object->kind(), -1, object);
}

HandleRef LookupFileHandle(HANDLE handle) {
    HandleRef ref = UseHandle(handle);
    if (ref && ref.kind() == HandleObject::Kind::File) return ref;
    return HandleRef();
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
