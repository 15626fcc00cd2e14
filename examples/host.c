/* A minimal host of the Vantrel library. Loads the index file named on the command line,
 * prints its record count and the ten records that carry the most of the tags in MASK.
 *
 *   vantrel-host PATH [MASK]     MASK: the tags as a hexadecimal mask (bit k is tag k),
 *                                0xff (tags 0 to 7) by default
 *
 * The library takes paths as UTF-16: Windows hands wmain the arguments in UTF-16 already;
 * elsewhere the UTF-8 argument is converted. */
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "vantrel.h"

enum { MaxPathUnits = 260, MaxResults = 10 };

static const char* const Usage =
    "usage: vantrel-host PATH [MASK]\n"
    "  MASK: the tags to rank by as a hexadecimal mask, bit k for tag k\n"
    "        (0x5: tags 0 and 2; default 0xff: tags 0 to 7)\n";

/* The status as its name and what it means. */
static const char* StatusText(Vantrel_Status status) {
    switch (status) {
        case Vantrel_Ok:
            return "Vantrel_Ok";
        case Vantrel_InvalidArgument:
            return "Vantrel_InvalidArgument (a path of 0 or 260 or more UTF-16 units)";
        case Vantrel_IndexUnavailable:
            return "Vantrel_IndexUnavailable (no such file, not a valid index file, or it "
                   "cannot be loaded now)";
    }
    return "an unknown status";
}

static int Run(const Vantrel_PathUnit* path, Vantrel_U64 mask) {
    Vantrel_U32 recordCount = 0, found = 0, i;
    Vantrel_U32 records[MaxResults], scores[MaxResults];
    Vantrel_Status status = Vantrel_Warm(path, &recordCount);
    if (status != Vantrel_Ok) {
        fprintf(stderr, "Vantrel_Warm failed: %s\n", StatusText(status));
        return 1;
    }
    printf("records: %u\n", recordCount);
    status = Vantrel_TopTags(path, mask, MaxResults, records, scores, &found);
    if (status != Vantrel_Ok) {
        fprintf(stderr, "Vantrel_TopTags failed: %s\n", StatusText(status));
        return 1;
    }
    for (i = 0; i < found; ++i) printf("record %u: score %u\n", records[i], scores[i]);
    return 0;
}

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    Vantrel_U64 mask = 0xff;
    wchar_t* end = NULL;
    if (argc < 2 || argc > 3) {
        fputs(Usage, stderr);
        return 2;
    }
    if (argc > 2) {
        mask = wcstoull(argv[2], &end, 16);
        if (end == argv[2] || *end != 0 || argv[2][0] == L'-' || mask == 0) {
            fprintf(stderr, "vantrel-host: MASK must be a nonzero hexadecimal number\n%s", Usage);
            return 2;
        }
    }
    return Run(argv[1], mask);
}
#else
int main(int argc, char** argv) {
    Vantrel_PathUnit path[MaxPathUnits + 2]; /* a longer path is refused as too long */
    const unsigned char* s;
    size_t n = 0;
    Vantrel_U64 mask = 0xff;
    if (argc < 2 || argc > 3) {
        fputs(Usage, stderr);
        return 2;
    }
    if (argc > 2) {
        char* end = NULL;
        mask = strtoull(argv[2], &end, 16);
        if (end == argv[2] || *end != 0 || argv[2][0] == '-' || mask == 0) {
            fprintf(stderr, "vantrel-host: MASK must be a nonzero hexadecimal number, not %s\n%s",
                    argv[2], Usage);
            return 2;
        }
    }
    /* UTF-8 to UTF-16 (malformed input is not checked for). */
    for (s = (const unsigned char*)argv[1]; *s != 0 && n < MaxPathUnits;) {
        unsigned long c = *s;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (more > 0) c &= 0x3F >> more;
        for (++s; more > 0 && (*s & 0xC0) == 0x80; --more) c = (c << 6) | (*s++ & 0x3F);
        if (c >= 0x10000) {
            path[n++] = (Vantrel_PathUnit)(0xD800 | ((c - 0x10000) >> 10));
            path[n++] = (Vantrel_PathUnit)(0xDC00 | (c & 0x3FF));
        } else {
            path[n++] = (Vantrel_PathUnit)c;
        }
    }
    path[n] = 0;
    return Run(path, mask);
}
#endif
