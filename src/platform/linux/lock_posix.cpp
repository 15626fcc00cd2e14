// POSIX reader/writer lock, kept usable across fork.
//
// A child of fork runs only the thread that called fork. Had another thread held the lock
// or waited for it at that moment, the child's copy would count a holder or a waiter that
// does not exist there, and its first load or clear would wait for it forever. So before a
// fork the parent takes the lock exclusively (no call is half-way through a scan, a load or
// a clear), and releases it afterwards; the child, whose only thread is the one that took
// it, starts it afresh. What the cache held stays valid in the child: mappings and
// descriptors are inherited.
//
// The handlers are registered at the first acquisition, before any thread can hold the
// lock, since the library runs no code at load. The library has one lock, the cache's;
// the first lock acquired is the one the handlers look after.
#include <atomic>

#include "platform/platform.h"

namespace vantrel::platform {
namespace {

constinit std::atomic<RwLock*> forkLock{nullptr};
constinit pthread_once_t forkHandlersOnce = PTHREAD_ONCE_INIT;

void BeforeFork() {
    pthread_rwlock_wrlock(&forkLock.load(std::memory_order_acquire)->native);
}

void AfterForkInParent() {
    pthread_rwlock_unlock(&forkLock.load(std::memory_order_acquire)->native);
}

void AfterForkInChild() {
    // Started afresh, not unlocked: the parent's waiters are still counted in it, and the
    // lock names its writer by thread id, which is new in the child (an unlock there would
    // be taken for a reader's and leave the count wrapped).
    *forkLock.load(std::memory_order_acquire) = RwLockInit;
}

void RegisterForkHandlers() {
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
}

// Once registered, this costs a load and pthread_once's own test.
void KeepUsableAcrossFork(RwLock& lock) {
    if (forkLock.load(std::memory_order_acquire) == nullptr) {
        RwLock* none = nullptr;
        forkLock.compare_exchange_strong(none, &lock, std::memory_order_acq_rel);
    }
    pthread_once(&forkHandlersOnce, RegisterForkHandlers);
}

}  // namespace

void AcquireShared(RwLock& lock) {
    KeepUsableAcrossFork(lock);
    pthread_rwlock_rdlock(&lock.native);
}
void ReleaseShared(RwLock& lock) {
    pthread_rwlock_unlock(&lock.native);
}
void AcquireExclusive(RwLock& lock) {
    KeepUsableAcrossFork(lock);
    pthread_rwlock_wrlock(&lock.native);
}
void ReleaseExclusive(RwLock& lock) {
    pthread_rwlock_unlock(&lock.native);
}

}  // namespace vantrel::platform
