# Builds tests/subproject, a host that takes the library's sources as a subproject (VIA:
# add_subdirectory or FetchContent), checks that the build made the library and nothing else
# of this project, and runs its query (under Wine for Windows).
#   cmake -DSOURCE_DIR= -DHOST_DIR= -DWORK_DIR= -DVIA= -DGENERATOR= [-DCC= -DCXX=]
#         [-DTOOLCHAIN=] [-DEMULATOR=a|b|c] -P subproject_test.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_helpers.cmake)

string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/run)

set(configure ${CMAKE_COMMAND} -S ${HOST_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DVANTREL_SOURCE_DIR=${SOURCE_DIR} -DVANTREL_VIA=${VIA})
if(TOOLCHAIN)
    list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
else()
    list(APPEND configure -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
endif()
run(COMMAND ${configure})
run(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build)

# Only the host's program and the library (with its link and object files) were built.
if(EXISTS ${WORK_DIR}/build/CPackConfig.cmake)
    message(FATAL_ERROR "the subproject configured CPack in the host's build folder")
endif()
file(GLOB_RECURSE built LIST_DIRECTORIES false RELATIVE ${WORK_DIR}/build
     ${WORK_DIR}/build/*.exe ${WORK_DIR}/build/*.dll ${WORK_DIR}/build/*.so*)
list(FILTER built EXCLUDE REGEX "(^|/)CMakeFiles/")  # CMake's own compiler checks
foreach(file IN LISTS built)
    get_filename_component(name ${file} NAME)
    if(NOT name MATCHES "^(consumer\\.exe|Vantrel\\.dll|libvantrel\\.so(\\.[0-9]+)*)$")
        message(FATAL_ERROR "the subproject built ${file}")
    endif()
endforeach()

file(GLOB consumer ${WORK_DIR}/build/consumer ${WORK_DIR}/build/consumer.exe)
run(COMMAND ${emulator} ${consumer} WORKING_DIRECTORY ${WORK_DIR}/run OUTPUT out)
expect_match("host with the library by ${VIA}" "${out}"
             "warm: 4 records\ntop: 1/2 3/2 0/1\n.*consumer: ok")
message(STATUS "host with the library by ${VIA}:\n${out}")
