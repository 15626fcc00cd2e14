// The library's guard among the host's exceptions, through the real Vantrel.dll: the host's
// own faults reach the host's handlers exactly as before, and an in-page error under the
// library's view ends the query.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "index_files.h"
#include "truncation_cases.h"
#include "watchdog.h"

using namespace vantrel_test;
using namespace vantrel_test::truncation;
using namespace std::chrono_literals;

namespace {

constexpr DWORD DeviceDataError = 0xC000009C;  // the status of a failed read

Vantrel_Status Ask(const PathString& path, std::uint32_t* count) {
    std::uint32_t records[Capacity], scores[Capacity];
    return Vantrel_TopTags(path.c_str(), Query, Capacity, records, scores, count);
}

DWORD PageSize() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwPageSize;
}

// A page of the host's own, which faults on reading until a handler makes it readable.
struct HostPage {
    HostPage() {
        page = static_cast<unsigned char*>(
            VirtualAlloc(nullptr, PageSize(), MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
    }
    ~HostPage() { VirtualFree(page, 0, MEM_RELEASE); }
    unsigned char* page;
};

std::atomic<int> hostSaw{0};
unsigned char* faultingPage = nullptr;

// The host's handling of its own fault: counted, the page made readable, the read retried.
bool TakeHostFault(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* r = pointers->ExceptionRecord;
    if (r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || r->NumberParameters < 2) return false;
    auto* address = reinterpret_cast<unsigned char*>(r->ExceptionInformation[1]);
    if (address < faultingPage || address >= faultingPage + PageSize()) return false;
    ++hostSaw;
    DWORD old = 0;
    VirtualProtect(faultingPage, PageSize(), PAGE_READONLY, &old);
    return true;
}
LONG CALLBACK HostVectored(EXCEPTION_POINTERS* pointers) {
    return TakeHostFault(pointers) ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
}
LONG WINAPI HostFilter(EXCEPTION_POINTERS* pointers) {
    return TakeHostFault(pointers) ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

// Whichever way the host handles its faults, each one reaches it exactly once, also while
// other threads query (so that the library's handler runs beside it) and after a query
// of the faulting thread itself has ended in a fault.
TEST(HostExceptions, TheHostsOwnFaultReachesItsHandlerExactlyOnce) {
    TempDir dir;
    const PathString sound = ToPathString(dir.Index("sound.vtrx", Masks()));
    const PathString shrunk = ToPathString(dir.Index("shrunk.vtrx", Masks()));
    Vantrel_ClearCache();
    std::uint32_t count = 0;
    ASSERT_EQ(Ask(sound, &count), Vantrel_Ok);  // the library's handler is registered now

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread querying([&] {
        while (!stop) {
            std::uint32_t n = 0;
            if (Ask(sound, &n) != Vantrel_Ok || n != 2) ++wrong;
        }
    });
    enum class Way { VectoredFirst, VectoredLast, UnhandledFilter };
    const struct {
        const char* name;
        Way way;
    } cases[] = {{"vectored handler, first in the list", Way::VectoredFirst},
                 {"vectored handler, last in the list", Way::VectoredLast},
                 {"unhandled-exception filter", Way::UnhandledFilter}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostPage own;
        ASSERT_NE(own.page, nullptr);
        faultingPage = own.page;
        hostSaw = 0;
        void* vectored = nullptr;
        LPTOP_LEVEL_EXCEPTION_FILTER earlier = nullptr;
        if (c.way == Way::UnhandledFilter) {
            earlier = SetUnhandledExceptionFilter(HostFilter);
        } else {
            vectored =
                AddVectoredExceptionHandler(c.way == Way::VectoredFirst ? 1 : 0, HostVectored);
        }
        WithinBound(20s, "the host's own fault",
                    [&] { EXPECT_EQ(*static_cast<volatile unsigned char*>(own.page), 0); });
        EXPECT_EQ(hostSaw.load(), 1);
        if (c.way == Way::UnhandledFilter) {
            SetUnhandledExceptionFilter(earlier);
        } else {
            RemoveVectoredExceptionHandler(vectored);
        }
    }
    stop = true;
    querying.join();
    EXPECT_EQ(wrong.load(), 0);
}

namespace {

// Where the library maps `bytes`: the committed, read-only mapped region that holds them.
const unsigned char* FindView(const std::vector<unsigned char>& bytes) {
    MEMORY_BASIC_INFORMATION region;
    for (auto* at = static_cast<unsigned char*>(nullptr);
         VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<unsigned char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_MAPPED &&
            region.Protect == PAGE_READONLY && region.RegionSize >= bytes.size() &&
            std::memcmp(region.BaseAddress, bytes.data(), bytes.size()) == 0) {
            return static_cast<const unsigned char*>(region.BaseAddress);
        }
    }
    return nullptr;
}

// Turns the scan's fault on the page made unreadable into an in-page error, with the
// parameters the kernel gives one (read, the address, the failed read's status), reporting
// `reported` as the address; the page is readable again should the read be retried.
unsigned char* unreadable = nullptr;
ULONG_PTR reported = 0;
std::atomic<int> inPageSeen{0};
LONG CALLBACK FailTheDevice(EXCEPTION_POINTERS* pointers) {
    EXCEPTION_RECORD* r = pointers->ExceptionRecord;
    if (r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || r->NumberParameters < 2) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    auto* address = reinterpret_cast<unsigned char*>(r->ExceptionInformation[1]);
    if (address < unreadable || address >= unreadable + PageSize()) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    DWORD old = 0;
    VirtualProtect(unreadable, PageSize(), PAGE_READONLY, &old);
    r->ExceptionCode = EXCEPTION_IN_PAGE_ERROR;
    r->NumberParameters = 3;
    r->ExceptionInformation[0] = 0;
    r->ExceptionInformation[1] = reported;
    r->ExceptionInformation[2] = DeviceDataError;
    return EXCEPTION_CONTINUE_SEARCH;
}
// Behind the library's handler: what it passes on.
LONG CALLBACK HostSeesInPage(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_IN_PAGE_ERROR) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    ++inPageSeen;
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

// A storage failure under the view, as the kernel reports one at the scan's own read: at an
// address inside the view the query fails with IndexUnavailable, holding no lock and
// counting no records; the same error reported at an address outside the view is not the
// library's and reaches the host, and the query, its read retried, succeeds.
TEST(HostExceptions, AnInPageErrorUnderTheViewEndsTheQuery) {
    TempDir dir;
    const std::vector<unsigned char> bytes = IndexBytes(Masks());
    const PathString path = ToPathString(dir.File("x.vtrx", bytes));
    Vantrel_ClearCache();
    std::uint32_t count = 0;
    ASSERT_EQ(Ask(path, &count), Vantrel_Ok);
    const unsigned char* view = FindView(bytes);
    ASSERT_NE(view, nullptr) << "the library's view was not found";
    HostPage elsewhere;
    void* first = AddVectoredExceptionHandler(1, FailTheDevice);
    void* last = AddVectoredExceptionHandler(0, HostSeesInPage);

    const struct {
        const char* name;
        ULONG_PTR address;
        Vantrel_Status status;
        int hostSees;
    } cases[] = {
        {"inside the view", reinterpret_cast<ULONG_PTR>(view + 10 * PageSize() + 100),
         Vantrel_IndexUnavailable, 0},
        {"outside it", reinterpret_cast<ULONG_PTR>(elsewhere.page), Vantrel_Ok, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unreadable = const_cast<unsigned char*>(view) + 10 * PageSize();
        reported = c.address;
        inPageSeen = 0;
        DWORD old = 0;
        ASSERT_TRUE(VirtualProtect(unreadable, PageSize(), PAGE_NOACCESS, &old));
        const std::uint64_t scanned = Vantrel_RecordsScanned();
        count = 99;
        EXPECT_EQ(Ask(path, &count), c.status);
        EXPECT_EQ(count, c.status == Vantrel_Ok ? 2u : 0u);
        EXPECT_EQ(Vantrel_RecordsScanned(), scanned + (c.status == Vantrel_Ok ? Records : 0));
        EXPECT_EQ(inPageSeen.load(), c.hostSees);
        VirtualProtect(unreadable, PageSize(), PAGE_READONLY, &old);
    }
    RemoveVectoredExceptionHandler(first);
    RemoveVectoredExceptionHandler(last);
    WithinBound(10s, "Vantrel_ClearCache after a fault", [] { Vantrel_ClearCache(); });
}

namespace {

using TopTagsFn = Vantrel_Status(__cdecl*)(const Vantrel_PathUnit*, Vantrel_U64, Vantrel_U32,
                                           Vantrel_U32*, Vantrel_U32*, Vantrel_U32*);

// A copy of the DLL under a name of its own, so that this program's own import of it holds
// no reference to the copy.
std::filesystem::path CopyOfTheDll(const std::filesystem::path& folder, const char* name) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(GetModuleHandleW(L"Vantrel.dll"), path, MAX_PATH);
    const std::filesystem::path copy = folder / name;
    std::filesystem::copy_file(path, copy);
    return copy;
}

}  // namespace

// The handler is registered by the first read of a file, and the module pinned with it: a
// DLL that was only loaded unloads as usual, one that has read a file stays (so that its
// handler never points at unmapped code), and the host's faults still reach the host.
TEST(HostExceptions, TheModuleIsPinnedByItsFirstReadNotByItsLoad) {
    TempDir dir;
    const PathString index = ToPathString(dir.Index("x.vtrx", Masks()));
    struct Case {
        const char* name;
        bool query;
        bool stays;
    };
    const Case cases[] = {{"loaded only", false, false}, {"queried once", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path copy =
            CopyOfTheDll(dir.path(), c.query ? "queried.dll" : "loaded.dll");
        HMODULE module = LoadLibraryW(copy.c_str());
        ASSERT_NE(module, nullptr);
        if (c.query) {
            const auto topTags = reinterpret_cast<TopTagsFn>(
                reinterpret_cast<void*>(GetProcAddress(module, "Vantrel_TopTags")));
            ASSERT_NE(topTags, nullptr);
            std::uint32_t records[Capacity], scores[Capacity], count = 0;
            ASSERT_EQ(topTags(index.c_str(), Query, Capacity, records, scores, &count), Vantrel_Ok);
            EXPECT_EQ(count, 2u);
            // The copy's cache is its own: emptied, so that the file can be removed.
            const auto clear = reinterpret_cast<void(__cdecl*)()>(
                reinterpret_cast<void*>(GetProcAddress(module, "Vantrel_ClearCache")));
            ASSERT_NE(clear, nullptr);
            clear();
        }
        EXPECT_TRUE(FreeLibrary(module));
        EXPECT_EQ(GetModuleHandleW(copy.c_str()) != nullptr, c.stays);

        HostPage own;
        faultingPage = own.page;
        hostSaw = 0;
        void* vectored = AddVectoredExceptionHandler(0, HostVectored);
        EXPECT_EQ(*static_cast<volatile unsigned char*>(own.page), 0);
        EXPECT_EQ(hostSaw.load(), 1);
        RemoveVectoredExceptionHandler(vectored);
    }
}
