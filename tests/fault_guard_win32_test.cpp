// The Windows guard itself, compiled into this program: which exceptions inside a guarded
// read end it, which pass on to the host's own handler, and what the thread keeps.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "platform/platform.h"

using vantrel::platform::RunGuardedRead;

namespace {

// Exceptions of the codes the guard looks at reach this, the host's own vectored handler,
// registered after the guard's (behind it in the list). It counts them and lets the
// raising code go on.
std::atomic<int> hostSaw{0};
LONG CALLBACK HostHandler(EXCEPTION_POINTERS* pointers) {
    const DWORD code = pointers->ExceptionRecord->ExceptionCode;
    if (code == EXCEPTION_IN_PAGE_ERROR || code == EXCEPTION_ACCESS_VIOLATION ||
        code == EXCEPTION_INT_DIVIDE_BY_ZERO) {
        // A hardware fault comes back on continuing: the hundredth is left to crash.
        return ++hostSaw < 100 ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

class Guard : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The guard registers on its first read; the host's handler comes after.
        RunGuardedRead(
            view, sizeof view, [](void*) {}, nullptr);
        host = AddVectoredExceptionHandler(0, HostHandler);
    }
    static void TearDownTestSuite() { RemoveVectoredExceptionHandler(host); }
    void SetUp() override { hostSaw = 0; }

    static inline unsigned char view[4096] = {};
    static inline void* host = nullptr;
};

// What the kernel gives: [0] read (0), write (1) or execute (8), [1] the address, and for an
// in-page error [2] the status of the failed read.
struct Raised {
    DWORD code;
    ULONG_PTR access;
    const unsigned char* address;
    DWORD parameters;
};

void Raise(const Raised& r) {
    const ULONG_PTR info[3] = {r.access, reinterpret_cast<ULONG_PTR>(r.address),
                               static_cast<ULONG_PTR>(0xC000009C)};  // device data error
    RaiseException(r.code, 0, r.parameters, info);
}

struct Body {
    Raised raised;
    bool finished;
};

void RaiseInBody(void* context) {
    Body& body = *static_cast<Body*>(context);
    Raise(body.raised);
    body.finished = true;
}

}  // namespace

TEST_F(Guard, ReadFaultsInsideTheRangeEndTheReadAndAllOthersPassOn) {
    const unsigned char* begin = view + 100;
    const std::size_t length = 1000;
    struct Case {
        const char* name;
        Raised raised;
        bool caught;
    };
    const Case cases[] = {
        {"in-page error at the first byte", {EXCEPTION_IN_PAGE_ERROR, 0, begin, 3}, true},
        {"in-page error at the last byte",
         {EXCEPTION_IN_PAGE_ERROR, 0, begin + length - 1, 3},
         true},
        {"access violation inside", {EXCEPTION_ACCESS_VIOLATION, 0, begin + 500, 2}, true},
        {"in-page error just past the end", {EXCEPTION_IN_PAGE_ERROR, 0, begin + length, 3}, false},
        {"in-page error just before", {EXCEPTION_IN_PAGE_ERROR, 0, begin - 1, 3}, false},
        {"access violation far away", {EXCEPTION_ACCESS_VIOLATION, 0, nullptr, 2}, false},
        {"a write inside", {EXCEPTION_ACCESS_VIOLATION, 1, begin + 500, 2}, false},
        {"an execution inside", {EXCEPTION_ACCESS_VIOLATION, 8, begin + 500, 2}, false},
        {"no address given", {EXCEPTION_IN_PAGE_ERROR, 0, begin + 500, 1}, false},
        {"another code, same parameters", {EXCEPTION_INT_DIVIDE_BY_ZERO, 0, begin + 500, 3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hostSaw = 0;
        Body body{c.raised, false};
        SetLastError(12345);
        const bool ran = RunGuardedRead(begin, length, RaiseInBody, &body);
        EXPECT_EQ(GetLastError(), 12345u) << "the thread's last error changed";
        EXPECT_EQ(ran, !c.caught);
        EXPECT_EQ(body.finished, !c.caught);
        EXPECT_EQ(hostSaw.load(), c.caught ? 0 : 1);
    }
    // Once the read has ended, its range is nobody's.
    hostSaw = 0;
    Raise({EXCEPTION_IN_PAGE_ERROR, 0, begin, 3});
    EXPECT_EQ(hostSaw.load(), 1);
}

// A real fault, not a raised one: a page of the range that cannot be read.
TEST_F(Guard, AHardwareFaultInsideTheRangeEndsTheRead) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    auto* pages = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, 2 * system.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY));
    ASSERT_NE(pages, nullptr);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(pages + system.dwPageSize, system.dwPageSize, PAGE_NOACCESS, &old));
    struct Read {
        const volatile unsigned char* at;
        int sum;
    } read{pages + system.dwPageSize + 8, 0};
    EXPECT_FALSE(RunGuardedRead(
        pages, 2 * system.dwPageSize,
        [](void* c) { static_cast<Read*>(c)->sum += *static_cast<Read*>(c)->at; }, &read));
    EXPECT_EQ(hostSaw.load(), 0);
    VirtualFree(pages, 0, MEM_RELEASE);
}

