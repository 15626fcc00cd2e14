#include "hooked_lock.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/platform.h"

namespace {

// There is one cache lock, so one mutex stands in for it whatever RwLock is given.
std::shared_mutex lock;
std::mutex hookMutex;
std::function<void()> pending;
int countdown = 0;

}  // namespace

namespace hooked_lock {

void OnNthSharedAcquire(int n, std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(hookMutex);
    countdown = n;
    pending = std::move(hook);
}

}  // namespace hooked_lock

namespace vantrel::platform {

void AcquireShared(RwLock&) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(hookMutex);
        if (pending && --countdown == 0) hook = std::exchange(pending, nullptr);
    }
    if (hook) hook();
    lock.lock_shared();
}
void ReleaseShared(RwLock&) {
    lock.unlock_shared();
}
void AcquireExclusive(RwLock&) {
    lock.lock();
}
void ReleaseExclusive(RwLock&) {
    lock.unlock();
}

}  // namespace vantrel::platform
