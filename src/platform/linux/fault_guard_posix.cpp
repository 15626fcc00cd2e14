// Surviving a file that shrinks under its mapping.
//
// POSIX has no share modes: any process may truncate a loaded file, and touching the pages
// it lost raises SIGBUS, whose default action kills the host. While a guarded read runs,
// the calling thread's armed range says which addresses it may fault on; a SIGBUS for an
// address inside that range, on that thread, jumps back out of the read. Every other SIGBUS
// reaches whatever the host had set up before us, as the kernel would have delivered it.
//
// A thread that blocks SIGBUS would be killed by such a fault (the kernel gives a blocked
// synchronous fault the default action), so the guard opens SIGBUS for the read and gives
// the thread its mask back afterwards. The one system call that opens it also reports the
// mask, so a thread that has SIGBUS open pays that call alone.
//
// All state is constant-initialised: no code runs when the library is loaded or unloaded.
// The handler is installed by the first guarded read, not at load, so a host that installs
// its own SIGBUS handler earlier is chained to; one that installs it later must chain to
// ours for the guard to keep working.
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/platform.h"

namespace vantrel::platform {
namespace {

// A SIGBUS that was sent (not a fault) while a read had SIGBUS open: it is held, and sent
// again once the read has given the thread its mask back, so that it reaches the host only
// where the host's own mask lets it. Lives in the guarded read's frame.
struct HeldSignal {
    volatile sig_atomic_t hold;  // the read opened SIGBUS, or has not yet learnt whether
    volatile sig_atomic_t held;
    siginfo_t info;
};

struct ArmedRange {
    const unsigned char* begin;
    const unsigned char* end;
    sigjmp_buf* escape;  // null: nothing armed on this thread
    HeldSignal* held;    // null: no read in progress on this thread
};

// Initial-exec: the handler reads this on whichever thread faulted, and a thread's block of
// a lazily allocated TLS model could be created, with malloc, inside the handler.
__attribute__((tls_model("initial-exec"))) constinit thread_local ArmedRange armed = {
    nullptr, nullptr, nullptr, nullptr};

constinit pthread_once_t installOnce = PTHREAD_ONCE_INIT;
constinit sigset_t busOnly = {};
// What SIGBUS did before ours was installed; written once, before earlierKnown.
constinit struct sigaction earlier = {};
constinit std::atomic<bool> earlierKnown{false};
// A handler installed with SA_RESETHAND is delivered one signal; then the default applies.
constinit std::atomic<bool> earlierSpent{false};

// A fault comes back from the same instruction when the handler returns; a signal that was
// sent, or that the kernel raised for some other reason, does not.
bool IsFault(int code) {
    return code == BUS_ADRALN || code == BUS_ADRERR || code == BUS_OBJERR || code == BUS_MCEERR_AR;
}

// The default action, taken as the kernel takes it: a fault is left to happen again, now
// with the default disposition, so that the crash (and its dump) shows the faulting
// instruction; any other SIGBUS is raised again, and delivered as soon as this handler
// returns (SIGBUS is blocked while it runs).
void TakeDefaultAction(int signal, const siginfo_t* info) {
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    if (!IsFault(info->si_code)) raise(signal);
}

// Calls the earlier handler with the mask the kernel would have given it: the thread's mask
// when the signal came, its sa_mask, and the signal itself unless SA_NODEFER.
void CallEarlierHandler(const struct sigaction& action, int signal, siginfo_t* info,
                        void* context) {
    const bool ownMask = (action.sa_flags & SA_NODEFER) != 0 || !sigisemptyset(&action.sa_mask);
    sigset_t ours;
    if (ownMask) {
        sigset_t mask;
        sigorset(&mask, &static_cast<ucontext_t*>(context)->uc_sigmask, &action.sa_mask);
        if ((action.sa_flags & SA_NODEFER) != 0) {
            sigdelset(&mask, signal);
        } else {
            sigaddset(&mask, signal);
        }
        pthread_sigmask(SIG_SETMASK, &mask, &ours);
    }
    if ((action.sa_flags & SA_SIGINFO) != 0) {
        action.sa_sigaction(signal, info, context);
    } else {
        action.sa_handler(signal);
    }
    if (ownMask) pthread_sigmask(SIG_SETMASK, &ours, nullptr);
}

// Hands a SIGBUS that is not ours to what the host had before. sa_handler and sa_sigaction
// share storage, so SIG_DFL and SIG_IGN are told by that value whatever the flags say.
void PassOn(int signal, siginfo_t* info, void* context) {
    // Known within a few instructions of ours being installed, by a thread that blocks
    // SIGBUS meanwhile: this is never that thread.
    while (!earlierKnown.load(std::memory_order_acquire)) {
    }
    const struct sigaction& action = earlier;
    if (action.sa_handler == SIG_IGN) {
        // A fault cannot be ignored: the kernel kills, and so does the fault again.
        if (IsFault(info->si_code)) TakeDefaultAction(signal, info);
        return;
    }
    if (action.sa_handler == SIG_DFL ||
        ((action.sa_flags & SA_RESETHAND) != 0 && earlierSpent.exchange(true))) {
        TakeDefaultAction(signal, info);
        return;
    }
    CallEarlierHandler(action, signal, info, context);
}

void OnBusError(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const ArmedRange range = armed;
    if (IsFault(info->si_code)) {
        const auto* address = static_cast<const unsigned char*>(info->si_addr);
        if (range.escape != nullptr &&
            (info->si_code == BUS_ADRERR || info->si_code == BUS_OBJERR) &&
            address >= range.begin && address < range.end) {
            siglongjmp(*range.escape, 1);  // leaves SIGBUS blocked; the read restores the mask
        }
    } else if (range.held != nullptr && range.held->hold != 0) {
        if (range.held->held == 0) {
            range.held->info = *info;
            range.held->held = 1;
        }  // a second one merges with the first, as a pending SIGBUS would
        errno = savedErrno;
        return;
    }
    PassOn(signal, info, context);
    errno = savedErrno;
}

bool IsOurs(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == OnBusError;
}

// One sigaction both installs ours and returns what it replaced, so that a handler the host
// installs at the same moment is never lost. SA_RESTART: a sent SIGBUS that ends up ignored
// must not make a system call of the host's fail with EINTR.
void InstallHandler() {
    sigaddset(&busOnly, SIGBUS);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, &busOnly, &mask);
    struct sigaction ours = {};
    ours.sa_sigaction = OnBusError;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    struct sigaction found;
    if (sigaction(SIGBUS, &ours, &found) == 0 && !IsOurs(found)) earlier = found;
    earlierKnown.store(true, std::memory_order_release);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

// Sends a held SIGBUS again, to the thread or to the process as it first came, with its
// original details; with the host's mask back, it is pending or delivered as the host chose.
void SendAgain(const siginfo_t& info) {
    siginfo_t copy = info;
    if (info.si_code == SI_TKILL || info.si_code > 0) {
        syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), SIGBUS, &copy);
    } else {
        syscall(SYS_rt_sigqueueinfo, getpid(), SIGBUS, &copy);
    }
}

