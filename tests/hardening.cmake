# Reliability: files changed under their mapping, the host's signal handling, concurrency
# stress, no heap use, the largest files, and the fuzzing corpus replayed.
if(WIN32)
    vantrel_add_test(truncation_win32_test truncation_win32_test.cpp)
    vantrel_add_test(irregular_files_win32_test irregular_files_win32_test.cpp)
else()
    vantrel_add_test(truncation_posix_test truncation_posix_test.cpp)
    vantrel_add_test(signal_chain_posix_test signal_chain_posix_test.cpp)
    vantrel_add_test(fork_posix_test fork_posix_test.cpp)
    vantrel_add_test(irregular_files_posix_test irregular_files_posix_test.cpp)
endif()
vantrel_add_test(stress_test stress_test.cpp)
if(WIN32)
    vantrel_add_test(no_heap_test no_heap_win32_test.cpp)
else()
    vantrel_add_test(no_heap_test no_heap_posix_test.cpp)
endif()
vantrel_add_test(big_file_test big_file_test.cpp support/sparse_file_${VANTREL_PLATFORM}.cpp)

# The fuzz corpus, replayed with the fuzz target's check. Under Wine, the host's / is Z:.
vantrel_add_test(fuzz_corpus_test fuzz_corpus_test.cpp ${CMAKE_SOURCE_DIR}/fuzz/index_input.cpp
                 ${CMAKE_SOURCE_DIR}/fuzz/index_check.cpp)
target_include_directories(fuzz_corpus_test PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
if(CMAKE_CROSSCOMPILING AND WIN32)
    set(VANTREL_FUZZ_CORPUS "Z:${CMAKE_SOURCE_DIR}/fuzz/corpus")
else()
    set(VANTREL_FUZZ_CORPUS "${CMAKE_SOURCE_DIR}/fuzz/corpus")
endif()
target_compile_definitions(fuzz_corpus_test PRIVATE VANTREL_FUZZ_CORPUS="${VANTREL_FUZZ_CORPUS}")
