// The registry tree: names compared without case, keys freed without recursion.
#include "platform/posix/reg_node.h"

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

bool RegNameLess::operator()(std::u16string_view a, std::u16string_view b) const { return CompareFolded(a, b) < 0; }

std::u16string FoldRegName(const std::u16string& name) {
    std::u16string out(name);
    for (char16_t& c : out) c = FoldChar(c);
    return out;
}

RegNode::~RegNode() {
    // The keys below are taken out of their maps onto a list that runs
    // through the keys themselves and freed one after the other, so that a
    // deep tree needs neither a deep stack nor memory of its own.
    RegNode* doomed = nullptr;
    auto detach = [&doomed](RegNode& k) {
        while (!k.subkeys.empty()) {
            auto node = k.subkeys.extract(k.subkeys.begin());
            RegNode* child = node.mapped().release();
            child->m_nextDoomed = doomed;
            doomed = child;
        }  // the node goes; its key viewed the child's name, which lives on
    };
    detach(*this);
    while (doomed) {
        RegNode* k = doomed;
        doomed = k->m_nextDoomed;
        detach(*k);
        delete k;  // has no keys below any more
    }
}

RegNode* RegNode::FindChild(std::u16string_view n) const {
    auto it = subkeys.find(n);
    return it == subkeys.end() ? nullptr : it->second.get();
}

RegNode* RegNode::Child(std::u16string_view n, bool* created) {
    auto it = subkeys.find(n);
    if (created) *created = it == subkeys.end();
    if (it != subkeys.end()) return it->second.get();
    std::unique_ptr<RegNode> k(new RegNode);
    k->name.assign(n.data(), n.size());
    RegNode* raw = k.get();
    subkeys.emplace(std::u16string_view(k->name), std::move(k));
    return raw;
}

const RegValue* RegNode::FindValue(std::u16string_view n) const {
    auto it = values.find(n);
    return it == values.end() ? nullptr : &it->second;
}

RegValue& RegNode::Value(std::u16string name) {
    auto it = values.find(name);
    if (it != values.end()) return it->second;  // the first spelling stays
    // The node is made apart, with its name in place, and then keyed by a
    // view of that name.
    decltype(values) maker;
    RegValue v;
    v.name = std::move(name);
    auto node = maker.extract(maker.emplace(std::u16string_view(), std::move(v)).first);
    node.key() = node.mapped().name;
    return values.insert(std::move(node)).position->second;
}

RegValue& RegNode::SetValue(std::u16string_view n, DWORD type, std::vector<BYTE> data) {
    auto it = values.find(n);
    RegValue& v = it != values.end() ? it->second : Value(std::u16string(n));
    v.type = type;
    v.data = std::move(data);
    return v;
}

bool RegNode::DeleteValue(std::u16string_view n) {
    auto it = values.find(n);
    if (it == values.end()) return false;
    values.erase(it);
    return true;
}

bool RegNode::DeleteChild(std::u16string_view n) {
    auto it = subkeys.find(n);
    if (it == subkeys.end()) return false;
    subkeys.erase(it);
    return true;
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

std::u16string CanonicalHiveName(const std::u16string& name) {
    const char16_t* hive = RegHiveName(name);
    return hive ? std::u16string(hive) : std::u16string();
}

RegNode* FindRegNode(RegTree& tree, const std::vector<std::u16string>& path) {
    RegNode* k = &tree.root;
    for (size_t i = 0; k && i < path.size(); ++i) k = k->FindChild(path[i]);
    return k;
}

namespace {

bool SameValues(const RegNode& a, const RegNode& b) {
    if (a.values.size() != b.values.size()) return false;
    for (const auto& it : a.values) {
        auto o = b.values.find(it.first);
        if (o == b.values.end() || o->second.name != it.second.name || o->second.type != it.second.type ||
            o->second.data != it.second.data)
            return false;
    }
    return true;
}

// Compares two keys and everything below them, pair by pair from a list.
bool SameKey(const RegNode& a, const RegNode& b) {
    std::vector<std::pair<const RegNode*, const RegNode*>> pending{{&a, &b}};
    while (!pending.empty()) {
        const RegNode& x = *pending.back().first;
        const RegNode& y = *pending.back().second;
        pending.pop_back();
        if (x.name != y.name || x.subkeys.size() != y.subkeys.size() || !SameValues(x, y)) return false;
        for (const auto& it : x.subkeys) {
            auto o = y.subkeys.find(it.first);
            if (o == y.subkeys.end()) return false;
            pending.emplace_back(it.second.get(), o->second.get());
        }
    }
    return true;
}

bool IsEmptyKey(const RegNode& k) { return k.values.empty() && k.subkeys.empty(); }

}  // namespace

const RegNode* FindRegNode(const RegTree& tree, const std::vector<std::u16string>& path) {
    return FindRegNode(const_cast<RegTree&>(tree), path);
}

bool SameRegTree(const RegTree& a, const RegTree& b) {
    // Hives compare by content: an empty hive is as good as none.
    for (const auto& it : a.root.subkeys) {
        auto o = b.root.subkeys.find(it.first);
        const bool emptyA = IsEmptyKey(*it.second);
        if (o == b.root.subkeys.end()) {
            if (!emptyA) return false;
        } else if (!(emptyA && IsEmptyKey(*o->second)) && !SameKey(*it.second, *o->second)) {
            return false;
        }
    }
    for (const auto& it : b.root.subkeys)
        if (a.root.subkeys.find(it.first) == a.root.subkeys.end() && !IsEmptyKey(*it.second)) return false;
    return true;
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
