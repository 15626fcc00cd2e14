// The guard in a host that took TLS indices before the library's first read, compiled in
// twice, each program set up once: with 64 or more taken (the slot then lives in storage
// Windows allocates per thread), the guard works on every thread; with none left, reads run
// unguarded, and what would have been caught passes on to the host.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/platform.h"

using vantrel::platform::RunGuardedRead;

namespace {

std::atomic<int> hostSaw{0};
LONG CALLBACK HostHandler(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_IN_PAGE_ERROR) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    ++hostSaw;
    return EXCEPTION_CONTINUE_EXECUTION;
}

unsigned char view[4096];

// A guarded read whose body raises an in-page error inside the range; true if the read
// ended there.
bool FaultEndsTheRead() {
    return !RunGuardedRead(
        view, sizeof view,
        [](void*) {
            const ULONG_PTR info[3] = {0, reinterpret_cast<ULONG_PTR>(view + 8), 0xC000009C};
            RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 3, info);
        },
        nullptr);
}

}  // namespace

TEST(GuardTls, ReadsAfterTheHostTookTlsIndices) {
    std::vector<DWORD> taken;
    for (;;) {
        const DWORD index = TlsAlloc();
        if (index == TLS_OUT_OF_INDEXES) break;
        taken.push_back(index);
        if (VANTREL_TAKE_ALL == 0 && index >= 70) break;
    }
    ASSERT_FALSE(taken.empty());
    void* host = AddVectoredExceptionHandler(0, HostHandler);
    const bool guarded = VANTREL_TAKE_ALL == 0;
    EXPECT_EQ(FaultEndsTheRead(), guarded);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < 10; ++r) {
                if (FaultEndsTheRead() != guarded) ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(hostSaw.load(), guarded ? 0 : 41);
    RemoveVectoredExceptionHandler(host);
    for (DWORD index : taken) TlsFree(index);
}
