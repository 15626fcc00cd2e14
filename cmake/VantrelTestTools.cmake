# What the tests need beyond a compiler: GoogleTest, and the programs that some tests run
# (Wine, qemu, Python, Mono, pkg-config, clang's tools). A packager's build has none of
# them to install: a missing program skips the tests that need it, with one configure line
# naming it, and without GoogleTest the tests are off. VANTREL_REQUIRE_ALL_TESTS (on in
# every preset, so in make test) makes each of these an error, so that the full gate never
# passes by skipping.

# Reports a missing test dependency `what`, needed by `tests`: an error under
# VANTREL_REQUIRE_ALL_TESTS, else one status line.
function(vantrel_test_dependency_missing what tests)
    if(VANTREL_REQUIRE_ALL_TESTS)
        message(FATAL_ERROR "${what} not found (needed by ${tests}). VANTREL_REQUIRE_ALL_TESTS "
                            "is on: install it, or configure with -DVANTREL_REQUIRE_ALL_TESTS=OFF "
                            "to skip those tests.")
    endif()
    message(STATUS "Vantrel: ${what} not found: skipping ${tests}")
endfunction()

# vantrel_find_test_program(VAR NAMES name... [PATHS dir...] TESTS "the tests that need it"):
# find_program, with VAR false and the miss reported when it is not found.
function(vantrel_find_test_program var)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "TESTS" "NAMES;PATHS")
    # Before PATH: the directories named, e.g. the system's interpreter rather than a
    # virtual environment's, which lacks the system's packages.
    find_program(${var} NAMES ${arg_NAMES} HINTS ${arg_PATHS})
    if(NOT ${var})
        list(GET arg_NAMES 0 name)
        vantrel_test_dependency_missing(${name} "${arg_TESTS}")
    endif()
endfunction()

# GoogleTest, as the target gtest_main that the test programs link, with VANTREL_HAVE_GTEST
# set when there is one. A native build takes the installed package (Debian's
# libgtest-dev, Fedora's gtest-devel); a cross build, and a native one without the
# package, build it from its sources (Debian's googletest: /usr/src/googletest, or
# VANTREL_GTEST_SOURCE_DIR) with the tests' own toolchain, so that the Windows tests are
# real Windows programs run under Wine.
set(VANTREL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest's sources, built when no installed package fits the target")
macro(vantrel_find_googletest)
    set(VANTREL_HAVE_GTEST OFF)
    if(NOT CMAKE_CROSSCOMPILING)
        find_package(GTest CONFIG QUIET)
    endif()
    if(TARGET GTest::gtest_main)
        add_library(gtest_main INTERFACE)
        target_link_libraries(gtest_main INTERFACE GTest::gtest_main)
        set(VANTREL_HAVE_GTEST ON)
        message(STATUS "Vantrel: GoogleTest ${GTest_VERSION}, installed (${GTest_DIR})")
    elseif(EXISTS ${VANTREL_GTEST_SOURCE_DIR}/CMakeLists.txt)
        set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        add_subdirectory(${VANTREL_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest
                         EXCLUDE_FROM_ALL)
        target_compile_options(gtest PRIVATE -w)
        target_compile_options(gtest_main PRIVATE -w)
        set(VANTREL_HAVE_GTEST ON)
        message(STATUS "Vantrel: GoogleTest built from ${VANTREL_GTEST_SOURCE_DIR}")
    endif()
endmacro()
