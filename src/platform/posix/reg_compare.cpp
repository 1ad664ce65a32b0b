// Comparing registry trees: keys, values, spellings and data.
#include "platform/posix/reg_text.h"

#include <utility>
#include <vector>

namespace vtl {
namespace platform {
namespace posix {

namespace {

// Decides whether two registry trees, or the values of two keys, are the same, stopping at the
// first difference. The tree comparison pairs hives by name and passes the pairs to a walk over
// keys, which checks values as it goes. Entries are looked up by name, so their order doesn't
// matter. For keys and values, equal counts make one pass over the first side enough.
bool SameValues(const RegTree& ta, const RegNode& a, const RegTree& tb, const RegNode& b) {
    if (a.values.size() != b.values.size()) return false;
    std::vector<BYTE> da, db;
    for (const RegValue* v : a.values) {
        const RegValue* o = b.values.Find(v->name);
        // The name is compared again after the lookup, so a value found under another spelling
        // counts as different.
        if (!o || o->name != v->name || o->Type() != v->Type()) return false;
        if (RegValueData(ta, *v, &da) != RegValueData(tb, *o, &db)) return false;
    }
    return true;
}

// Compares two keys and everything below them, pair by pair from a list.
bool SameKey(const RegTree& ta, const RegNode& a, const RegTree& tb, const RegNode& b) {
    std::vector<std::pair<const RegNode*, const RegNode*>> pending{{&a, &b}};
    while (!pending.empty()) {
        const RegNode& x = *pending.back().first;
        const RegNode& y = *pending.back().second;
        pending.pop_back();
        // A subkey's spelling is checked here, when its pair is taken from the list, not where it
        // was found.
        if (x.name != y.name || x.subkeys.size() != y.subkeys.size() || !SameValues(ta, x, tb, y)) return false;
        for (const RegNode* c : x.subkeys) {
            const RegNode* o = y.subkeys.Find(c->name);
            if (!o) return false;
            pending.emplace_back(c, o);
        }
    }
    return true;
}

bool IsEmptyKey(const RegNode& k) { return k.values.empty() && k.subkeys.empty(); }

}  // namespace

bool SameRegValues(const RegTree& ta, const RegNode& a, const RegTree& tb, const RegNode& b) {
    return SameValues(ta, a, tb, b);
}

bool SameRegTree(const RegTree& a, const RegTree& b) {
    // Hives compare by content: an empty hive is as good as none.
    for (const RegNode* hive : a.root.subkeys) {
        const RegNode* o = b.root.subkeys.Find(hive->name);
        const bool emptyA = IsEmptyKey(*hive);
        if (!o) {
            if (!emptyA) return false;
        } else if (!(emptyA && IsEmptyKey(*o)) && !SameKey(a, *hive, b, *o)) {
            return false;
        }
    }
    // The loop above sees only a's hives; one that b alone has matters only if it holds something.
    for (const RegNode* hive : b.root.subkeys)
        if (!a.root.subkeys.Find(hive->name) && !IsEmptyKey(*hive)) return false;
    return true;
}

}  // namespace posix
}  // namespace platform
}  // namespace vtl
