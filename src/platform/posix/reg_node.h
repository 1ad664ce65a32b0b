// The registry as a tree of keys and values: names compared without case,
// and the lines of a .reg document that each key and value came from.
//
// Nothing here recurses per key level: comparing and freeing a tree take the
// same stack at any depth.
#ifndef VTL_PLATFORM_POSIX_REG_NODE_H
#define VTL_PLATFORM_POSIX_REG_NODE_H

#include <stdint.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf.h"
#include "platform/win32.h"

namespace vtl {
namespace platform {
namespace posix {

// The deepest key: 512 levels below its root key, as on Windows.
constexpr size_t kMaxRegKeyDepth = 512;

// Upper-cases a registry name so that names compare without case (ASCII,
// Latin-1 and the basic Cyrillic and Greek letters).
vtl::platform::WString FoldRegName(const vtl::platform::WString& name);

class RegArena;

// A name as first written, in a tree's arena, with the hash of its folded
// form (RegNameHash), so that look-ups and tables compare hashes before
// characters: one pointer to a record of hash, length and characters.
// Names never change once made; the arena may share one name between items.
class RegName {
public:
    struct Record {
        uint32_t hash;
        uint32_t size;
        char16_t chars[1];
    };
    RegName() = default;
    explicit RegName(const Record* r) : m_r(r) {}
    const char16_t* data() const { return m_r ? m_r->chars : nullptr; }
    size_t size() const { return m_r ? m_r->size : 0; }
    bool empty() const { return size() == 0; }
    uint32_t hash() const { return m_r ? m_r->hash : 0; }
    std::u16string_view view() const { return std::u16string_view(data(), size()); }
    operator std::u16string_view() const { return view(); }

private:
    const Record* m_r = nullptr;  // null: the empty name, with no hash (a tree's root)
};

inline bool operator==(const RegName& a, const RegName& b) { return a.view() == b.view(); }
inline bool operator!=(const RegName& a, const RegName& b) { return a.view() != b.view(); }
inline bool operator==(const RegName& a, std::u16string_view b) { return a.view() == b; }
inline bool operator!=(const RegName& a, std::u16string_view b) { return a.view() != b; }
inline bool operator<(const RegName& a, const RegName& b) { return a.view() < b.view(); }

// The hash of a name's folded form: names equal without case hash alike.
uint32_t RegNameHash(std::u16string_view name);

// Lines [first, first + count) of a document; count 0: none.
struct RegSpan {
    uint32_t first = 0;
    uint32_t count = 0;
};

// How a list item fits in 63 bits (RegLineList keeps one inline).
template <class T>
struct RegLineCodec;
template <>
struct RegLineCodec<uint32_t> {
    static uint64_t Encode(uint32_t v) { return v; }
    static uint32_t Decode(uint64_t bits) { return static_cast<uint32_t>(bits); }
};
template <>
struct RegLineCodec<RegSpan> {  // a span's count is below 2^31: a file has fewer lines
    static uint64_t Encode(const RegSpan& v) { return v.first | (static_cast<uint64_t>(v.count) << 32); }
    static RegSpan Decode(uint64_t bits) {
        return RegSpan{static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)};
    }
};

// A list of line numbers or spans in one word: most keys and values are
// named on one line only, and parsing a file makes one of these for each.
// The word holds the only item inline (tagged 1 in its low bit), or points
// to a block in the tree's arena that holds them all and its size.
template <class T>
class RegLineList {
public:
    class const_iterator {
    public:
        const_iterator(const RegLineList* list, size_t i) : m_list(list), m_i(i) {}
        T operator*() const { return (*m_list)[m_i]; }
        const_iterator& operator++() {
            ++m_i;
            return *this;
        }
        bool operator!=(const const_iterator& o) const { return m_i != o.m_i; }

    private:
        const RegLineList* m_list;
        size_t m_i;
    };

