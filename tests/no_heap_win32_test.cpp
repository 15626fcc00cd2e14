// No heap allocation in any library call once the first file is loaded, through the real
// Vantrel.dll. The DLL is linked statically against the language runtimes, so every heap
// block it could take comes through one of its imports. The test redirects each allocating
// import in the DLL's import address table to a counting wrapper, and fails if the DLL
// imports an allocator it does not know how to count. What the system DLLs allocate inside
// the file and mapping calls is theirs and is not counted.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "import_slots.h"
#include "no_heap_counter.h"
#include "no_heap_scenario.h"

using namespace vantrel_test;

namespace {

using Malloc = void* (*)(std::size_t);
using Calloc = void* (*)(std::size_t, std::size_t);
using Realloc = void* (*)(void*, std::size_t);
using HeapAllocFn = LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T);
using HeapReAllocFn = LPVOID(WINAPI*)(HANDLE, DWORD, LPVOID, SIZE_T);
using TlsAllocFn = DWORD(WINAPI*)();
Malloc realMalloc;
Calloc realCalloc;
Realloc realRealloc;
HeapAllocFn realHeapAlloc;
HeapReAllocFn realHeapReAlloc;
TlsAllocFn realTlsAlloc;

void* CountedMalloc(std::size_t size) {
    CountAllocation();
    return realMalloc(size);
}
void* CountedCalloc(std::size_t n, std::size_t size) {
    CountAllocation();
    return realCalloc(n, size);
}
void* CountedRealloc(void* p, std::size_t size) {
    CountAllocation();
    return realRealloc(p, size);
}
LPVOID WINAPI CountedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    CountAllocation();
    return realHeapAlloc(heap, flags, size);
}
LPVOID WINAPI CountedHeapReAlloc(HANDLE heap, DWORD flags, LPVOID p, SIZE_T size) {
    CountAllocation();
    return realHeapReAlloc(heap, flags, p, size);
}
// Not heap, but a process-wide resource taken once: counted, so that a second take shows.
DWORD WINAPI CountedTlsAlloc() {
    CountAllocation();
    return realTlsAlloc();
}

struct Redirect {
    const char* name;
    void** real;
    void* counted;
};
const Redirect Redirects[] = {
    {"malloc", reinterpret_cast<void**>(&realMalloc), reinterpret_cast<void*>(CountedMalloc)},
    {"calloc", reinterpret_cast<void**>(&realCalloc), reinterpret_cast<void*>(CountedCalloc)},
    {"realloc", reinterpret_cast<void**>(&realRealloc), reinterpret_cast<void*>(CountedRealloc)},
    {"HeapAlloc", reinterpret_cast<void**>(&realHeapAlloc),
     reinterpret_cast<void*>(CountedHeapAlloc)},
    {"HeapReAlloc", reinterpret_cast<void**>(&realHeapReAlloc),
     reinterpret_cast<void*>(CountedHeapReAlloc)},
    {"TlsAlloc", reinterpret_cast<void**>(&realTlsAlloc), reinterpret_cast<void*>(CountedTlsAlloc)},
};

// Names that take memory from some allocator: anything with "alloc" or "dup" in it.
bool LooksLikeAnAllocator(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.find("alloc") != std::string::npos || name.find("dup") != std::string::npos;
}

struct Patched {
    std::vector<std::string> redirected;  // imports now counted
    std::vector<std::string> unknown;     // allocating imports this test cannot count
    void** callocSlot = nullptr;          // for the self-check
};

// Walks the DLL's import descriptors and rewrites the slots of the allocating imports.
Patched RedirectAllocators(HMODULE module) {
    Patched patched;
    ForEachImportSlot(module, [&](const char* name, void** slot) {
        const Redirect* redirect = nullptr;
        for (const Redirect& r : Redirects) {
            if (std::string(name) == r.name) redirect = &r;
        }
        if (redirect == nullptr) {
            if (LooksLikeAnAllocator(name)) patched.unknown.push_back(name);
            return;
        }
        *redirect->real = SwapImportSlot(slot, redirect->counted);
        patched.redirected.push_back(name);
        if (std::string(name) == "calloc") patched.callocSlot = slot;
    });
    return patched;
}

}  // namespace

TEST(NoHeap, NoCallAllocatesAfterTheFirstLoad) {
    HeapFreeScenario scenario;
    scenario.WarmUp();
    const HMODULE dll = GetModuleHandleW(L"Vantrel.dll");
    ASSERT_NE(dll, nullptr);
    // Once: a second pass would take the wrappers for the real functions.
    static const Patched patched = RedirectAllocators(dll);
    for (const std::string& name : patched.redirected) std::printf("counting %s\n", name.c_str());
    EXPECT_EQ(patched.unknown, std::vector<std::string>{})
        << "Vantrel.dll imports allocators this test does not count";
    ASSERT_FALSE(patched.redirected.empty()) << "no allocator import found to count";

    // The counter sees a call made through a rewritten slot, as the DLL's code makes it.
    ASSERT_NE(patched.callocSlot, nullptr) << "the DLL no longer imports calloc";
    EXPECT_EQ(
        AllocationsDuring([&] { std::free(reinterpret_cast<Calloc>(*patched.callocSlot)(1, 8)); }),
        1);

    EXPECT_EQ(AllocationsDuring([&] { scenario.Run(); }), 0);
    EXPECT_EQ(scenario.Failures(), std::vector<int>{});
    Vantrel_ClearCache();
}