// Ends a guarded read: the thread's mask back (where it changed), nothing armed, and a held
// signal sent again.
void EndRead(const ArmedRange& outer, const sigset_t& mask, bool restoreMask, HeldSignal& held) {
    if (restoreMask) pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    armed = outer;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (held.held != 0) SendAgain(held.info);
}

}  // namespace

bool RunGuardedRead(const unsigned char* begin, std::size_t length, void (*body)(void*),
                    void* context) {
    pthread_once(&installOnce, InstallHandler);
    const ArmedRange outer = armed;  // restored on both exits, should guards ever nest
    HeldSignal held;
    held.hold = 1;
    held.held = 0;
    sigjmp_buf escape;
    // Armed before SIGBUS opens: a SIGBUS pending on a thread that blocked it is delivered
    // the moment it does, and must be held.
    armed = ArmedRange{begin, begin + length, &escape, &held};
    std::atomic_signal_fence(std::memory_order_seq_cst);
    sigset_t mask;
    pthread_sigmask(SIG_UNBLOCK, &busOnly, &mask);
    const bool opened = sigismember(&mask, SIGBUS) == 1;
    held.hold = opened ? 1 : 0;
    // No mask saved at the jump point: that would cost a second system call per read.
    if (sigsetjmp(escape, 0) != 0) {
        EndRead(outer, mask, true, held);
        return false;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    body(context);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    EndRead(outer, mask, opened, held);
    return true;
}

}  // namespace vantrel::platform