    void push_back(RegArena& arena, const T& item);
    bool empty() const { return m_bits == 0; }
    size_t size() const { return Inline() ? 1 : m_bits ? More()->size : 0; }
    T operator[](size_t i) const { return Inline() ? RegLineCodec<T>::Decode(m_bits >> 1) : More()->items[i]; }
    T back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }
    void clear() { m_bits = 0; }

private:
    struct Block {
        uint32_t size;
        uint32_t room;
        T items[1];
    };
    bool Inline() const { return (m_bits & 1) != 0; }
    Block* More() const { return reinterpret_cast<Block*>(static_cast<uintptr_t>(m_bits)); }

    uint64_t m_bits = 0;  // 0: empty
};

// A value's data, in the tree's arena.
class RegData {
public:
    RegData() = default;
    RegData(const BYTE* p, size_t n) : m_p(p), m_n(static_cast<uint32_t>(n)) {}
    const BYTE* data() const { return m_p; }
    size_t size() const { return m_n; }
    bool empty() const { return m_n == 0; }
    BYTE operator[](size_t i) const { return m_p[i]; }
    const BYTE* begin() const { return m_p; }
    const BYTE* end() const { return m_p + m_n; }
    std::vector<BYTE> ToVector() const { return std::vector<BYTE>(begin(), end()); }

private:
    const BYTE* m_p = nullptr;
    uint32_t m_n = 0;
};

bool operator==(const RegData& a, const RegData& b);
bool operator==(const RegData& a, const std::vector<BYTE>& b);
inline bool operator==(const std::vector<BYTE>& a, const RegData& b) { return b == a; }
inline bool operator!=(const RegData& a, const RegData& b) { return !(a == b); }
inline bool operator!=(const RegData& a, const std::vector<BYTE>& b) { return !(a == b); }
inline bool operator!=(const std::vector<BYTE>& a, const RegData& b) { return !(b == a); }

// A value. Its type and data are held in one of two ways, in one word: a
// value read from a text keeps its type (tagged 1 in the low bit) and no
// data, which is read again from the lines of its last span when asked for
// (RegValueData in reg_text.h); a value set in the tree points to a record
// of its type and bytes in the tree's arena.
struct RegValue {
    RegName name;  // empty is the default value
    // In a document: every line span that assigned this value since it was
    // last deleted, in file order (the last one holds its data).
    RegLineList<RegSpan> spans;
    RegValue* next = nullptr;  // the key's next value

    DWORD Type() const {
        if (DataInText()) return static_cast<DWORD>(m_bits >> 1);
        return m_bits ? Stored()->type : static_cast<DWORD>(REG_NONE);
    }
    // Whether the data is to be read from the text (the last span's lines).
    bool DataInText() const { return (m_bits & 1) != 0; }
    // The bytes of a value whose data is not in the text.
    RegData StoredData() const {
        return DataInText() || !m_bits ? RegData() : RegData(Stored()->bytes, Stored()->size);
    }
    // Type and bytes, copied into the arena.
    void SetStoredData(RegArena& arena, DWORD type, const BYTE* data, size_t size);
    void SetDataInText(DWORD type) { m_bits = (static_cast<uintptr_t>(type) << 1) | 1; }

private:
    struct Record {
        DWORD type;
        uint32_t size;
        BYTE bytes[1];
    };
    const Record* Stored() const { return reinterpret_cast<const Record*>(m_bits); }
    uintptr_t m_bits = 0;  // 0: REG_NONE without data
};

// The items of a key (its subkeys or its values): a list in the order they
// were made, and once there are more than a few, a table in the tree's arena
// that finds them by the hash of their names and holds the list's ends and
// length. One word: the first item, or the table (tagged 1 in its low bit).
template <class T>
class RegItems {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T*;
        using difference_type = std::ptrdiff_t;
        using pointer = T* const*;
        using reference = T*;

