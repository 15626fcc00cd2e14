// Surviving a fault under a mapped view.
//
// A share mode keeps other Windows handles from cutting a loaded file short, but it cannot
// keep the storage from failing: a network share that drops, a removable drive pulled or a
// disk error makes a read of the view raise EXCEPTION_IN_PAGE_ERROR. Under Wine a Linux
// process, which no share mode binds, may truncate the file, and a read past the new end
// raises EXCEPTION_ACCESS_VIOLATION. Either kills the host unless something catches it.
//
// A MinGW build has no structured exception handling, so the guard is a vectored exception
// handler. While a guarded read runs, the thread's TLS slot points at its armed range; a
// read fault of either code at an address inside that range, on that thread, resumes the
// thread at the guard's own return site with a flag set (below). Every other exception is
// left untouched and passes on (EXCEPTION_CONTINUE_SEARCH), so the host's handlers, its
// unhandled-exception filter and its crash reports see it as they would without us.
//
// All state is constant-initialised and nothing runs when the DLL is loaded. The first
// guarded read takes the TLS slot, pins the module and registers the handler, once. The
// slot is a TlsAlloc index, not a thread_local: this compiler emulates thread_local
// (__emutls_get_address), which allocates on each thread's first access.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace vantrel::platform {
namespace {

// The range one thread's guarded read may fault on, in that read's frame. The offsets are
// the ones the call stub below uses.
struct ArmedRange {
    std::uintptr_t resumeStack;  // the stack pointer at the body's call; set by the stub
    const unsigned char* begin;
    const unsigned char* end;
    std::uint32_t faulted;  // set by the handler before it resumes the thread
    void* outer;            // what the thread's slot held before, put back on every exit
};
static_assert(offsetof(ArmedRange, resumeStack) == 0 && offsetof(ArmedRange, faulted) == 24);

}  // namespace
}  // namespace vantrel::platform

// Calls body(context) and returns 1, or 0 when the handler abandoned the body. The stub owns
// the frame the thread resumes in: it saves every register the x64 calling convention makes
// the callee keep (rbx, rbp, rdi, rsi, r12 to r15, xmm6 to xmm15) and records its stack
// pointer before the call. To abandon the body, the handler sets the faulting context's
// instruction pointer to the body's return site (vantrel_guard_return_site) and its stack
// pointer to the recorded one, exactly what a return from the body would leave, and
// continues execution. The stub then finds the flag set and restores its caller's registers
// itself: nothing is unwound, so no frame between the fault and the stub (the library's own
// scan, which owns nothing) runs any code, and no frame of the host's is touched. A longjmp
// would instead unwind from inside the exception dispatch through frames the guard does not
// own. The resume point is a genuine return address, so to a stack walk the thread looks as
// if the body had returned. The unwind directives describe the frame, so that an exception
// passed on from inside the body is dispatched through this frame to the host's handlers;
// should a handler of the host's then unwind through it, vantrel_guard_unwind disarms the
// thread first, so that its slot never points into a frame that is gone.
extern "C" int vantrel_guarded_call(vantrel::platform::ArmedRange* armed, void (*body)(void*),
                                    void* context);
extern "C" const char vantrel_guard_return_site[];
extern "C" EXCEPTION_DISPOSITION vantrel_guard_unwind(EXCEPTION_RECORD*, void* frame, CONTEXT*,
                                                      void*);

asm(R"(
    .text
    .p2align 4
    .globl vantrel_guarded_call
    .def vantrel_guarded_call; .scl 2; .type 32; .endef
    .seh_proc vantrel_guarded_call
    .seh_handler vantrel_guard_unwind, @unwind
vantrel_guarded_call:
    pushq %rbx
    .seh_pushreg %rbx
    pushq %rbp
    .seh_pushreg %rbp
    pushq %rdi
    .seh_pushreg %rdi
    pushq %rsi
    .seh_pushreg %rsi
    pushq %r12
    .seh_pushreg %r12
    pushq %r13
    .seh_pushreg %r13
    pushq %r14
    .seh_pushreg %r14
    pushq %r15
    .seh_pushreg %r15
    subq $200, %rsp
    .seh_stackalloc 200
    movaps %xmm6, 32(%rsp)
    .seh_savexmm %xmm6, 32
    movaps %xmm7, 48(%rsp)
    .seh_savexmm %xmm7, 48
    movaps %xmm8, 64(%rsp)
    .seh_savexmm %xmm8, 64
    movaps %xmm9, 80(%rsp)
    .seh_savexmm %xmm9, 80
    movaps %xmm10, 96(%rsp)
    .seh_savexmm %xmm10, 96
    movaps %xmm11, 112(%rsp)
    .seh_savexmm %xmm11, 112
    movaps %xmm12, 128(%rsp)
    .seh_savexmm %xmm12, 128
    movaps %xmm13, 144(%rsp)
    .seh_savexmm %xmm13, 144
    movaps %xmm14, 160(%rsp)
    .seh_savexmm %xmm14, 160
    movaps %xmm15, 176(%rsp)
    .seh_savexmm %xmm15, 176
    .seh_endprologue
    movq %rcx, 192(%rsp)
    movq %rsp, (%rcx)
    movq %r8, %rcx
    call *%rdx
    .globl vantrel_guard_return_site
vantrel_guard_return_site:
    movq 192(%rsp), %rcx
    movl 24(%rcx), %eax
    xorl $1, %eax
    movaps 32(%rsp), %xmm6
    movaps 48(%rsp), %xmm7
    movaps 64(%rsp), %xmm8
    movaps 80(%rsp), %xmm9
    movaps 96(%rsp), %xmm10
    movaps 112(%rsp), %xmm11
    movaps 128(%rsp), %xmm12
    movaps 144(%rsp), %xmm13
    movaps 160(%rsp), %xmm14
    movaps 176(%rsp), %xmm15
    addq $200, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rsi
    popq %rdi
    popq %rbp
    popq %rbx
    ret
    .seh_endproc
)");

