// POSIX backend: types the platform interface needs in full.
#pragma once

#include <pthread.h>

namespace vantrel::platform {

// glibc's default rwlock lets a stream of readers starve a writer forever, which would let
// a clear or a load wait without end; the writer-preferring kind does not.
struct RwLock {
    pthread_rwlock_t native;
};
inline constexpr RwLock RwLockInit = {PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP};

// Linux file names are case-sensitive: a.vtx and A.vtx are two files.
inline constexpr bool FoldsAsciiCase = false;

}  // namespace vantrel::platform