        explicit iterator(T* p) : m_p(p) {}
        T* operator*() const { return m_p; }
        iterator& operator++() {
            m_p = m_p->next;
            return *this;
        }
        bool operator!=(const iterator& o) const { return m_p != o.m_p; }
        bool operator==(const iterator& o) const { return m_p == o.m_p; }

    private:
        T* m_p;
    };

    iterator begin() const { return iterator(First()); }
    iterator end() const { return iterator(nullptr); }
    bool empty() const { return First() == nullptr; }
    size_t size() const;
    T* Find(std::u16string_view name) const { return Find(name, RegNameHash(name)); }
    // With the name's RegNameHash, computed once for a look-up and an Add.
    T* Find(std::u16string_view name, uint32_t hash) const;
    void Add(RegArena& arena, T* item);  // by the hash its name holds
    bool Remove(std::u16string_view name);
    void Clear() { *this = RegItems(); }

private:
    // Beside each slot the hash of its item's name, so that a look-up
    // touches no item but the one it finds.
    struct Table {
        T* first;
        T* last;
        uint32_t count;
        uint32_t slotCount;  // a power of two
        T* slots[1];         // slotCount of them, then slotCount hashes
        uint32_t* Hashes() { return reinterpret_cast<uint32_t*>(slots + slotCount); }
        const uint32_t* Hashes() const { return reinterpret_cast<const uint32_t*>(slots + slotCount); }
        static size_t Bytes(uint32_t room) { return offsetof(Table, slots) + room * (sizeof(T*) + sizeof(uint32_t)); }
    };
    void Index(RegArena& arena, uint32_t count, T* first, T* last, uint32_t room);
    static void Put(Table* t, T* item, uint32_t hash);
    Table* GetTable() const { return m_bits & 1 ? reinterpret_cast<Table*>(m_bits & ~uintptr_t{1}) : nullptr; }
    T* First() const { return m_bits & 1 ? GetTable()->first : reinterpret_cast<T*>(m_bits); }
    void SetFirst(T* first);

    uintptr_t m_bits = 0;  // the first item (null: none) or the table | 1
};

struct RegTree;

// A key. Nodes live in their tree's arena and are freed with it, all at once,
// which takes the same stack and time at any depth. What makes items takes
// the tree (the node holds no pointer to it).
struct RegNode {
    RegNode(const RegNode&) = delete;
    RegNode& operator=(const RegNode&) = delete;

    RegName name;
    RegItems<RegNode> subkeys;
    RegItems<RegValue> values;
    // In a document: the lines of the "[...]" headers that name this key
    // since it was last deleted, in file order.
    RegLineList<uint32_t> sections;
    RegNode* next = nullptr;  // the parent's next subkey

    RegNode* FindChild(std::u16string_view name) const { return subkeys.Find(name); }
    // The child of that name, made in the node's tree when missing; *created
    // tells which.
    RegNode* Child(RegTree& tree, std::u16string_view name, bool* created = nullptr);
    const RegValue* FindValue(std::u16string_view name) const { return values.Find(name); }
    RegValue& SetValue(RegTree& tree, std::u16string_view name, DWORD type, const BYTE* data, size_t size);
    RegValue& SetValue(RegTree& tree, std::u16string_view name, DWORD type, const std::vector<BYTE>& data) {
        return SetValue(tree, name, type, data.data(), data.size());
    }
    // The value of that name, made (with no data) when missing; the name is
    // taken as its spelling then.
    RegValue& Value(RegTree& tree, std::u16string_view name);
    bool DeleteValue(std::u16string_view name) { return values.Remove(name); }
    bool DeleteChild(std::u16string_view name) { return subkeys.Remove(name); }
    void Clear() {
        subkeys.Clear();
        values.Clear();
    }

private:
    friend struct RegTree;
    friend class RegArena;
    RegNode() = default;
    void TakeFrom(RegNode& o);  // for moving a tree: the root's items
};

