// The registry tree: names compared without case, keys freed without recursion.
#include "platform/posix/reg_node.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>

#include "platform/fnv1a.h"

namespace vtl {
namespace platform {
namespace posix {

namespace {

// A name's character as the registry compares it: upper case for ASCII,
// Latin-1 and the basic Cyrillic and Greek letters.
char16_t FoldChar(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    if (c < 0xE0) return c;
    if (c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    if (c == 0xFF) return 0x178;
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 32);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
    return c;
}

// Orders names by length, then by their folded characters: folding keeps the
// length, so names equal without case are equal here, and most names of a
// key differ in length, which is the cheap test.
int CompareFolded(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x == y) continue;
        x = FoldChar(x);
        y = FoldChar(y);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace

bool SameRegName(std::u16string_view a, std::u16string_view b) { return CompareFolded(a, b) == 0; }

vtl::platform::WString FoldRegName(const vtl::platform::WString& name) {
    vtl::platform::WString out(name);
    for (char16_t& c : out) c = FoldChar(c);
    return out;
}

uint32_t RegNameHash(std::u16string_view name) {
    Fnv1a64Names f;
    for (char16_t c : name) f.Add(FoldChar(c));
    return static_cast<uint32_t>(f.h ^ (f.h >> 32));
}

namespace {

// Lists up to this long are searched item by item; longer ones are hashed.
constexpr uint32_t kListedItems = 8;

// Whether an item has that name: the hashes first, which settles most.
template <class T>
bool Named(const T* p, std::u16string_view name, uint32_t hash) {
    return p->name.hash() == hash && CompareFolded(p->name, name) == 0;
}

}  // namespace

bool operator==(const RegData& a, const RegData& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool operator==(const RegData& a, const std::vector<BYTE>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

template <class T>
size_t RegItems<T>::size() const {
    if (Table* t = GetTable()) return t->count;
    size_t n = 0;
    for (T* p = First(); p; p = p->next) ++n;
    return n;
}

template <class T>
void RegItems<T>::SetFirst(T* first) {
    if (Table* t = GetTable()) t->first = first;
    else m_bits = reinterpret_cast<uintptr_t>(first);
}

template <class T>
T* RegItems<T>::Find(std::u16string_view name, uint32_t hash) const {
    const Table* t = GetTable();
    if (!t) {
        for (T* p = First(); p; p = p->next)
            if (Named(p, name, hash)) return p;
        return nullptr;
    }
    const uint32_t mask = t->slotCount - 1;
    const uint32_t* hashes = t->Hashes();
    for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
        T* p = t->slots[i];
        if (!p) return nullptr;
        if (hashes[i] == hash && CompareFolded(p->name, name) == 0) return p;
    }
}

template <class T>
void RegItems<T>::Put(Table* t, T* item, uint32_t hash) {
    const uint32_t mask = t->slotCount - 1;
    uint32_t i = hash & mask;
    while (t->slots[i]) i = (i + 1) & mask;
    t->slots[i] = item;
    t->Hashes()[i] = hash;
}

// A table grows when more than this part of its slots (in fifths) would be
// taken: probing compares the hashes beside the slots, which stays cheap.
constexpr uint32_t kFullFifths = 4;

template <class T>
void RegItems<T>::Index(RegArena& arena, uint32_t count, T* first, T* last, uint32_t room) {
    // The table is made anew, from the old one's slots and hashes where there
    // is one; the old one goes back to the arena.
    Table* t = static_cast<Table*>(arena.Allocate(Table::Bytes(room), alignof(Table)));
    t->first = first;
    t->last = last;
    t->count = count;
    t->slotCount = room;
    std::fill(t->slots, t->slots + room, nullptr);
    if (Table* old = GetTable()) {
        for (uint32_t i = 0; i < old->slotCount; ++i)
            if (old->slots[i]) Put(t, old->slots[i], old->Hashes()[i]);
        Put(t, last, last->name.hash());  // the item being added
        arena.Give(old, Table::Bytes(old->slotCount));
    } else {
        for (T* p = first; p; p = p->next) Put(t, p, p->name.hash());
    }
    m_bits = reinterpret_cast<uintptr_t>(t) | 1;
}

template <class T>
void RegItems<T>::Add(RegArena& arena, T* item) {
    item->next = nullptr;
    Table* t = GetTable();
    if (!t) {
        T* first = First();
        if (!first) {
            m_bits = reinterpret_cast<uintptr_t>(item);
            return;
        }
        uint32_t count = 2;
        T* end = first;
        for (; end->next; end = end->next) ++count;
        end->next = item;
        if (count > kListedItems) Index(arena, count, first, item, 2 * kListedItems);
        return;
    }
    t->last->next = item;
    t->last = item;
    const uint32_t count = ++t->count;
    if (5 * static_cast<uint64_t>(count) > static_cast<uint64_t>(kFullFifths) * t->slotCount) {
        Index(arena, count, t->first, item, 2 * t->slotCount);
        return;
    }
    Put(t, item, item->name.hash());
}

template <class T>
bool RegItems<T>::Remove(std::u16string_view name) {
    const uint32_t hash = RegNameHash(name);
    T* prev = nullptr;
    T* p = First();
    while (p && !Named(p, name, hash)) {
        prev = p;
        p = p->next;
    }
    if (!p) return false;
    if (prev) prev->next = p->next;
    else SetFirst(p->next);
    Table* t = GetTable();
    if (!t) return true;
    if (t->last == p) t->last = prev;
    --t->count;
    // Taken out of the table by clearing its slot and putting back the run
    // of items after it.
    const uint32_t mask = t->slotCount - 1;
    uint32_t* hashes = t->Hashes();
    uint32_t i = hash & mask;
    while (t->slots[i] != p) i = (i + 1) & mask;
    t->slots[i] = nullptr;
    for (uint32_t j = (i + 1) & mask; t->slots[j]; j = (j + 1) & mask) {
        T* q = t->slots[j];
        const uint32_t h = hashes[j];
        t->slots[j] = nullptr;
        Put(t, q, h);
    }
    if (!t->first) m_bits = 0;  // (the table stays in the arena until the tree goes)
    return true;
}

template class RegItems<RegNode>;
template class RegItems<RegValue>;

RegArena::~RegArena() {
    while (m_block) {
        Block* prev = m_block->prev;
        if (m_block->hugeAligned) ::operator delete(m_block, std::align_val_t(kHugePage));
        else ::operator delete(m_block);
        m_block = prev;
    }
}

void* RegArena::Allocate(size_t size, size_t align) {
    if (m_givenLeft) {
        const size_t givenPad = (align - reinterpret_cast<uintptr_t>(m_givenAt) % align) % align;
        if (size + givenPad <= m_givenLeft) {
            void* p = m_givenAt + givenPad;
            m_givenAt += givenPad + size;
            m_givenLeft -= givenPad + size;
            return p;
        }
    }
    const size_t pad = (align - reinterpret_cast<uintptr_t>(m_at) % align) % align;
    if (m_at == nullptr || size + pad > m_left) {
        constexpr size_t kAlign = alignof(std::max_align_t);
        constexpr size_t kHead = (sizeof(Block) + kAlign - 1) / kAlign * kAlign;
        // Blocks grow from 64 KiB to 4 MiB, so that a small tree stays small
        // and a large one is made of few blocks. A large block is aligned to
        // 2 MiB, so that all of it may be huge pages, which saves the faults
        // of 512 small ones each.
        const size_t blockSize = std::max<size_t>(size, m_nextBlock - kHead);
        const bool large = m_nextBlock >= kLargeBlock;
        Block* b = static_cast<Block*>(large ? ::operator new(kHead + blockSize, std::align_val_t(kHugePage))
                                             : ::operator new(kHead + blockSize));
        if (large) {
            const uintptr_t begin = reinterpret_cast<uintptr_t>(b);
            const uintptr_t last = (begin + kHead + blockSize) / kHugePage * kHugePage;
            if (last > begin) madvise(b, last - begin, MADV_HUGEPAGE);
        } else {
            m_nextBlock *= 2;
        }
        b->hugeAligned = large;
        b->prev = m_block;
        b->size = blockSize;
        m_block = b;
        m_at = reinterpret_cast<char*>(b) + kHead;
        m_left = blockSize;
    } else {
        m_at += pad;
        m_left -= pad;
    }
    void* p = m_at;
    m_at += size;
    m_left -= size;
    return p;
}

void RegArena::Give(void* block, size_t size) {
    // The larger of two given blocks is kept; the rest of the other stays
    // unused until the tree goes.
    if (size <= m_givenLeft) return;
    m_givenAt = static_cast<char*>(block);
    m_givenLeft = size;
}

RegName RegArena::Name(std::u16string_view name, uint32_t hash) {
    RegName& recent = m_recent[hash % kRecentNames];
    if (recent.data() && recent.hash() == hash && recent.view() == name) return recent;
    auto* r = static_cast<RegName::Record*>(Allocate(
        offsetof(RegName::Record, chars) + std::max<size_t>(name.size(), 1) * sizeof(char16_t), alignof(RegName::Record)));
    r->hash = hash;
    r->size = static_cast<uint32_t>(name.size());
    std::copy(name.begin(), name.end(), r->chars);
    recent = RegName(r);
    return recent;
}

void RegValue::SetStoredData(RegArena& arena, DWORD type, const BYTE* data, size_t size) {
    Record* r = static_cast<Record*>(arena.Allocate(offsetof(Record, bytes) + std::max<size_t>(size, 1), alignof(Record)));
    r->type = type;
    r->size = static_cast<uint32_t>(size);
    if (size) std::copy(data, data + size, r->bytes);
    m_bits = reinterpret_cast<uintptr_t>(r);
}

RegNode* RegArena::NewNode(std::u16string_view name, uint32_t hash) {
    RegNode* k = new (Allocate(sizeof(RegNode), alignof(RegNode))) RegNode;
    k->name = Name(name, hash);
    return k;
}

RegValue* RegArena::NewValue(std::u16string_view name, uint32_t hash) {
    RegValue* v = new (Allocate(sizeof(RegValue), alignof(RegValue))) RegValue;
    v->name = Name(name, hash);
    return v;
}

// Nodes and values are freed with their arena, without their destructors:
// they hold nothing but views of the arena.
static_assert(std::is_trivially_destructible<RegValue>::value, "a value holds arena memory only");
static_assert(std::is_trivially_destructible<RegNode>::value, "a node holds arena memory only");

RegTree::RegTree() : arena(new RegArena) {}

RegTree::RegTree(RegTree&& o) noexcept : arena(std::move(o.arena)), source(o.source) {
    root.TakeFrom(o.root);
}

RegTree& RegTree::operator=(RegTree&& o) noexcept {
    if (this != &o) {
        arena = std::move(o.arena);  // frees this tree's nodes, all at once
        root.TakeFrom(o.root);
        source = o.source;
    }
    return *this;
}

RegTree::~RegTree() = default;

void RegNode::TakeFrom(RegNode& o) {
    name = o.name;
    subkeys = o.subkeys;
    values = o.values;
    sections = o.sections;
    o.Clear();
    o.sections.clear();
}

RegNode* RegNode::Child(RegTree& tree, std::u16string_view n, bool* created) {
    const uint32_t hash = RegNameHash(n);
    RegNode* k = subkeys.Find(n, hash);
    if (created) *created = k == nullptr;
    if (k) return k;
    k = tree.arena->NewNode(n, hash);
    subkeys.Add(*tree.arena, k);
    return k;
}

RegValue& RegNode::Value(RegTree& tree, std::u16string_view n) {
    const uint32_t hash = RegNameHash(n);
    RegValue* v = values.Find(n, hash);
    if (v) return *v;  // the first spelling stays
    v = tree.arena->NewValue(n, hash);
    values.Add(*tree.arena, v);
    return *v;
}

RegValue& RegNode::SetValue(RegTree& tree, std::u16string_view n, DWORD type, const BYTE* data, size_t size) {
    RegValue& v = Value(tree, n);
    v.SetStoredData(*tree.arena, type, data, size);
    return v;
}

void SplitRegPath(std::u16string_view path, std::vector<std::u16string_view>* names) {
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        if (end > start) names->push_back(path.substr(start, end - start));
        start = end + 1;
    }
}

const char16_t* RegHiveName(std::u16string_view name) {
    static const struct {
        const char16_t* full;
        const char16_t* shortName;
    } hives[] = {{u"HKEY_LOCAL_MACHINE", u"HKLM"},
                 {u"HKEY_CURRENT_USER", u"HKCU"},
                 {u"HKEY_CLASSES_ROOT", u"HKCR"},
                 {u"HKEY_USERS", u"HKU"},
                 {u"HKEY_CURRENT_CONFIG", u"HKCC"}};
    for (const auto& h : hives)
        if (CompareFolded(name, h.full) == 0 || CompareFolded(name, h.shortName) == 0) return h.full;
    return nullptr;
}

vtl::platform::WString CanonicalHiveName(const vtl::platform::WString& name) {
    const char16_t* hive = RegHiveName(name);
    return hive ? vtl::platform::WString(hive) : vtl::platform::WString();
}

RegNode* FindRegNode(RegTree& tree, const std::vector<vtl::platform::WString>& path) {
    RegNode* k = &tree.root;
    for (size_t i = 0; k && i < path.size(); ++i) k = k->FindChild(path[i]);
    return k;
}

const RegNode* FindRegNode(const RegTree& tree, const std::vector<vtl::platform::WString>& path) {
    return FindRegNode(const_cast<RegTree&>(tree), path);
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
