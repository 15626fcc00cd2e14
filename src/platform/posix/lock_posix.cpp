// POSIX reader/writer lock.
#include "platform/platform.h"

namespace vantrel::platform {

void AcquireShared(RwLock& lock) {
    // A thread that already holds the lock must not call this: with a writer queued in between,
    // both could wait forever.
    pthread_rwlock_rdlock(&lock.native);
}
void ReleaseShared(RwLock& lock) {
    pthread_rwlock_unlock(&lock.native);
}
void AcquireExclusive(RwLock& lock) {
    pthread_rwlock_wrlock(&lock.native);
}
void ReleaseExclusive(RwLock& lock) {
    // The same call ends a shared or an exclusive hold; the lock's own state tells which.
    pthread_rwlock_unlock(&lock.native);
}

}  // namespace vantrel::platform
