/* A host that uses every core: it queries the shards of a shard set (index files of
 * contiguous record ranges, in order) on one thread each and merges their answers into the
 * answer one file of all the records would give.
 *
 *   vantrel-set-host MASK K SHARD...   MASK: the tags as a hexadecimal mask (bit k is tag k)
 *
 * Each call runs on its caller's thread only and is bound by one core's memory bandwidth,
 * so the shards' scans run side by side. The merge is exact: a shard's own order (score
 * desc, ordinal asc) is the set's order restricted to it, so a record of the set's top K has
 * fewer than K records above it in its shard, and its shard's top K holds it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vantrel.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

enum { MaxShards = 8, MaxPath = Vantrel_MaxPathUnits + 2 };

struct Shard {
    Vantrel_PathUnit path[MaxPath];
    Vantrel_U64 first; /* the set's ordinal of the shard's record 0 */
    Vantrel_U64 mask;
    Vantrel_U32 k, count;
    Vantrel_U32 *records, *scores;
    Vantrel_Status status;
};

#ifdef _WIN32
static DWORD WINAPI QueryShard(LPVOID arg) {
#else
static void* QueryShard(void* arg) {
#endif
    struct Shard* s = (struct Shard*)arg;
    s->status = Vantrel_TopTags(s->path, s->mask, s->k, s->records, s->scores, &s->count);
    return 0;
}

#ifndef _WIN32
/* UTF-8 to UTF-16 (malformed input is not checked for); Windows gives UTF-16 itself. */
static void ToPath(const char* utf8, Vantrel_PathUnit* out) {
    const unsigned char* s = (const unsigned char*)utf8;
    size_t n = 0;
    while (*s != 0 && n < MaxPath - 2) {
        unsigned long c = *s;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (more > 0) c &= 0x3F >> more;
        for (++s; more > 0 && (*s & 0xC0) == 0x80; --more) c = (c << 6) | (*s++ & 0x3F);
        if (c >= 0x10000) {
            out[n++] = (Vantrel_PathUnit)(0xD800 | ((c - 0x10000) >> 10));
            out[n++] = (Vantrel_PathUnit)(0xDC00 | (c & 0x3FF));
        } else {
            out[n++] = (Vantrel_PathUnit)c;
        }
    }
    out[n] = 0;
}
#endif

int main(int argc, char** argv) {
    struct Shard shards[MaxShards];
    size_t heads[MaxShards] = {0};
    int n = argc - 3, i;
    Vantrel_U64 mask, next = 0;
    unsigned long k;
    char* end = NULL;
#ifdef _WIN32
    int wargc = 0;
    wchar_t** wargv = NULL;
#endif
    if (n < 1 || n > MaxShards) {
        fputs("usage: vantrel-set-host MASK K SHARD... (1 to 8 shards, in order)\n", stderr);
        return 2;
    }
    mask = strtoull(argv[1], &end, 16);
    if (end == argv[1] || *end != 0 || mask == 0) {
        fputs("vantrel-set-host: MASK must be a nonzero hexadecimal number\n", stderr);
        return 2;
    }
    k = strtoul(argv[2], &end, 10);
    if (end == argv[2] || *end != 0 || k == 0 || k > 1000000) {
        fputs("vantrel-set-host: K must be a number from 1 to 1000000\n", stderr);
        return 2;
    }
#ifdef _WIN32
    /* The narrow arguments are in the ANSI code page; Windows keeps the UTF-16 ones. */
    wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    if (wargv == NULL || wargc != argc) return 2;
#endif
    for (i = 0; i < n; ++i) {
        struct Shard* s = &shards[i];
        Vantrel_U32 records = 0;
#ifdef _WIN32
        if (wcslen(wargv[i + 3]) >= MaxPath - 1) return 2;
        wcscpy(s->path, wargv[i + 3]);
#else
        ToPath(argv[i + 3], s->path);
#endif
        if (Vantrel_Warm(s->path, &records) != Vantrel_Ok) {
            fprintf(stderr, "vantrel-set-host: shard %d (%s) cannot be loaded\n", i, argv[i + 3]);
            return 1;
        }
        s->first = next;
        next += records;
        s->mask = mask;
        s->k = records < k ? records : (Vantrel_U32)k;
        s->records = (Vantrel_U32*)malloc(sizeof(Vantrel_U32) * s->k);
        s->scores = (Vantrel_U32*)malloc(sizeof(Vantrel_U32) * s->k);
        if (s->records == NULL || s->scores == NULL) return 1;
    }

    /* One thread per shard after the first, which runs on this thread. */
    {
#ifdef _WIN32
        HANDLE threads[MaxShards];
        for (i = 1; i < n; ++i) threads[i] = CreateThread(NULL, 0, QueryShard, &shards[i], 0, NULL);
        QueryShard(&shards[0]);
        for (i = 1; i < n; ++i) {
            WaitForSingleObject(threads[i], INFINITE);
            CloseHandle(threads[i]);
        }
#else
        pthread_t threads[MaxShards];
        for (i = 1; i < n; ++i) pthread_create(&threads[i], NULL, QueryShard, &shards[i]);
        QueryShard(&shards[0]);
        for (i = 1; i < n; ++i) pthread_join(threads[i], NULL);
#endif
    }
    for (i = 0; i < n; ++i) {
        if (shards[i].status != Vantrel_Ok) {
            fprintf(stderr, "vantrel-set-host: shard %d (%s) failed with status %d\n", i,
                    argv[i + 3], shards[i].status);
            return 1;
        }
    }

    /* The merge: the highest score at the shards' heads; equal scores, the lower shard,
     * which holds the lower ordinals. */
    printf("records: %llu\n", (unsigned long long)next);
    for (; k > 0; --k) {
        int best = -1;
        for (i = 0; i < n; ++i) {
            if (heads[i] == shards[i].count) continue;
            if (best < 0 || shards[i].scores[heads[i]] > shards[best].scores[heads[best]]) best = i;
        }
        if (best < 0) break;
        printf("record %llu: score %u\n",
               (unsigned long long)(shards[best].first + shards[best].records[heads[best]]),
               shards[best].scores[heads[best]]);
        ++heads[best];
    }
    for (i = 0; i < n; ++i) {
        free(shards[i].records);
        free(shards[i].scores);
    }
    return 0;
}
