/* The public header from C: compiled once as C89 (-std=c89 -pedantic-errors) and once as
 * C11. Checks the types' sizes at compile time and links and calls the exports. */
#include <stdio.h>

#include "vantrel.h"

/* A compile-time assertion that C89 accepts: an array of negative size is an error. */
#define VANTREL_CHECK(name, condition) typedef char name[(condition) ? 1 : -1]

VANTREL_CHECK(path_unit_is_2_bytes, sizeof(Vantrel_PathUnit) == 2);
VANTREL_CHECK(path_unit_is_unsigned, (Vantrel_PathUnit)-1 > 0);
VANTREL_CHECK(u32_is_4_bytes, sizeof(Vantrel_U32) == 4);
VANTREL_CHECK(u32_is_unsigned, (Vantrel_U32)-1 > 0);
VANTREL_CHECK(u64_is_8_bytes, sizeof(Vantrel_U64) == 8);
VANTREL_CHECK(u64_is_unsigned, (Vantrel_U64)-1 > 0);
VANTREL_CHECK(status_is_4_bytes, sizeof(Vantrel_Status) == 4);
VANTREL_CHECK(status_is_signed, (Vantrel_Status)-1 < 0);
VANTREL_CHECK(status_values,
              Vantrel_Ok == 0 && Vantrel_InvalidArgument == 1 && Vantrel_IndexUnavailable == 5);
/* The format's constants are constant expressions, with the values every file carries. */
VANTREL_CHECK(format_constants, Vantrel_IndexMagic == 0x58525456 && Vantrel_IndexVersion == 1 &&
                                    Vantrel_HeaderSize == 32 && Vantrel_RecordSize == 24 &&
                                    Vantrel_TagMaskOffset == 16);
/* The path capacity is a constant expression: hosts size their path buffers with it. */
VANTREL_CHECK(path_capacity, Vantrel_MaxPathUnits == 260);
static Vantrel_PathUnit longestPath[Vantrel_MaxPathUnits];

#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(Vantrel_PathUnit) == 2, "a path unit is 16 bits");
_Static_assert(sizeof(Vantrel_U64) == 8 && sizeof(Vantrel_U32) == 4, "fixed widths");
/* In C11 a u"..." literal is an array of path units. */
static const Vantrel_PathUnit* const literal = u"missing.vtrx";
#define VANTREL_STANDARD "C11"
#else
#define VANTREL_STANDARD "C89"
#endif

static int failures = 0;

static void Expect(int condition, const char* what) {
    if (!condition) {
        printf("FAIL (%s): %s\n", VANTREL_STANDARD, what);
        ++failures;
    }
}

int main(void) {
    static const Vantrel_PathUnit missing[] = {'m', 'i', 's', 's', 'i', 'n', 'g',
                                               '.', 'v', 't', 'r', 'x', 0};
    Vantrel_U32 count = 77;
    Vantrel_U32 records[1];
    Vantrel_U32 scores[1];
    unsigned i;

    Expect(Vantrel_Warm(0, &count) == Vantrel_InvalidArgument && count == 77, "null path");
    Expect(Vantrel_Warm(missing, &count) == Vantrel_IndexUnavailable && count == 0, "missing file");
#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
    count = 77;
    Expect(Vantrel_Warm(literal, &count) == Vantrel_IndexUnavailable && count == 0, "u literal");
#endif
    /* The longest path an array of Vantrel_MaxPathUnits holds is a valid length. */
    for (i = 0; i + 1 < Vantrel_MaxPathUnits; ++i) longestPath[i] = 'x';
    longestPath[Vantrel_MaxPathUnits - 1] = 0;
    count = 77;
    Expect(Vantrel_Warm(longestPath, &count) == Vantrel_IndexUnavailable && count == 0,
           "longest path");
    count = 77;
    Expect(Vantrel_TopTags(missing, 1, 0, records, scores, &count) == Vantrel_InvalidArgument &&
               count == 77,
           "zero capacity");
    Expect(Vantrel_TopTags(missing, 1, 1, records, scores, &count) == Vantrel_IndexUnavailable &&
               count == 0,
           "query of a missing file");
    Vantrel_ClearCache();
    Expect(Vantrel_CacheHits() == 0 && Vantrel_CacheMisses() == 0 && Vantrel_RecordsScanned() == 0,
           "statistics");
    if (failures == 0) printf("PASS (%s)\n", VANTREL_STANDARD);
    return failures == 0 ? 0 : 1;
}