// The caller's registers survive an abandoned body: values the compiler keeps in the
// registers a callee must preserve (general and xmm) across each guarded read come out right.
TEST_F(Guard, TheCallersRegistersSurviveAnAbandonedRead) {
    volatile int seed = 3;
    int a = seed, b = seed * 5, c = seed * 7, d = seed * 11, e = seed * 13, f = seed * 17;
    double x = seed * 0.5, y = seed * 1.25, z = seed * 2.5, w = seed * 4.75;
    for (int round = 0; round < 20; ++round) {
        Body body{{EXCEPTION_IN_PAGE_ERROR, 0, view + 1, 3}, false};
        ASSERT_FALSE(RunGuardedRead(view, sizeof view, RaiseInBody, &body));
        a += 1, b += 2, c += 3, d += 4, e += 5, f += 6;
        x += 1.0, y += 2.0, z += 3.0, w += 4.0;
    }
    EXPECT_EQ(a, 3 + 20);
    EXPECT_EQ(b, 15 + 40);
    EXPECT_EQ(c, 21 + 60);
    EXPECT_EQ(d, 33 + 80);
    EXPECT_EQ(e, 39 + 100);
    EXPECT_EQ(f, 51 + 120);
    EXPECT_EQ(x, 1.5 + 20);
    EXPECT_EQ(y, 3.75 + 40);
    EXPECT_EQ(z, 7.5 + 60);
    EXPECT_EQ(w, 14.25 + 80);
}

// A range belongs to the thread that armed it: the same address faulting on another thread,
// while the first still reads, is that thread's business.
TEST_F(Guard, ARangeArmedOnOneThreadIsNotAnotherThreads) {
    std::atomic<bool> armed{false}, release{false};
    struct Wait {
        std::atomic<bool>* armed;
        std::atomic<bool>* release;
    } wait{&armed, &release};
    bool ran = false;
    std::thread reader([&] {
        ran = RunGuardedRead(
            view, sizeof view,
            [](void* c) {
                auto& w = *static_cast<Wait*>(c);
                *w.armed = true;
                while (!*w.release) Sleep(1);
            },
            &wait);
    });
    while (!armed) Sleep(1);
    Raise({EXCEPTION_IN_PAGE_ERROR, 0, view + 10, 3});
    release = true;
    reader.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(hostSaw.load(), 1);
}

// Nested reads: the inner one ending gives the thread the outer range back.
TEST_F(Guard, AnInnerReadRestoresTheOuterRange) {
    struct Outer {
        bool innerRan;
        bool finished;
    } outer{false, false};
    EXPECT_FALSE(RunGuardedRead(
        view, 100,
        [](void* c) {
            auto& o = *static_cast<Outer*>(c);
            o.innerRan = RunGuardedRead(
                view + 200, 100, [](void*) {}, nullptr);
            Raise({EXCEPTION_IN_PAGE_ERROR, 0, view + 50, 3});
            o.finished = true;
        },
        &outer));
    EXPECT_TRUE(outer.innerRan);
    EXPECT_FALSE(outer.finished);
    EXPECT_EQ(hostSaw.load(), 0);
}

// An exception the guard passes on may be caught by a frame of the host's above the read,
// which unwinds through the guard's frame (a C++ throw unwinds as such a handler does): the
// unwind must find its way through, restore the registers, and leave the thread disarmed.
// The read runs below a deep frame, so that the catch and the exception raised after it
// use stack above the gone range's record and leave it intact: were the thread's slot left
// pointing at that record, the guard would resume the thread in a frame that is gone.
__attribute__((noinline)) void ThrowThroughARead(volatile unsigned char* view, std::size_t size) {
    volatile unsigned char deep[64 * 1024];
    deep[0] = 1;
    RunGuardedRead(
        const_cast<unsigned char*>(view), size,
        [](void*) { throw std::runtime_error("the host's"); }, nullptr);
    deep[sizeof deep - 1] = deep[0];
}

TEST_F(Guard, AnUnwindThroughTheReadLeavesTheThreadDisarmed) {
    volatile int seed = 7;
    int kept = seed * 3;
    double keptToo = seed * 0.25;
    bool caught = false;
    try {
        ThrowThroughARead(view, sizeof view);
    } catch (const std::runtime_error&) {
        caught = true;
    }
    Raise({EXCEPTION_IN_PAGE_ERROR, 0, view + 10, 3});
    EXPECT_EQ(hostSaw.load(), 1);
    EXPECT_TRUE(caught);
    EXPECT_EQ(kept, 21);
    EXPECT_EQ(keptToo, 1.75);
}
