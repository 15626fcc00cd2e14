/*
 * vantrel.h - ranking queries over tag index files.
 *
 * A tag index file is a flat, read-only file: a 32-byte header ("VTRX", version 1,
 * a record count, record size 24) followed by that many 24-byte records, each carrying
 * a 64-bit tag mask in which bit k stands for tag k (docs/file-format.md).
 *
 * The library maps index files on demand and keeps up to eight of them mapped in one
 * process-wide cache shared by every thread of the host. There is no initialisation or
 * shutdown call, no handle and no callback argument: an index file is always named by
 * its path, and every outcome is a status code and the output parameters.
 *
 * Rules shared by every export
 * ----------------------------
 * - Pointers are tested only for null; a non-null pointer is taken to be valid.
 * - Outputs on failure: a failure found by the export's own argument tests returns
 *   Vantrel_InvalidArgument and writes nothing. Once those tests pass, the count output
 *   is set to 0 before the cache is asked for the index, so every later failure leaves
 *   it 0. Every other output is written only on success.
 * - No export keeps a pointer passed to it, allocates memory the host must free, throws,
 *   prints or logs anything.
 * - Threads: every export may be called from any thread, concurrently with any other,
 *   also on the same path. Queries and warms on cached files run in parallel;
 *   loading a file, evicting one and Vantrel_ClearCache are exclusive and wait for the
 *   calls in progress. The statistics exports never wait.
 * - Signal handlers: a host's signal handler may interrupt any export on its thread (and
 *   on Linux the library's SIGBUS handler calls the SIGBUS handler installed before it).
 *   The statistics exports are async-signal-safe: any handler may call them. The others
 *   are not, and must not be called from a handler that may interrupt an export: it
 *   can wait forever for the lock the interrupted call holds (docs/reliability.md).
 *
 * Paths are NUL-terminated strings of UTF-16 units, 1 to 259 units long (fewer than
 * Vantrel_MaxPathUnits, the terminating 0 not counted). On Windows two
 * paths name the same cached file when they are equal after folding A-Z to a-z (and no
 * other folding or normalisation); elsewhere, where file names are case-sensitive, they
 * must be equal unit for unit.
 */
#ifndef VANTREL_H
#define VANTREL_H

#if defined(_WIN32)
#if defined(VANTREL_BUILDING)
#define VANTREL_API __declspec(dllexport)
#else
#define VANTREL_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define VANTREL_API __attribute__((visibility("default")))
#else
#define VANTREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed-width types spelled so that the header also compiles as C89. */
typedef unsigned int Vantrel_U32; /* 32 bits on every supported target */
#if defined(_MSC_VER)
typedef unsigned __int64 Vantrel_U64;
#elif defined(__GNUC__)
__extension__ typedef unsigned long long Vantrel_U64;
#else
typedef unsigned long long Vantrel_U64;
#endif

/* One unit of a UTF-16 path: wchar_t on Windows, a 16-bit unit elsewhere (never the
 * 32-bit wchar_t of Linux). Literals: L"..." on Windows, u"..." elsewhere (C11, C++). */
#if defined(_WIN32)
#if !defined(__cplusplus)
#include <stddef.h> /* wchar_t is a keyword only in C++ */
#endif
typedef wchar_t Vantrel_PathUnit;
#elif defined(__cplusplus)
typedef char16_t Vantrel_PathUnit;
#else
typedef unsigned short Vantrel_PathUnit;
#endif

/* The path capacity: a path has at least 1 and fewer than this many UTF-16 units before its
 * terminating 0, so an array of Vantrel_MaxPathUnits units holds any path with its 0. */
enum { Vantrel_MaxPathUnits = 260 };

/* The index file format (docs/file-format.md), for hosts that write or check files: a
 * header of Vantrel_HeaderSize bytes (Vantrel_IndexMagic, then Vantrel_IndexVersion, each
 * a little-endian 32-bit value at offsets 0 and 4), then records of Vantrel_RecordSize
 * bytes, each holding its 64-bit tag mask at Vantrel_TagMaskOffset. */
enum {
    Vantrel_IndexMagic = 0x58525456, /* the bytes "VTRX" */
    Vantrel_IndexVersion = 1,
    Vantrel_HeaderSize = 32,
    Vantrel_RecordSize = 24,
    Vantrel_TagMaskOffset = 16
};

/* Result of Vantrel_Warm and Vantrel_TopTags: a signed 32-bit value, one of the three
 * below. 2, 3 and 4 are never returned. */
