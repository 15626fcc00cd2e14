// No heap allocation in any library call once the first file is loaded, through the real
// libvantrel.so. This program interposes the C allocator: the library's calls (and those of
// libstdc++ and libc made on its behalf) reach these definitions first. Under a sanitizer,
// whose runtime owns the allocator, its allocation hook counts instead.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "no_heap_counter.h"
#include "no_heap_scenario.h"
#include "sanitizers.h"

using namespace vantrel_test;

extern "C" {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                              void (*)(const volatile void*));
#else
// Exported from the program whatever the build's default visibility (clang gives these
// definitions the hidden visibility of -fvisibility=hidden, and then libc and the library
// call their own allocator, unseen).
#define VANTREL_INTERPOSE __attribute__((visibility("default")))
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

VANTREL_INTERPOSE void* malloc(std::size_t size) {
    CountAllocation();
    return __libc_malloc(size);
}
VANTREL_INTERPOSE void* calloc(std::size_t n, std::size_t size) {
    CountAllocation();
    return __libc_calloc(n, size);
}
VANTREL_INTERPOSE void* realloc(void* p, std::size_t size) {
    CountAllocation();
    return __libc_realloc(p, size);
}
VANTREL_INTERPOSE void* memalign(std::size_t alignment, std::size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}
VANTREL_INTERPOSE void* aligned_alloc(std::size_t alignment, std::size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}
VANTREL_INTERPOSE int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    CountAllocation();
    *out = __libc_memalign(alignment, size);
    return *out == nullptr ? ENOMEM : 0;
}
#endif
}

namespace {

void InstallCounter() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static const bool installed = [] {
        return __sanitizer_install_malloc_and_free_hooks(
                   [](const volatile void*, std::size_t) { CountAllocation(); },
                   [](const volatile void*) {}) != 0;
    }();
    ASSERT_TRUE(installed);
#endif
}

}  // namespace

// The counter sees allocations made in another shared object, as the library's would be.
TEST(NoHeap, TheCounterSeesAllocations) {
    InstallCounter();
    char* volatile copy = nullptr;
    EXPECT_EQ(AllocationsDuring([&] { copy = strdup("from libc"); }), 1);
    std::free(copy);
    int* volatile number = nullptr;
    EXPECT_EQ(AllocationsDuring([&] { number = new int(7); }), 1);
    delete number;
}

TEST(NoHeap, NoCallAllocatesAfterTheFirstLoad) {
    InstallCounter();
    HeapFreeScenario scenario;
    scenario.WarmUp();
    EXPECT_EQ(AllocationsDuring([&] { scenario.Run(); }), 0);
    EXPECT_EQ(scenario.Failures(), std::vector<int>{});
    Vantrel_ClearCache();
}

// The fault path too: a query of a file cut short under its mapping jumps out of the scan.
TEST(NoHeap, NoAllocationWhenAFileShrinksUnderItsMapping) {
    if (AddressSanitized) {
        GTEST_SKIP() << "AddressSanitizer's runtime allocates itself (it reads /proc/self/maps) "
                        "when it unpoisons the stack for the jump out of the signal handler";
    }
    InstallCounter();
    HeapFreeScenario scenario;
    scenario.WarmUp();
    const std::filesystem::path cut =
        scenario.dir().Index("cut", std::vector<std::uint64_t>(3000, 1));
    const PathString path = ToPathString(cut);
    ASSERT_EQ(scenario.Query(path, 0x1, 8), Vantrel_Ok);
    std::filesystem::resize_file(cut, 0);
    Vantrel_Status status = Vantrel_Ok;
    EXPECT_EQ(AllocationsDuring([&] { status = scenario.Query(path, 0x3, 8); }), 0);
    EXPECT_EQ(status, Vantrel_IndexUnavailable);
    Vantrel_ClearCache();
}
