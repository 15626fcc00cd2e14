# Reliability: files changed under their mapping, the host's signal handling, concurrency
# stress, no heap use, the largest files, and the fuzzing corpus replayed.
if(WIN32)
    vantrel_add_test(truncation_win32_test truncation_win32_test.cpp)
else()
    vantrel_add_test(truncation_posix_test truncation_posix_test.cpp)
    vantrel_add_test(signal_chain_posix_test signal_chain_posix_test.cpp)
endif()
vantrel_add_test(stress_test stress_test.cpp)
if(WIN32)
    vantrel_add_test(no_heap_test no_heap_win32_test.cpp)
else()
    vantrel_add_test(no_heap_test no_heap_posix_test.cpp)
endif()