namespace vantrel::platform {
namespace {

// 0: not set up yet. NoGuard: the slot, the pin or the handler could not be had, and reads
// run unguarded as they would without this file. Otherwise the TLS index plus one.
constexpr DWORD NoGuard = ~DWORD{0};
constinit std::atomic<DWORD> guardSlot{0};
constinit INIT_ONCE setupOnce = INIT_ONCE_STATIC_INIT;
// The TLS index as the handler reads it: stored before the handler is registered.
constinit std::atomic<DWORD> handlerIndex{0};

// The current thread's armed range, or null. TlsGetValue clears the thread's last error on
// success; the host's value is put back, so that a query or a passed-on exception never
// changes what GetLastError reports.
ArmedRange* CurrentRange(DWORD index) {
    const DWORD lastError = GetLastError();
    void* range = TlsGetValue(index);
    SetLastError(lastError);
    return static_cast<ArmedRange*>(range);
}

// Only a read of the armed range, on the armed thread, is ours: a write or an execution
// fault there is a fault of the code, not of the storage, and goes on like any other.
constexpr ULONG_PTR ReadFault = 0;

LONG CALLBACK OnException(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if ((record->ExceptionCode != EXCEPTION_IN_PAGE_ERROR &&
         record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) ||
        record->NumberParameters < 2 || (record->ExceptionFlags & EXCEPTION_NONCONTINUABLE) != 0 ||
        record->ExceptionInformation[0] != ReadFault) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    ArmedRange* range = CurrentRange(handlerIndex.load(std::memory_order_acquire));
    const auto* address = reinterpret_cast<const unsigned char*>(record->ExceptionInformation[1]);
    if (range == nullptr || range->resumeStack == 0 || address < range->begin ||
        address >= range->end) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    range->faulted = 1;
    CONTEXT* context = pointers->ContextRecord;
    context->Rip = reinterpret_cast<DWORD64>(vantrel_guard_return_site);
    context->Rsp = range->resumeStack;
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Pinned before the handler is registered, so that no unload can leave the handler
// pointing into unmapped code: the module then stays until the process ends. Registered
// first in the list, so that the library's own faults are settled before a host's vectored
// handler could take them for the host's.
BOOL CALLBACK SetUp(INIT_ONCE*, void*, void**) {
    DWORD result = NoGuard;
    const DWORD index = TlsAlloc();
    HMODULE self = nullptr;
    handlerIndex.store(index, std::memory_order_release);
    if (index != TLS_OUT_OF_INDEXES &&
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&OnException)),
                           &self) &&
        AddVectoredExceptionHandler(1, OnException) != nullptr) {
        result = index + 1;
    }
    guardSlot.store(result, std::memory_order_release);
    return TRUE;
}

DWORD GuardSlot() {
    const DWORD slot = guardSlot.load(std::memory_order_acquire);
    if (slot != 0) return slot;
    InitOnceExecuteOnce(&setupOnce, SetUp, nullptr, nullptr);
    return guardSlot.load(std::memory_order_acquire);
}

}  // namespace

// Called only while an exception unwinds the stub's frame (never while one is dispatched):
// the frame is the stub's stack pointer after its prologue, where it keeps the range.
extern "C" EXCEPTION_DISPOSITION vantrel_guard_unwind(EXCEPTION_RECORD*, void* frame, CONTEXT*,
                                                      void*) {
    constexpr std::size_t RangeInFrame = 192;  // where the stub keeps its range pointer
    const ArmedRange* armed = *reinterpret_cast<ArmedRange* const*>(
        static_cast<const unsigned char*>(frame) + RangeInFrame);
    TlsSetValue(handlerIndex.load(std::memory_order_acquire), armed->outer);
    return ExceptionContinueSearch;
}

bool RunGuardedRead(const unsigned char* begin, std::size_t length, void (*body)(void*),
                    void* context) {
    const DWORD slot = GuardSlot();
    if (slot == NoGuard) {
        body(context);
        return true;
    }
    const DWORD index = slot - 1;
    const DWORD lastError = GetLastError();
    void* outer = TlsGetValue(index);  // should guards ever nest
    ArmedRange armed{0, begin, begin + length, 0, outer};
    // For a slot index of 64 or more, the system may have to allocate the thread's slots,
    // and may fail: the read then runs unguarded.
    if (!TlsSetValue(index, &armed)) {
        SetLastError(lastError);
        body(context);
        return true;
    }
    SetLastError(lastError);
    const bool ran = vantrel_guarded_call(&armed, body, context) != 0;
    TlsSetValue(index, outer);
    return ran;
}

}  // namespace vantrel::platform
