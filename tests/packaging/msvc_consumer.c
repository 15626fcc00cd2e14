/* A host built with the MSVC ABI (clang for x86_64-pc-windows-msvc, linked by lld-link
 * against the SDK's Vantrel.lib). No MSVC runtime is at hand, so it runs without one: its
 * entry point calls the exports and the few kernel32 functions it declares itself.
 * Prints what it saw; the exit code is 0 only if every answer matches. */
#include "vantrel.h"

typedef void* Handle;
typedef unsigned long Dword; /* 32 bits in the MSVC ABI */

__declspec(dllimport) Handle
    CreateFileW(const wchar_t* name, Dword access, Dword share, void* security, Dword disposition,
                Dword flags, Handle templateFile);
__declspec(dllimport) int WriteFile(Handle file, const void* bytes, Dword size, Dword* written,
                                    void* overlapped);
__declspec(dllimport) int CloseHandle(Handle handle);
__declspec(dllimport) int DeleteFileW(const wchar_t* name);
__declspec(dllimport) Handle GetStdHandle(Dword which);
__declspec(dllimport) __declspec(noreturn) void ExitProcess(unsigned int code);

#define GenericWrite 0x40000000u
#define CreateAlways 2u
#define StdOutput ((Dword)-11)

static const wchar_t indexName[] = L"msvc_consumer.vtrx";
static unsigned char indexBytes[32 + 24 * 3];
static char line[256];
static unsigned lineLength;

static void Put(const char* text) {
    while (*text != 0 && lineLength < sizeof line) line[lineLength++] = *text++;
}

static void PutNumber(Vantrel_U64 value) {
    char digits[20];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0 && lineLength < sizeof line) line[lineLength++] = digits[--count];
}

static void Flush(void) {
    Dword written;
    WriteFile(GetStdHandle(StdOutput), line, lineLength, &written, 0);
    lineLength = 0;
}

static void PutU64(unsigned char* at, Vantrel_U64 value) {
    int i;
    for (i = 0; i < 8; ++i) at[i] = (unsigned char)(value >> (8 * i));
}

static int WriteIndex(void) {
    /* Tag 63 in two of the masks, so a mask cut to 32 bits anywhere would show. */
    static const Vantrel_U64 masks[3] = {0x1, 0x8000000000000001ull, 0x8000000000000000ull};
    Dword written = 0;
    Handle file;
    int i, ok;
    indexBytes[0] = 'V', indexBytes[1] = 'T', indexBytes[2] = 'R', indexBytes[3] = 'X';
    indexBytes[4] = 1;
    PutU64(indexBytes + 16, 3);
    indexBytes[24] = 24;
    for (i = 0; i < 3; ++i) PutU64(indexBytes + 32 + 24 * i + 16, masks[i]);
    file = CreateFileW(indexName, GenericWrite, 0, 0, CreateAlways, 0, 0);
    if (file == (Handle)-1) return 0;
    ok =
        WriteFile(file, indexBytes, sizeof indexBytes, &written, 0) && written == sizeof indexBytes;
    return CloseHandle(file) && ok;
}

static int Run(void) {
    Vantrel_U32 count = 0, records[2], scores[2], i;
    int ok;
    if (!WriteIndex()) {
        Put("cannot write the index file\n");
        Flush();
        return 2;
    }
    ok = Vantrel_Warm(indexName, &count) == Vantrel_Ok && count == 3;
    Put("warm: ");
    PutNumber(count);
    Put(" records\n");
    ok = Vantrel_TopTags(indexName, 0x8000000000000001ull, 2, records, scores, &count) ==
             Vantrel_Ok &&
         ok;
    Put("top:");
    for (i = 0; i < count && i < 2; ++i) {
        Put(" ");
        PutNumber(records[i]);
        Put("/");
        PutNumber(scores[i]);
    }
    Put("\n");
    ok = ok && count == 2 && records[0] == 1 && scores[0] == 2 && records[1] == 0 && scores[1] == 1;
    Put("hits ");
    PutNumber(Vantrel_CacheHits());
    Put(", misses ");
    PutNumber(Vantrel_CacheMisses());
    Put(", scanned ");
    PutNumber(Vantrel_RecordsScanned());
    Put("\n");
    ok = ok && Vantrel_CacheHits() == 1 && Vantrel_CacheMisses() == 1 &&
         Vantrel_RecordsScanned() == 3;
    ok = ok && Vantrel_Warm(L"no such file.vtrx", &count) == Vantrel_IndexUnavailable && count == 0;
    ok = ok && Vantrel_TopTags(indexName, 0, 2, records, scores, &count) == Vantrel_InvalidArgument;
    Vantrel_ClearCache();
    ok = ok && Vantrel_CacheMisses() == 0 && DeleteFileW(indexName);
    Put(ok ? "msvc consumer: ok\n" : "msvc consumer: FAILED\n");
    Flush();
    return ok ? 0 : 1;
}

void Start(void) {
    ExitProcess((unsigned)Run());
}
