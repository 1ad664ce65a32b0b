// The version resource of the module and of both programs, read back through
// the system's version functions, as the shell and installers read it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

#ifdef _WIN32
#include <windows.h>

using vtl::util::Utf16ToUtf8;
using vtltest::Utf8ToUtf16;
using vtltest::WString;

namespace {

// Looks a name up in one fixed string table of the version block. A missing entry gives
// "<missing>" instead of a failure here, so the caller's comparison reports it next to the
// expected text.
std::string VersionString(const std::vector<BYTE>& info, const char* name) {
    void* value = nullptr;
    UINT chars = 0;
    const WString path = Utf8ToUtf16(std::string("\\StringFileInfo\\040904b0\\") + name);
    if (!VerQueryValueW(info.data(), path.c_str(), &value, &chars) || value == nullptr) return "<missing>";
    // The value points into info, so it is copied into a string of its own.
    return Utf16ToUtf8(static_cast<const WCHAR*>(value));
}

}  // namespace

TEST(VersionResource, EachBinaryCarriesTheProjectVersion) {
    const struct {
        const char* env;
        const char* fileName;
        DWORD fileType;
    } binaries[] = {
        {"VTL_MODULE_PATH", "vtlscancfg.dll", VFT_DLL},
        {"VTL_SCANCFG_PATH", "scancfg.exe", VFT_APP},
        {"VTL_DEBUGVIEW_PATH", "qkdebugview.exe", VFT_APP},
    };
    for (const auto& b : binaries) {
        SCOPED_TRACE(b.fileName);
        const char* path = std::getenv(b.env);
        // An unset variable ends the whole test as skipped, not just the turn of this binary.
        if (path == nullptr) GTEST_SKIP() << b.env << " is set by ctest";
        const WString file = Utf8ToUtf16(path);
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
        // A size of 0 is how the function reports failure, and it would leave an empty block for
        // the calls below.
        ASSERT_GT(size, 0u) << "no version resource in " << path << " (error " << GetLastError() << ")";
        std::vector<BYTE> info(size);
        ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, info.data()));

        void* fixedPtr = nullptr;
        UINT fixedSize = 0;
        // The path "\" names the root block, the fixed binary part that stands beside the string
        // table.
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &fixedPtr, &fixedSize));
        // Checked before the cast, so that the fields read below lie within the block.
        ASSERT_GE(fixedSize, sizeof(VS_FIXEDFILEINFO));
        const VS_FIXEDFILEINFO* fixed = static_cast<const VS_FIXEDFILEINFO*>(fixedPtr);
        EXPECT_EQ(0xFEEF04BDu, fixed->dwSignature);
        // MAKELONG takes the low word first, so the major number lands in the high word: 1.2 would
        // be 0x00010002.
        EXPECT_EQ(static_cast<DWORD>(MAKELONG(VTL_VERSION_MINOR, VTL_VERSION_MAJOR)), fixed->dwFileVersionMS);
        // The patch number is in the high word and the low word is 0: patch 3 would be 0x00030000.
        EXPECT_EQ(static_cast<DWORD>(MAKELONG(0, VTL_VERSION_PATCH)), fixed->dwFileVersionLS);
        EXPECT_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
        EXPECT_EQ(fixed->dwFileVersionLS, fixed->dwProductVersionLS);
        EXPECT_EQ(b.fileType, fixed->dwFileType);

        // The strings are stored apart from the numbers above, so each could be out of date
        // without the other.
        EXPECT_EQ(VTL_VERSION, VersionString(info, "FileVersion"));
        EXPECT_EQ(VTL_VERSION, VersionString(info, "ProductVersion"));
        EXPECT_EQ("vtlscancfg", VersionString(info, "ProductName"));
        EXPECT_EQ(b.fileName, VersionString(info, "OriginalFilename"));
        EXPECT_NE("<missing>", VersionString(info, "FileDescription"));
        // rfind from position 0 can match just at the start, so this tests a prefix and leaves the
        // rest open. "<missing>" fails it too.
        EXPECT_EQ(0u, VersionString(info, "LegalCopyright").rfind("Copyright (C) ", 0));
    }
}

#else

// Has the same name as the Windows test, so the test list is alike on both platforms.
TEST(VersionResource, EachBinaryCarriesTheProjectVersion) {
    GTEST_SKIP() << "version resources are part of Windows binaries; ELF files carry none";
}

#endif
