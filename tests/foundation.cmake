# Tests of the index files, the cache, the exports, the public header and the share modes,
# on both builds. Included from tests/CMakeLists.txt, so the helpers defined there apply.

# Over the in-memory file services: failures on demand, release order, internal state.
vantrel_add_seam_test(seam_test seam_test.cpp)

# Through the real library.
vantrel_add_test(index_file_test index_file_test.cpp)
vantrel_add_test(cache_test cache_test.cpp)

# Keeping writers out of a loaded file: share modes on Windows, advisory locks on Linux.
if(WIN32)
    vantrel_add_test(share_mode_test share_mode_win32.cpp)
else()
    vantrel_add_test(share_mode_test share_mode_posix.cpp)
endif()
