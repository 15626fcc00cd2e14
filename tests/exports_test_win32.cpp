// Windows: the export and import directories of the Vantrel.dll this program has loaded,
// read from the image in memory.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "vantrel.h"

namespace {

// A loaded module's handle is the address its image is mapped at, so every RVA in the headers
// becomes a pointer by adding it to this result. The call takes no reference on the DLL and gives
// null if it is not loaded, which both tests assert against before going on.
const unsigned char* Image() {
    return reinterpret_cast<const unsigned char*>(GetModuleHandleW(L"Vantrel.dll"));
}

// Needs a non-null image. The checks are EXPECT because gtest's ASSERT macros return without a
// value and cannot be used here; after a mismatch the pointer is still returned and the calling
// test carries on.
const IMAGE_NT_HEADERS64* Headers(const unsigned char* image) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    EXPECT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image + dos->e_lfanew);
    EXPECT_EQ(nt->Signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));
    EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_NE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL, 0);
    return nt;
}

// The lambda takes unsigned char because tolower is undefined for negative values other than EOF,
// which a plain char above 0x7F could become.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct Export {
    std::string name;
    DWORD ordinal;
    DWORD rva;
};

}  // namespace

TEST(Exports, ExactlyTheSixNamesWithOrdinalsOneToSix) {
    const unsigned char* image = Image();
    ASSERT_NE(image, nullptr);
    const IMAGE_NT_HEADERS64* nt = Headers(image);
    const IMAGE_DATA_DIRECTORY& entry =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // An RVA of 0 means there is no such directory; going on would read the DOS header at the
    // image base as an export directory.
    ASSERT_NE(entry.VirtualAddress, 0u);
    const auto* directory =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(image + entry.VirtualAddress);

    EXPECT_EQ(Lower(reinterpret_cast<const char*>(image + directory->Name)), "vantrel.dll");
    EXPECT_EQ(directory->Base, 1u);
    ASSERT_EQ(directory->NumberOfFunctions, 6u);  // no export by ordinal alone
    ASSERT_EQ(directory->NumberOfNames, 6u);

    const auto* names = reinterpret_cast<const DWORD*>(image + directory->AddressOfNames);
    // These 16-bit entries run parallel to the names and are zero-based indices into the function
    // table, not ordinals. The ordinal is the index plus Base: index 4 with Base 1 is ordinal 5,
    // Vantrel_TopTags.
    const auto* indices = reinterpret_cast<const WORD*>(image + directory->AddressOfNameOrdinals);
    const auto* functions = reinterpret_cast<const DWORD*>(image + directory->AddressOfFunctions);
    std::vector<Export> exports;
    for (DWORD i = 0; i < directory->NumberOfNames; ++i) {
        exports.push_back({reinterpret_cast<const char*>(image + names[i]),
                           directory->Base + indices[i], functions[indices[i]]});
    }
    const std::vector<std::pair<std::string, DWORD>> expected = {
        {"Vantrel_CacheHits", 1},      {"Vantrel_CacheMisses", 2}, {"Vantrel_ClearCache", 3},
        {"Vantrel_RecordsScanned", 4}, {"Vantrel_TopTags", 5},     {"Vantrel_Warm", 6},
    };
    // Keeps exports[i] in bounds below if the expected list is ever changed without the counts
    // above.
    ASSERT_EQ(exports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(exports[i].name, expected[i].first);  // the name table is sorted
        EXPECT_EQ(exports[i].ordinal, expected[i].second);
        // Code in the image, not a forwarder into another DLL.
        EXPECT_FALSE(exports[i].rva >= entry.VirtualAddress &&
                     exports[i].rva < entry.VirtualAddress + entry.Size);
        const HMODULE module = reinterpret_cast<HMODULE>(const_cast<unsigned char*>(image));
        const FARPROC byName = GetProcAddress(module, expected[i].first.c_str());
        // GetProcAddress takes an ordinal in the low 16 bits of the name pointer, with all higher
        // bits zero.
        const FARPROC byOrdinal = GetProcAddress(
            module, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(expected[i].second)));
        EXPECT_NE(byName, nullptr);
        EXPECT_EQ(byName, byOrdinal);
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(byName), image + exports[i].rva);
    }
    // What this program links against resolves to the same code.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&Vantrel_Warm),
              reinterpret_cast<std::uintptr_t>(GetProcAddress(
                  reinterpret_cast<HMODULE>(const_cast<unsigned char*>(image)), "Vantrel_Warm")));
}

TEST(Exports, ImportsOnlyKernel32AndMsvcrt) {
    const unsigned char* image = Image();
    ASSERT_NE(image, nullptr);
    const IMAGE_NT_HEADERS64* nt = Headers(image);
    const IMAGE_DATA_DIRECTORY& entry =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    ASSERT_NE(entry.VirtualAddress, 0u);
    std::set<std::string> dlls;
    // The import table is walked without a count: a zeroed descriptor ends it.
    for (const auto* descriptor =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(image + entry.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
        // Lower case and the set make the spelling, order and repetition of DLL names irrelevant.
        dlls.insert(Lower(reinterpret_cast<const char*>(image + descriptor->Name)));
    }
    // Equality works both ways: a new dependency fails, and so does losing either of these two.
    EXPECT_EQ(dlls, (std::set<std::string>{"kernel32.dll", "msvcrt.dll"}));
    // Nothing loaded later behind the loader's back.
    EXPECT_EQ(nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT].Size, 0u);
}
