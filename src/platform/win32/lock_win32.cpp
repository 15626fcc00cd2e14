// Win32 reader/writer lock: a slim reader/writer lock, usable in its all-zero state.
#include <windows.h>

#include "platform/platform.h"

namespace vantrel::platform {
namespace {

static_assert(sizeof(RwLock) == sizeof(SRWLOCK) && alignof(RwLock) == alignof(SRWLOCK));

PSRWLOCK Native(RwLock& lock) {
    return reinterpret_cast<PSRWLOCK>(&lock);
}

}  // namespace

void AcquireShared(RwLock& lock) {
    AcquireSRWLockShared(Native(lock));
}
void ReleaseShared(RwLock& lock) {
    ReleaseSRWLockShared(Native(lock));
}
void AcquireExclusive(RwLock& lock) {
    AcquireSRWLockExclusive(Native(lock));
}
void ReleaseExclusive(RwLock& lock) {
    ReleaseSRWLockExclusive(Native(lock));
}

}  // namespace vantrel::platform
