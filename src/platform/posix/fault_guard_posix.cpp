// Surviving a file that shrinks under its mapping.
//
// POSIX has no share modes: any process may truncate a loaded file, and touching the pages
// it lost raises SIGBUS, whose default action kills the host. While a guarded read runs,
// the calling thread's armed range says which addresses it may fault on; a SIGBUS for an
// address inside that range, on that thread, jumps back out of the read. Every other SIGBUS
// goes to whatever handled it before us, so the host's own faults, and real crashes, behave
// as if the library were not there.
//
// All state is constant-initialised: no code runs when the library is loaded or unloaded.
// The handler is installed by the first guarded read, not at load, so a host that installs
// its own SIGBUS handler earlier is chained to; one that installs it later must chain to
// ours for the guard to keep working.
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "platform/platform.h"

namespace vantrel::platform {
namespace {

struct ArmedRange {
    const unsigned char* begin;
    const unsigned char* end;
    sigjmp_buf* escape;  // null: nothing armed on this thread
};

// Initial-exec: the handler reads this on whichever thread faulted, and a thread's block of
// a lazily allocated TLS model could be created, with malloc, inside the handler.
__attribute__((tls_model("initial-exec"))) constinit thread_local ArmedRange armed = {
    nullptr, nullptr, nullptr};

constinit pthread_once_t installOnce = PTHREAD_ONCE_INIT;
constinit struct sigaction previousAction = {};
constinit std::atomic<bool> previousKnown{false};

// Hands a fault that is not ours to the handler that was installed before ours, or, if that
// was the default action, restores it and raises the signal again: SIGBUS is blocked while
// we run, so it is delivered, and kills, the moment this handler returns.
void PassOn(int signal, siginfo_t* info, void* context) {
    if (previousKnown.load(std::memory_order_acquire)) {
        const struct sigaction& previous = previousAction;
        if ((previous.sa_flags & SA_SIGINFO) != 0) {
            if (previous.sa_sigaction != nullptr) {
                previous.sa_sigaction(signal, info, context);
                return;
            }
        } else if (previous.sa_handler == SIG_IGN) {
            // An ignored SIGBUS that was sent stays ignored; a real fault cannot be ignored.
            if (info->si_code <= 0) return;
        } else if (previous.sa_handler != SIG_DFL) {
            previous.sa_handler(signal);
            return;
        }
    }
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    raise(signal);
}

void OnBusError(int signal, siginfo_t* info, void* context) {
    const ArmedRange range = armed;
    const auto* address = static_cast<const unsigned char*>(info->si_addr);
    if (range.escape != nullptr && (info->si_code == BUS_ADRERR || info->si_code == BUS_OBJERR) &&
        address >= range.begin && address < range.end) {
        // The jump restores no signal mask (saving one costs a system call per read), so
        // SIGBUS, blocked while this handler runs, is unblocked here: a blocked SIGBUS at the
        // next fault would kill the process.
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
        siglongjmp(*range.escape, 1);
    }
    const int savedErrno = errno;
    PassOn(signal, info, context);
    errno = savedErrno;
}

void InstallHandler() {
    // Read the previous action before ours replaces it, so that no fault ever finds ours
    // installed without knowing what to pass on to.
    struct sigaction current;
    if (sigaction(SIGBUS, nullptr, &current) != 0) return;
    previousAction = current;
    previousKnown.store(true, std::memory_order_release);
    struct sigaction ours = {};
    ours.sa_sigaction = OnBusError;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | (current.sa_flags & SA_RESTART);
    sigemptyset(&ours.sa_mask);
    sigaction(SIGBUS, &ours, nullptr);
}

}  // namespace

bool RunGuardedRead(const unsigned char* begin, std::size_t length, void (*body)(void*),
                    void* context) {
    pthread_once(&installOnce, InstallHandler);
    const ArmedRange outer = armed;  // restored on both exits, should guards ever nest
    sigjmp_buf escape;
    if (sigsetjmp(escape, 0) != 0) {
        armed = outer;
        return false;
    }
    armed = ArmedRange{begin, begin + length, &escape};
    std::atomic_signal_fence(std::memory_order_seq_cst);
    body(context);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    armed = outer;
    return true;
}

}  // namespace vantrel::platform