// Memory that a tree's nodes, values, names and data take, in blocks that
// are freed together with the tree.
class RegArena {
public:
    RegArena() = default;
    RegArena(const RegArena&) = delete;
    RegArena& operator=(const RegArena&) = delete;
    ~RegArena();

    void* Allocate(size_t size, size_t align);  // align: a power of two, at most that of max_align_t
    // Gives back a block that is no longer used (a key's table of items
    // after it grew into a new one): later allocations are cut from it.
    void Give(void* block, size_t size);
    // A name of that hash (RegNameHash): a copy, or a name made before with
    // the same spelling (a file names many keys and values alike).
    RegName Name(std::u16string_view name, uint32_t hash);
    RegNode* NewNode(std::u16string_view name, uint32_t hash);
    RegValue* NewValue(std::u16string_view name, uint32_t hash);

private:
    struct Block {
        Block* prev;
        size_t size;
        bool hugeAligned;  // allocated aligned to kHugePage
    };
    static constexpr size_t kHugePage = 2 * 1024 * 1024;
    static constexpr size_t kLargeBlock = 2 * kHugePage;
    static constexpr size_t kRecentNames = 64;
    Block* m_block = nullptr;
    char* m_at = nullptr;
    size_t m_left = 0;
    size_t m_nextBlock = 64 * 1024;
    RegName m_recent[kRecentNames];  // by hash: names made lately, for sharing
    char* m_givenAt = nullptr;  // the rest of the largest block given back
    size_t m_givenLeft = 0;
};

struct RegLine;

// The text that a tree was read from, where the data of its values is: the
// text and its line records (reg_text.h), owned by a document.
struct RegSource {
    const std::string* text = nullptr;
    const std::vector<RegLine>* lines = nullptr;
};

// The whole store: the top-level keys are the hives by their full names
// ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT",
// "HKEY_USERS", "HKEY_CURRENT_CONFIG"). Moving a tree moves its arena and
// its source.
struct RegTree {
    RegTree();
    RegTree(RegTree&& o) noexcept;
    RegTree& operator=(RegTree&& o) noexcept;
    ~RegTree();

    std::unique_ptr<RegArena> arena;
    RegNode root;
    RegSource source;  // of the values whose data is in the text
};

template <class T>
void RegLineList<T>::push_back(RegArena& arena, const T& item) {
    if (empty()) {
        m_bits = (RegLineCodec<T>::Encode(item) << 1) | 1;
        return;
    }
    const uint32_t size = static_cast<uint32_t>(this->size());
    if (Inline() || size == More()->room) {
        const uint32_t room = 2 * size;
        Block* grown = static_cast<Block*>(arena.Allocate(offsetof(Block, items) + room * sizeof(T), alignof(Block)));
        grown->size = size;
        grown->room = room;
        for (uint32_t i = 0; i < size; ++i) grown->items[i] = (*this)[i];
        m_bits = reinterpret_cast<uintptr_t>(grown);
    }
    Block* b = More();
    b->items[b->size++] = item;
}

// Whether two names are the same name (equal without regard to case).
bool SameRegName(std::u16string_view a, std::u16string_view b);

// Appends the names of "A\B\C" to names, as views of path; empty names
// (leading, doubled or trailing "\") are dropped.
void SplitRegPath(std::u16string_view path, std::vector<std::u16string_view>* names);

// The canonical hive name for a name used in a .reg section ("HKEY_LOCAL_MACHINE"
// or "HKLM", any case); empty when it names no hive.
vtl::platform::WString CanonicalHiveName(const vtl::platform::WString& name);

// The canonical name of the hive that a name (or its short form, any case)
// names, or null.
const char16_t* RegHiveName(std::u16string_view name);

// The key at path (hive first), or null.
RegNode* FindRegNode(RegTree& tree, const std::vector<vtl::platform::WString>& path);
const RegNode* FindRegNode(const RegTree& tree, const std::vector<vtl::platform::WString>& path);


}  // namespace posix
}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_POSIX_REG_NODE_H
