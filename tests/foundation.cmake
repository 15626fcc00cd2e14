# Tests of the index files, the cache, the exports, the public header and the share modes,
# on both builds. Included from tests/CMakeLists.txt, so the helpers defined there apply.

# Over the in-memory file services: failures on demand, release order, internal state.
vantrel_add_seam_test(seam_test seam_test.cpp)
