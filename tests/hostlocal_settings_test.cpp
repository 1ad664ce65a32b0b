// What the local host's settings store takes from the registry as a stored
// setting: a REG_DWORD of four bytes, nothing else (a value written there by
// hand or by another program is "not stored": its GetDword then answers so,
// and the module uses its default).
#include <gtest/gtest.h>

#include <vector>

#include "hostlocal/hostlocal.h"
#include "scan_test_support.h"
#include "platform/win32.h"
#include "reg_fixture.h"
#include "test_support.h"
#include "util/handle.h"

using vtl::platform::g_win32;
using vtltest::WString;

namespace {

const WCHAR kService[] = WTXT("PqsService");

struct StoredCase {
    const char* what;
    DWORD type;
    std::vector<BYTE> bytes;
    bool taken;
};

// Faults caught: a value of another type read as the setting's number (four
// bytes of REG_BINARY, a REG_SZ of two characters), or a value of another
// size.
TEST(HostSettingsStore, OnlyAFourByteDwordIsAStoredSetting) {
    const StoredCase cases[] = {
        {"a dword", REG_DWORD, {7, 0, 0, 0}, true},
        {"four bytes of binary", REG_BINARY, {7, 0, 0, 0}, false},
        {"a text of one character", REG_SZ, {'7', 0, 0, 0}, false},
        {"eight bytes of binary", REG_BINARY, {7, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const StoredCase& c : cases) {
        SCOPED_TRACE(c.what);
        vtltest::ScopedRegistry reg;
        vtlhost::LocalHost host;
        ASSERT_TRUE(host.PutDword(kService, WTXT("TaskRoutine\\UseAI"), 1));  // makes the key
        const WString key = WString(vtlhost::kDefaultRoot) + WTXT("\\PqsService\\TaskRoutine\\UseAI");
        vtl::util::RegKey k;
        ASSERT_EQ(ERROR_SUCCESS, g_win32.RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, k.Receive()));
        ASSERT_EQ(ERROR_SUCCESS, g_win32.RegSetValueExW(k.Get(), WTXT("Value"), 0, c.type, c.bytes.data(),
                                                        static_cast<DWORD>(c.bytes.size())));
        DWORD value = 0xCC;
        EXPECT_EQ(c.taken, host.GetStoredDword(kService, WTXT("TaskRoutine\\UseAI"), &value));
        if (c.taken) {
            EXPECT_EQ(7u, value);
        }
    }
}

// Fault caught: a block other than block 25 served from block 25's value.
TEST(HostSettingsStore, OnlyBlock25IsStored) {
    vtltest::ScopedRegistry reg;
    vtlhost::LocalHost host;
    std::vector<BYTE> block(SCANCFG_BLOCK25_SIZE, 0x11);
    ASSERT_TRUE(host.PutBlock(block.data(), static_cast<DWORD>(block.size())));
    HRESULT hr = E_UNEXPECTED;
    auto cfg = vtl::util::ComRef<IScanCfg>::Adopt(scantest::CreateHosted(host.Table(), &hr));
    ASSERT_EQ(S_OK, hr);
    ASSERT_NE(nullptr, host.Blocks());
    for (DWORD number : {DWORD{SCANCFG_BLOCK_NUMBER - 1}, DWORD{SCANCFG_BLOCK_NUMBER + 1}, DWORD{0}}) {
        std::vector<BYTE> buffer(SCANCFG_BLOCK25_SIZE, 0xCC);
        EXPECT_EQ(vtlhost::kHrNotStored, host.Blocks()->ReadBlock(number, buffer.data())) << number;
        EXPECT_EQ(std::vector<BYTE>(SCANCFG_BLOCK25_SIZE, 0xCC), buffer) << number;
    }
    std::vector<BYTE> buffer(SCANCFG_BLOCK25_SIZE, 0xCC);
    EXPECT_EQ(S_OK, host.Blocks()->ReadBlock(SCANCFG_BLOCK_NUMBER, buffer.data()));
    EXPECT_EQ(block, buffer);
}

}  // namespace
