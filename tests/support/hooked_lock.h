// A stand-in for the platform's reader/writer lock that lets a test act at the moment a
// thread asks for a shared hold, before it gets it: the only point at which another
// thread can change the cache between a load and the caller's shared hold.
#pragma once

#include <functional>

namespace hooked_lock {

// Runs `hook` once, on the thread of the n-th shared acquisition from now on (1 = the
// next), while that thread holds nothing. The hook may call into the library.
void OnNthSharedAcquire(int n, std::function<void()> hook);

}  // namespace hooked_lock
