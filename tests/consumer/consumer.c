/* A host in C: writes a small index file into the current folder, warms it, queries it
 * and checks the answers and statistics. Prints what it saw; exits 0 only if all match. */
#include <stdio.h>
#include <string.h>

#include "vantrel.h"

static const Vantrel_U64 masks[4] = {0x1, 0x5, 0x4, 0x7};

static void PutU64(unsigned char* at, Vantrel_U64 value) {
    int i;
    for (i = 0; i < 8; ++i) at[i] = (unsigned char)(value >> (8 * i));
}

static int WriteIndex(const char* name) {
    unsigned char bytes[32 + 24 * 4];
    size_t i;
    FILE* file;
    memset(bytes, 0, sizeof bytes);
    memcpy(bytes, "VTRX", 4);
    bytes[4] = 1;
    PutU64(bytes + 16, 4);
    bytes[24] = 24;
    for (i = 0; i < 4; ++i) PutU64(bytes + 32 + 24 * i + 16, masks[i]);
    file = fopen(name, "wb");
    if (file == NULL) return 0;
    if (fwrite(bytes, 1, sizeof bytes, file) != sizeof bytes) {
        fclose(file);
        return 0;
    }
    return fclose(file) == 0;
}

int main(void) {
    static const char name[] = "consumer.vtrx";
    Vantrel_PathUnit path[sizeof name];
    Vantrel_U32 count = 0, records[3], scores[3], i;
    int ok;
    for (i = 0; i < sizeof name; ++i) path[i] = (Vantrel_PathUnit)name[i];
    if (!WriteIndex(name)) {
        printf("cannot write %s\n", name);
        return 2;
    }

    ok = Vantrel_Warm(path, &count) == Vantrel_Ok && count == 4;
    printf("warm: %u records\n", (unsigned)count);
    /* Tags 0 and 2: records 1 and 3 carry both, record 0 or 2 one of them. */
    ok = Vantrel_TopTags(path, 0x5, 3, records, scores, &count) == Vantrel_Ok && ok;
    printf("top:");
    for (i = 0; i < count; ++i) printf(" %u/%u", (unsigned)records[i], (unsigned)scores[i]);
    printf("\n");
    ok = ok && count == 3 && records[0] == 1 && scores[0] == 2 && records[1] == 3 &&
         scores[1] == 2 && records[2] == 0 && scores[2] == 1;
    printf("hits %u, misses %u, scanned %u\n", (unsigned)Vantrel_CacheHits(),
           (unsigned)Vantrel_CacheMisses(), (unsigned)Vantrel_RecordsScanned());
    ok = ok && Vantrel_CacheHits() == 1 && Vantrel_CacheMisses() == 1 &&
         Vantrel_RecordsScanned() == 4;
    ok = ok && Vantrel_TopTags(path, 0, 3, records, scores, &count) == Vantrel_InvalidArgument;

    Vantrel_ClearCache();
    remove(name);
    printf("%s\n", ok ? "consumer: ok" : "consumer: FAILED");
    return ok ? 0 : 1;
}
