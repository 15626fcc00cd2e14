# Tests of the index files, the cache, the exports, the public header and the share modes,
# on both builds. Included from tests/CMakeLists.txt, so the helpers defined there apply.

# Over the in-memory file services: failures on demand, release order, internal state.
vantrel_add_seam_test(seam_test seam_test.cpp)

# Through the real library.
vantrel_add_test(index_file_test index_file_test.cpp)
vantrel_add_test(cache_test cache_test.cpp)

# Keeping writers out of a loaded file: share modes on Windows, advisory locks on Linux;
# the common tests once, over each platform's way of holding a file.
vantrel_add_test(share_mode_test share_mode_test.cpp share_mode_${VANTREL_PLATFORM}.cpp)

# The export table and the absence of start-up code.
if(WIN32)
    vantrel_add_test(exports_test exports_test_win32.cpp)
else()
    add_test(NAME Exports.DynamicSymbols
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/exports_test_linux.sh ${CMAKE_NM}
                     $<TARGET_FILE:vantrel>)
endif()
# Sanitizers give every object a constructor of their own: checked in the plain builds.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    add_test(NAME Exports.NoGlobalConstructors
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/no_global_constructors.sh ${CMAKE_NM}
                     ${CMAKE_OBJDUMP} $<TARGET_FILE:vantrel> "$<TARGET_OBJECTS:vantrel_core>"
                     "$<TARGET_OBJECTS:vantrel_platform_lock>"
                     "$<TARGET_OBJECTS:vantrel_platform_files>")
endif()

# The public header from C89, C11 and C++11, each a program that links and calls the library.
add_executable(header_c89 header_c.c)
set_target_properties(header_c89 PROPERTIES C_STANDARD 90 C_EXTENSIONS OFF)
add_executable(header_c11 header_c.c)
set_target_properties(header_c11 PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
add_executable(header_cpp header_cpp.cpp)
set_target_properties(header_cpp PROPERTIES CXX_STANDARD 11 CXX_EXTENSIONS OFF)
foreach(program header_c89 header_c11 header_cpp)
    target_compile_options(${program} PRIVATE -pedantic-errors)
    target_link_libraries(${program} PRIVATE vantrel)
    add_test(NAME Header.${program} COMMAND ${program})
endforeach()

# The example host, run on a small index file.
add_test(NAME Example.Host
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/host_test.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
                 $<TARGET_FILE:vantrel-host>)

# The gap between a load and the caller's shared hold, over a lock a test can hook.
add_executable(cache_gap_test cache_gap_test.cpp support/fake_files.cpp support/hooked_lock.cpp
                              ${VANTREL_TEST_SUPPORT})
target_include_directories(cache_gap_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(cache_gap_test PRIVATE vantrel_core gtest_main)
gtest_discover_tests(cache_gap_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