typedef int Vantrel_Status;
enum {
    /* Success: every output the export writes on success has been written. */
    Vantrel_Ok = 0,
    /* A required pointer is null, a query mask or capacity is 0, or the path is empty
     * or Vantrel_MaxPathUnits (260) units long or longer. */
    Vantrel_InvalidArgument = 1,
    /* The index file cannot be opened, sized or mapped, or is not a valid index file;
     * or another thread removed it from the cache while this call was handing it over
     * (calling again may succeed). No further detail is given. */
    Vantrel_IndexUnavailable = 5
};

/*
 * Vantrel_Warm - load an index file ahead of use and report its record count.
 *
 * Finds indexPath in the cache or loads it: into the lowest-numbered free slot, or,
 * when all eight are taken, into the slot whose turn it is in strict rotation (that
 * file is unloaded first, even if the load then fails). A cached path counts as one
 * cache hit, a successful load as one miss, a failed load as neither.
 *
 * Returns Vantrel_Ok with *outRecordCount set to the file's record count (1 to
 * 4294967295). Vantrel_InvalidArgument when indexPath or outRecordCount is null (nothing
 * is written) or when the path is empty or too long (*outRecordCount is 0).
 * Vantrel_IndexUnavailable when the file cannot be used (*outRecordCount is 0).
 *
 * Threads: any thread; waits only while another thread loads, evicts or clears.
 */
VANTREL_API Vantrel_Status Vantrel_Warm(const Vantrel_PathUnit* indexPath,
                                        Vantrel_U32* outRecordCount);

/*
 * Vantrel_TopTags - the records of an index file that carry the most of the asked-for tags.
 *
 * A record's score is the number of tags in queryMask that its tag mask carries. The
 * result is every record with a score of at least 1, ordered by score (highest first) and
 * then by ordinal (its 0-based position in the file, lowest first), cut to the first
 * maxResults: outRecords[k] and outScores[k] for k below *outCount. The scan stops as
 * soon as maxResults records carrying every asked-for tag have been found, since nothing
 * later can change the result. Entries at and beyond *outCount are never written.
 *
 * outRecords and outScores must each have room for maxResults entries and must not
 * overlap each other or outCount.
 *
 * Returns Vantrel_Ok (also when no record matches: *outCount is 0). Vantrel_InvalidArgument
 * when a pointer is null or queryMask or maxResults is 0 (nothing is written), or when the
 * path is empty or too long (*outCount is 0). Vantrel_IndexUnavailable when the file
 * cannot be used (*outCount is 0). On failure the arrays are untouched, with one exception:
 * when the file shrinks under its mapping during the scan (another process truncating it,
 * on Linux), the call returns Vantrel_IndexUnavailable and the entries below maxResults may
 * hold what the abandoned scan wrote.
 *
 * Adds the number of records it examined to Vantrel_RecordsScanned.
 *
 * Threads: any thread; any number of queries run in parallel. A long scan delays a load,
 * an eviction or a clear, which wait for it.
 */
VANTREL_API Vantrel_Status Vantrel_TopTags(const Vantrel_PathUnit* indexPath, Vantrel_U64 queryMask,
                                           Vantrel_U32 maxResults, Vantrel_U32* outRecords,
                                           Vantrel_U32* outScores, Vantrel_U32* outCount);

/*
 * Vantrel_ClearCache - unload every cached index file and reset the statistics.
 *
 * Waits until every call that is reading a cached file has finished, then unmaps and
 * closes all cached files and sets the three counters to 0. When it returns, the
 * library holds no file open. Calls arriving meanwhile wait for it and then find the
 * cache empty. Cannot fail. Not async-signal-safe: a signal handler that interrupted
 * another export on the same thread waits forever in it.
 */
VANTREL_API void Vantrel_ClearCache(void);

/*
 * Statistics, counted from library load or the last Vantrel_ClearCache:
 *  - Vantrel_CacheHits: calls that found their path already cached;
 *  - Vantrel_CacheMisses: successful loads of an index file;
 *  - Vantrel_RecordsScanned: records examined by successful Vantrel_TopTags calls.
 * Each read is one lock-free atomic operation: no lock, never waits, cannot fail, and is
 * async-signal-safe. The three are read independently, so reading all of them gives no
 * consistent snapshot.
 */
VANTREL_API Vantrel_U64 Vantrel_CacheHits(void);
VANTREL_API Vantrel_U64 Vantrel_CacheMisses(void);
VANTREL_API Vantrel_U64 Vantrel_RecordsScanned(void);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_H */
