// The public header from C++ (built as C++11, the oldest with char16_t): the types, the
// status values and C linkage (the program links only if the names are not mangled).
#include <cstdio>
#include <type_traits>

#include "vantrel.h"

static_assert(sizeof(Vantrel_PathUnit) == 2, "a path unit is 16 bits");
static_assert(std::is_unsigned<Vantrel_PathUnit>::value, "a path unit is unsigned");
static_assert(sizeof(Vantrel_U32) == 4 && std::is_unsigned<Vantrel_U32>::value, "U32");
static_assert(sizeof(Vantrel_U64) == 8 && std::is_unsigned<Vantrel_U64>::value, "U64");
static_assert(sizeof(Vantrel_Status) == 4 && std::is_signed<Vantrel_Status>::value, "Status");
static_assert(Vantrel_Ok == 0 && Vantrel_InvalidArgument == 1 && Vantrel_IndexUnavailable == 5,
              "status values");
static_assert(std::is_same<decltype(&Vantrel_Warm),
                           Vantrel_Status (*)(const Vantrel_PathUnit*, Vantrel_U32*)>::value,
              "Vantrel_Warm's signature");
static_assert(std::is_same<decltype(&Vantrel_TopTags),
                           Vantrel_Status (*)(const Vantrel_PathUnit*, Vantrel_U64, Vantrel_U32,
                                              Vantrel_U32*, Vantrel_U32*, Vantrel_U32*)>::value,
              "Vantrel_TopTags's signature");
static_assert(std::is_same<decltype(&Vantrel_CacheHits), Vantrel_U64 (*)()>::value, "statistics");
static_assert(std::is_same<decltype(&Vantrel_ClearCache), void (*)()>::value, "clear");

// The path unit is the platform's UTF-16 character type, so that its literals fit.
#if defined(_WIN32)
static_assert(std::is_same<Vantrel_PathUnit, wchar_t>::value, "wchar_t on Windows");
#define VANTREL_PATH(text) L##text
#else
static_assert(std::is_same<Vantrel_PathUnit, char16_t>::value, "char16_t elsewhere");
#define VANTREL_PATH(text) u##text
#endif

int main() {
    Vantrel_U32 count = 77;
    int failures = 0;
    if (Vantrel_Warm(VANTREL_PATH("missing.vtrx"), &count) != Vantrel_IndexUnavailable ||
        count != 0) {
        std::printf("FAIL: warm of a missing file\n");
        ++failures;
    }
    Vantrel_ClearCache();
    if (Vantrel_CacheHits() != 0 || Vantrel_CacheMisses() != 0 || Vantrel_RecordsScanned() != 0) {
        std::printf("FAIL: statistics\n");
        ++failures;
    }
    if (failures == 0) std::printf("PASS (C++)\n");
    return failures == 0 ? 0 : 1;
}
