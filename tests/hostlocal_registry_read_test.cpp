// How the local host's settings store reads the registry: a setting that is
// not a four-byte REG_DWORD reads as not stored whatever its size, and the
// block value comes back whole and as stored, also when it is larger than
// the first buffer or changes between the reads.
#include <gtest/gtest.h>

#include <vector>

#include "hostlocal/hostlocal.h"
#include "platform/win32.h"
#include "reg_fixture.h"
#include "test_support.h"
#include "util/handle.h"

using vtl::platform::g_win32;
using vtltest::WString;

namespace {

typedef std::vector<BYTE> Bytes;

const WCHAR kService[] = WTXT("PqsService");

// The stored bytes are followed by a unit that is not null: for a text that
// lacks its terminator, Windows looks at the unit after the data and counts
// it in when it is null.
LONG SetRaw(const WString& key, const WCHAR* name, DWORD type, const Bytes& data) {
    vtl::util::RegKey k;
    LONG rc = g_win32.RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_ALL_ACCESS, nullptr, k.Receive(), nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    Bytes padded(data);
    padded.insert(padded.end(), {'Z', 'Z'});
    return g_win32.RegSetValueExW(k.Get(), name, 0, type, padded.data(), static_cast<DWORD>(data.size()));
}

Bytes Pattern(size_t n, BYTE seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(seed + i * 7);
    return b;
}

// Fault caught: a value longer than four bytes answered with the reading
// call's ERROR_MORE_DATA, which a caller takes for a failed read (scancfg
// then refuses to write) rather than for "nothing stored".
TEST(HostRegistryReads, ASettingOfAnotherTypeOrSizeIsNotStored) {
    const struct {
        const char* what;
        DWORD type;
        Bytes bytes;
    } cases[] = {
        {"eight bytes of binary", REG_BINARY, Bytes(8, 7)},
        {"a text of five characters", REG_SZ, {'1', 0, '2', 0, '3', 0, '4', 0, '5', 0, 0, 0}},
        {"two bytes of binary", REG_BINARY, {7, 0}},
        {"a qword", REG_QWORD, Bytes(8, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vtltest::ScopedRegistry reg;
        vtlhost::LocalHost host;
        const WString key = WString(vtlhost::kDefaultRoot) + WTXT("\\PqsService\\TaskRoutine\\UseAI");
        ASSERT_EQ(ERROR_SUCCESS, SetRaw(key, WTXT("Value"), c.type, c.bytes));
        DWORD value = 0xCC;
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, host.ReadStoredDword(kService, WTXT("TaskRoutine\\UseAI"), &value));
        EXPECT_EQ(0xCCu, value);
    }
    vtltest::ScopedRegistry reg;
    vtlhost::LocalHost host;
    DWORD value = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, host.ReadStoredDword(kService, WTXT("TaskRoutine\\UseAI"), &value));
    ASSERT_TRUE(host.PutDword(kService, WTXT("TaskRoutine\\UseAI"), 0x12345678));
    EXPECT_EQ(ERROR_SUCCESS, host.ReadStoredDword(kService, WTXT("TaskRoutine\\UseAI"), &value));
    EXPECT_EQ(0x12345678u, value);
}

// Faults caught: a block cut at the first buffer's size, or padded to it; a
// text-typed block given a terminator it does not have.
TEST(HostRegistryReads, TheBlockComesBackWholeAndAsStored) {
    for (size_t n : {size_t{0}, size_t{1918}, size_t{4096}, size_t{4097}, size_t{70000}}) {
        SCOPED_TRACE(n);
        vtltest::ScopedRegistry reg;
        vtlhost::LocalHost host;
        const Bytes block = Pattern(n, static_cast<BYTE>(n));
        ASSERT_TRUE(host.PutBlock(block.data(), static_cast<DWORD>(block.size())));
        EXPECT_EQ(block, host.StoredBlock());
    }
    vtltest::ScopedRegistry reg;
    vtlhost::LocalHost host;
    const Bytes text = {'a', 0, 'b', 0};
    ASSERT_EQ(ERROR_SUCCESS, SetRaw(vtlhost::kDefaultRoot, WTXT("Block25"), REG_SZ, text));
    EXPECT_EQ(text, host.StoredBlock());
}

// The block value changed by another writer between the reads: each read
// that finds it larger than its buffer grows the buffer to the size it was
// told and reads again, a bounded number of times.
struct Grower {
    static inline vtlhost::LocalHost* host = nullptr;
    static inline int calls = 0;
    static inline int growths = 0;  // how many reads find the value grown
    static inline decltype(&::RegGetValueW) next = nullptr;
    static LONG WINAPI Get(HKEY k, LPCWSTR sub, LPCWSTR value, DWORD flags, LPDWORD type, PVOID data,
                           LPDWORD cb) {
        ++calls;
        const LONG rc = next(k, sub, value, flags, type, data, cb);
        if (rc == ERROR_MORE_DATA && calls <= growths) {
            const Bytes bigger = Pattern(5000 + 3000 * calls, 3);
            host->PutBlock(bigger.data(), static_cast<DWORD>(bigger.size()));
        }
        return rc;
    }
};

// Faults caught: a read that gives up at the first change; one that never
// gives up while the value keeps changing.
TEST(HostRegistryReads, ABlockThatGrowsBetweenTheReadsIsReadAgainABoundedNumberOfTimes) {
    for (int growths : {2, 100}) {
        SCOPED_TRACE(growths);
        vtltest::ScopedRegistry reg;
        vtlhost::LocalHost host;
        const Bytes first = Pattern(5000, 1);
        ASSERT_TRUE(host.PutBlock(first.data(), static_cast<DWORD>(first.size())));
        Grower::host = &host;
        Grower::calls = 0;
        Grower::growths = growths;
        Grower::next = g_win32.RegGetValueW;
        vtltest::ScopedWin32Override<decltype(&::RegGetValueW)> hook(g_win32.RegGetValueW, &Grower::Get);
        const Bytes got = host.StoredBlock();
        if (growths == 2) {
            EXPECT_EQ(4, Grower::calls);  // 4 KiB, 5000, 8000: each too small
            EXPECT_EQ(Pattern(5000 + 3000 * 2, 3), got);
        } else {
            EXPECT_LE(Grower::calls, 8);
            EXPECT_TRUE(got.empty());
        }
    }
}

}  // namespace
