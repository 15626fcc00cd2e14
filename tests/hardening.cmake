# Reliability: files changed under their mapping, the host's signal handling, concurrency
# stress, no heap use, the largest files, and the fuzzing corpus replayed.
if(WIN32)
    # Files cut short from the Linux side (tests/support/cut_short.py), which Wine's share
    # modes do not bind: Wine runs a Linux program that a Windows one starts.
    if(VANTREL_PYTHON3)
        vantrel_add_test(truncation_win32_test truncation_win32_test.cpp)
        target_compile_definitions(truncation_win32_test PRIVATE
            VANTREL_LINUX_PYTHON=L"${VANTREL_PYTHON3}"
            VANTREL_CUT_SHORT=L"${CMAKE_CURRENT_SOURCE_DIR}/support/cut_short.py")
    endif()
    vantrel_add_test(host_exceptions_win32_test host_exceptions_win32_test.cpp)
    # The guard on its own, compiled in, with exceptions raised where the kernel would.
    add_executable(fault_guard_win32_test fault_guard_win32_test.cpp
                                          ${VANTREL_PLATFORM_DIR}/fault_guard_win32.cpp)
    target_include_directories(fault_guard_win32_test PRIVATE ${PROJECT_SOURCE_DIR}/src
                                                              ${VANTREL_PLATFORM_DIR})
    target_include_directories(fault_guard_win32_test PRIVATE ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(fault_guard_win32_test PRIVATE gtest_main)
    gtest_discover_tests(fault_guard_win32_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    # The guard set up after the host took TLS indices: 64 or more of them, or all.
    foreach(all 0 1)
        add_executable(fault_guard_tls${all}_win32_test fault_guard_tls_win32_test.cpp
                                                        ${VANTREL_PLATFORM_DIR}/fault_guard_win32.cpp)
        target_compile_definitions(fault_guard_tls${all}_win32_test PRIVATE VANTREL_TAKE_ALL=${all})
        target_include_directories(fault_guard_tls${all}_win32_test PRIVATE
            ${PROJECT_SOURCE_DIR}/src ${VANTREL_PLATFORM_DIR} ${PROJECT_SOURCE_DIR}/include)
        target_link_libraries(fault_guard_tls${all}_win32_test PRIVATE gtest_main)
        gtest_discover_tests(fault_guard_tls${all}_win32_test TEST_SUFFIX .TakeAll${all}
                             DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    endforeach()
    vantrel_add_test(irregular_files_win32_test irregular_files_win32_test.cpp)
else()
    vantrel_add_test(truncation_posix_test truncation_posix_test.cpp)
    vantrel_add_test(signal_chain_posix_test signal_chain_posix_test.cpp)
    vantrel_add_test(signal_delivery_posix_test signal_delivery_posix_test.cpp)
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
