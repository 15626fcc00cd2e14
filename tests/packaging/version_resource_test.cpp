// Reads Vantrel.dll's version resource back through the version API, as Explorer or an
// installer would, and compares it with the project version the build was made from.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "vantrel.h"

namespace {

// Checks the file Windows actually loaded: the fixture finds the DLL's path from its module handle
// and copies the version block into one buffer, which both tests then query. One test compares the
// binary fixed part, the other the text strings, which are reached through the language and code
// page the resource itself lists. Expected values come from build-time macros.
std::wstring Widen(const char* text) {
    return std::wstring(text, text + std::char_traits<char>::length(text));
}

class VersionResource : public ::testing::Test {
  protected:
    // A failed ASSERT here is fatal, so the test body does not run and never queries an empty
    // buffer.
    void SetUp() override {
        // Calling an export keeps the import of Vantrel.dll, so the module is loaded.
        Vantrel_CacheHits();
        // This finds only a module already in the process; it loads nothing and adds no reference
        // to release.
        HMODULE module = GetModuleHandleW(L"Vantrel.dll");
        ASSERT_NE(module, nullptr);
        wchar_t path[MAX_PATH];
        ASSERT_NE(GetModuleFileNameW(module, path, MAX_PATH), 0u);
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
        ASSERT_NE(size, 0u) << "Vantrel.dll has no version resource";
        data_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, data_.data()));
    }

    // The value of a string such as L"FileVersion" in the resource's first translation.
    std::wstring StringValue(const wchar_t* name) {
        struct Translation {
            WORD language;
            WORD codePage;
        }* translations = nullptr;
        UINT length = 0;
        // The pointer returned leads into data_, so it is valid only while that buffer is neither
        // resized nor destroyed. Here the length counts bytes.
        if (!VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation",
                            reinterpret_cast<void**>(&translations), &length) ||
            length < sizeof(Translation)) {
            ADD_FAILURE() << "no translation table";
            return {};
        }
        wchar_t key[128];
        // Each number becomes four hex digits: language 0x0409 with code page 0x04B0 gives
        // \StringFileInfo\040904b0\FileVersion.
        swprintf(key, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language,
                 translations[0].codePage, name);
        wchar_t* value = nullptr;
        if (!VerQueryValueW(data_.data(), key, reinterpret_cast<void**>(&value), &length)) {
            ADD_FAILURE() << "no string value";
            return {};
        }
        return std::wstring(value);
    }

    std::vector<unsigned char> data_;
};

TEST_F(VersionResource, FixedPartCarriesProjectVersionAndMarksADll) {
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data_.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Each half holds two 16-bit parts: version 2.5.3 gives high 0x00020005 and low 0x00030000, so
    // the fourth part must be 0.
    const DWORD high = (VANTREL_TEST_VERSION_MAJOR << 16) | VANTREL_TEST_VERSION_MINOR;
    const DWORD low = VANTREL_TEST_VERSION_PATCH << 16;
    EXPECT_EQ(fixed->dwFileVersionMS, high);
    EXPECT_EQ(fixed->dwFileVersionLS, low);
    EXPECT_EQ(fixed->dwProductVersionMS, high);
    EXPECT_EQ(fixed->dwProductVersionLS, low);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    // Only flags the mask declares valid count, and none of them may be set.
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u);
}

TEST_F(VersionResource, StringsNameTheProductAndItsVersion) {
    const std::wstring version = Widen(VANTREL_TEST_VERSION);
    const struct {
        const wchar_t* name;
        std::wstring expected;
    } cases[] = {
        {L"FileVersion", version},     {L"ProductVersion", version},
        {L"ProductName", L"Vantrel"},  {L"OriginalFilename", L"Vantrel.dll"},
        {L"InternalName", L"Vantrel"}, {L"CompanyName", L"Vantrel developers"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringValue(c.name), c.expected) << std::wstring(c.name).c_str();
    }
    const std::wstring description = StringValue(L"FileDescription");
    // Searching backwards from position 0 can match only at the start, so text may follow the name
    // but not precede it.
    EXPECT_EQ(description.rfind(L"Vantrel", 0), 0u) << description.c_str();
}

}  // namespace
