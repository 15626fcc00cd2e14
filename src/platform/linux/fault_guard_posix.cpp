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
#include <fcntl.h>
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
// where the host's own mask lets it. One per queue, as the kernel keeps at most one pending
// standard signal on the thread and one on the process. Lives in the guarded read's frame.
struct HeldSignal {
    volatile sig_atomic_t hold;  // the read opened SIGBUS, or has not yet learnt whether
    volatile sig_atomic_t heldForThread;
    volatile sig_atomic_t heldForProcess;
    siginfo_t forThread;
    siginfo_t forProcess;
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

// Whether the earlier disposition runs a function: SIG_DFL and SIG_IGN are told by the value
// of sa_handler, which shares storage with sa_sigaction, whatever the flags say.
bool IsHandler(const struct sigaction& action) {
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// Calls the earlier handler. The kernel has already blocked its sa_mask (ours carries the
// same) and SIGBUS; only SA_NODEFER is left to do, since ours must not be re-entered while
// it holds a signal.
void CallEarlierHandler(const struct sigaction& action, int signal, siginfo_t* info,
                        void* context) {
    const bool noDefer = (action.sa_flags & SA_NODEFER) != 0;
    sigset_t ours;
    if (noDefer) {
        sigset_t mask;
        sigorset(&mask, &static_cast<ucontext_t*>(context)->uc_sigmask, &action.sa_mask);
        sigdelset(&mask, signal);
        pthread_sigmask(SIG_SETMASK, &mask, &ours);
    }
    if ((action.sa_flags & SA_SIGINFO) != 0) {
        action.sa_sigaction(signal, info, context);
    } else {
        action.sa_handler(signal);
    }
    if (noDefer) pthread_sigmask(SIG_SETMASK, &ours, nullptr);
}

// Hands a SIGBUS that is not ours to what the host had before.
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

// Which of the kernel's two queues a sent SIGBUS came through. tgkill, tkill and the kernel
// itself direct theirs at one thread; kill, sigqueue and timers at the process (so does
// pthread_sigqueue, which the siginfo cannot tell from sigqueue).
bool ForThread(int code) {
    return code == SI_TKILL || code > 0;
}

// Keeps a sent SIGBUS for its queue; a second one for the same queue merges with the first,
// as a pending standard signal does.
void Hold(HeldSignal& held, const siginfo_t& info) {
    if (ForThread(info.si_code)) {
        if (held.heldForThread == 0) {
            held.forThread = info;
            held.heldForThread = 1;
        }
    } else if (held.heldForProcess == 0) {
        held.forProcess = info;
        held.heldForProcess = 1;
    }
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
        // A read runs only once ours is installed, so the earlier disposition is known. An
        // ignored signal is one the kernel would have discarded when it was sent.
        if (earlier.sa_handler != SIG_IGN) Hold(*range.held, *info);
        errno = savedErrno;
        return;
    }
    PassOn(signal, info, context);
    errno = savedErrno;
}

bool IsOurs(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == OnBusError;
}

// Ours, shaped after the disposition it replaces, so that a sent SIGBUS interrupts or
// restarts the host's system calls, and runs on the stack, as the host chose, and the kernel
// blocks the earlier handler's sa_mask on delivery as it would have. SA_NODEFER and
// SA_RESETHAND are played by PassOn instead, since ours must stay installed and must not be
// re-entered. With no earlier handler, SA_RESTART keeps a sent SIGBUS that ends up ignored
// from failing what restarts, and SA_ONSTACK lets ours run on a thread whose stack is spent.
struct sigaction OursFor(const struct sigaction& replaced) {
    struct sigaction ours = {};
    ours.sa_sigaction = OnBusError;
    if (IsHandler(replaced)) {
        ours.sa_flags = SA_SIGINFO | (replaced.sa_flags & (SA_ONSTACK | SA_RESTART));
        ours.sa_mask = replaced.sa_mask;
    } else {
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&ours.sa_mask);
    }
    return ours;
}

bool SameShape(const struct sigaction& a, const struct sigaction& b) {
    if (a.sa_flags != b.sa_flags) return false;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&a.sa_mask, signal) != sigismember(&b.sa_mask, signal)) return false;
    }
    return true;
}

// The sigaction that installs ours also returns what it replaced, so that a handler the host
// installs at the same moment is never lost; ours is shaped after what a first look found.
// Should the host have changed the disposition between the look and the install, ours is
// shaped again after what it did replace, unless the host has meanwhile installed its own
// over ours, which then stays.
void InstallHandler() {
    sigaddset(&busOnly, SIGBUS);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, &busOnly, &mask);
    struct sigaction found = {};
    sigaction(SIGBUS, nullptr, &found);
    const struct sigaction ours = OursFor(found);
    struct sigaction replaced;
    if (sigaction(SIGBUS, &ours, &replaced) == 0 && !IsOurs(replaced)) {
        earlier = replaced;
        const struct sigaction reshaped = OursFor(replaced);
        if (!SameShape(reshaped, ours)) {
            struct sigaction over;
            if (sigaction(SIGBUS, &reshaped, &over) == 0 && !IsOurs(over)) {
                sigaction(SIGBUS, &over, nullptr);
            }
        }
    }
    earlierKnown.store(true, std::memory_order_release);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

// The kernel's thread pidfd and its signal scope (Linux 6.9), for kernel headers that
// predate them.
#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif
#ifndef PIDFD_SIGNAL_THREAD_GROUP
#define PIDFD_SIGNAL_THREAD_GROUP (1U << 1)
#endif

// Queues a held SIGBUS on the process again, with its details. A signal whose si_code only
// the kernel or kill() give (>= 0; here SI_USER) may be queued by a thread only at itself:
// rt_sigqueueinfo takes it from the thread whose id is the process id, and from any other
// thread a pidfd of that thread, scoped to its thread group, does. Where neither can (a
// kernel before 6.9, no descriptor left), kill() still leaves it pending on the process as
// SI_USER, though with this process's id and user id.
void SendToProcess(siginfo_t& info) {
    if (syscall(SYS_rt_sigqueueinfo, getpid(), SIGBUS, &info) == 0) return;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, gettid(), PIDFD_THREAD));
    if (pidfd >= 0) {
        const long sent =
            syscall(SYS_pidfd_send_signal, pidfd, SIGBUS, &info, PIDFD_SIGNAL_THREAD_GROUP);
        close(pidfd);
        if (sent == 0) return;
    }
    kill(getpid(), SIGBUS);
}

// Sends the held SIGBUS again, each to the queue it came through; with the host's mask
// back, they are pending or delivered as the host chose. A thread may queue any signal on
// itself.
void SendAgain(HeldSignal& held) {
    if (held.heldForThread != 0) {
        syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), SIGBUS, &held.forThread);
    }
    if (held.heldForProcess != 0) SendToProcess(held.forProcess);
}

// Ends a guarded read: the thread's mask back (where it changed), nothing armed, and a held
// signal sent again.
void EndRead(const ArmedRange& outer, const sigset_t& mask, bool restoreMask, HeldSignal& held) {
    if (restoreMask) pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    armed = outer;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (held.heldForThread != 0 || held.heldForProcess != 0) SendAgain(held);
}

}  // namespace

bool RunGuardedRead(const unsigned char* begin, std::size_t length, void (*body)(void*),
                    void* context) {
    pthread_once(&installOnce, InstallHandler);
    const ArmedRange outer = armed;  // restored on both exits, should guards ever nest
    HeldSignal held;
    held.hold = 1;
    held.heldForThread = 0;
    held.heldForProcess = 0;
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
