// Fuzzes the .reg reader on arbitrary files: the pure parser and the registry
// functions over a registry file with the same bytes.
//
// Invariants:
//  - the parsed tree written as text and parsed again is the same tree (its
//    text is a fixed point), and applying the text to an empty tree gives it;
//  - RegOpenKeyExW finds every key of the tree, by its name in another case
//    too; RegQueryValueExW gives each value's type and bytes, reports the size
//    and ERROR_MORE_DATA into a short buffer without writing past it.
#include <fuzzer/FuzzedDataProvider.h>
#include <string.h>

#include <memory>

#include "fuzz_support.h"
#include "platform/posix/reg_tree.h"

using namespace vtlfuzz;
using namespace vtl::platform::posix;

namespace {

std::u16string Swapped(const std::u16string& s) {
    std::u16string out = s;
    for (auto& c : out) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        else if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    }
    return out;
}

struct Budget {
    int keys = 24;
    int values = 48;
};

void CheckValues(HKEY key, const RegKey& k, DWORD shortSize, Budget* budget) {
    for (const auto& entry : k.values) {
        if (budget->values-- <= 0) return;
        const RegValue& v = entry.second;
        if (v.name.find(u'\0') != std::u16string::npos) continue;
        DWORD type = 0xCCCC, size = 0;
        LONG r = RegQueryValueExW(key, v.name.c_str(), nullptr, &type, nullptr, &size);
        FUZZ_CHECK(r == ERROR_SUCCESS, "size query of a value failed: %ld", static_cast<long>(r));
        FUZZ_CHECK(type == v.type && size == v.data.size(), "value type %u size %u, parsed %u / %zu", type, size,
                   v.type, v.data.size());
        std::unique_ptr<BYTE[]> buf(new BYTE[size + 1]);
        DWORD got = size + 1;
        r = RegQueryValueExW(key, Swapped(v.name).c_str(), nullptr, nullptr, buf.get(), &got);
        // An empty value's bytes may have no storage at all: compare only when there are some.
        FUZZ_CHECK(r == ERROR_SUCCESS && got == size && (size == 0 || memcmp(buf.get(), v.data.data(), size) == 0),
                   "value bytes differ from the parse (r=%ld)", static_cast<long>(r));
        if (size > 0) {
            DWORD cut = shortSize % size;
            std::unique_ptr<BYTE[]> small(new BYTE[cut ? cut : 1]);
            DWORD n = cut;
            r = RegQueryValueExW(key, v.name.c_str(), nullptr, nullptr, small.get(), &n);
            FUZZ_CHECK(r == ERROR_MORE_DATA && n == size, "short read gave %ld with size %u of %u",
                       static_cast<long>(r), n, size);
        }
    }
}

void CheckKeys(HKEY parent, const RegKey& k, DWORD shortSize, Budget* budget, int depth) {
    if (depth > 6) return;
    for (const auto& entry : k.subkeys) {
        if (budget->keys-- <= 0) return;
        const RegKey& child = *entry.second;
        if (child.name.find(u'\0') != std::u16string::npos || child.name.find(u'\\') != std::u16string::npos)
            continue;
        HKEY h = nullptr;
        LONG r = RegOpenKeyExW(parent, Swapped(child.name).c_str(), 0, KEY_READ, &h);
        FUZZ_CHECK(r == ERROR_SUCCESS && h != nullptr, "a parsed key does not open: %ld", static_cast<long>(r));
        CheckValues(h, child, shortSize, budget);
        CheckKeys(h, child, shortSize, budget, depth + 1);
        RegCloseKey(h);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    FuzzedDataProvider fdp(data, size);
    const DWORD shortSize = fdp.ConsumeIntegral<DWORD>();
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    std::unique_ptr<RegTree> tree = ParseRegText(bytes);
    FUZZ_CHECK(tree != nullptr, "no tree");
    const std::string text = FormatRegText(*tree);
    std::unique_ptr<RegTree> again = ParseRegText(text);
    FUZZ_CHECK(FormatRegText(*again) == text, "the written text does not parse back to the same tree");
    RegTree applied;
    ApplyRegText(text, &applied);
    FUZZ_CHECK(FormatRegText(applied) == text, "applying the text to an empty tree gives another tree");

    // The same bytes as the registry file, read through the registry functions.
    static const std::string path = [] {
        std::string p = ScratchDir() + "/fuzz.reg";
        setenv("VTL_REGISTRY_FILE", p.c_str(), 1);
        return p;
    }();
    FUZZ_CHECK(ReplaceFile(path, bytes.data(), bytes.size()), "cannot write %s", path.c_str());
    Budget budget;
    for (const auto& hive : tree->root.subkeys) {
        if (FoldRegName(hive.second->name) != u"HKEY_LOCAL_MACHINE") continue;
        CheckValues(HKEY_LOCAL_MACHINE, *hive.second, shortSize, &budget);
        CheckKeys(HKEY_LOCAL_MACHINE, *hive.second, shortSize, &budget, 0);
    }
    return 0;
}
