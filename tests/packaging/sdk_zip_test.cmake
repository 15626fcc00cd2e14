# Makes the Windows SDK zip with CPack, checks what it holds, and builds an MSVC-ABI host
# against the unpacked SDK (clang for x86_64-pc-windows-msvc, lld-link, Vantrel.lib): once
# by hand and once through the SDK's CMake package. Runs both under Wine with the SDK's own
# Vantrel.dll, and the SDK's vantrel.exe on a file it makes. Checks that the SDK's Python
# package picks the SDK's Vantrel.dll (no Windows Python runs here).
#   cmake -DBUILD_DIR= -DWORK_DIR= -DSOURCE_DIR= -DVERSION= -DCLANG= -DLLD_LINK=
#         -DLLVM_DLLTOOL= -DLLVM_READOBJ= -DGENERATOR= -DEMULATOR=a|b|c -DPYTHON=
#         -P sdk_zip_test.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_helpers.cmake)

string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked ${WORK_DIR}/host)

run(COMMAND ${CMAKE_COMMAND} -E chdir ${BUILD_DIR}
    cpack --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/out)
set(top Vantrel-${VERSION}-win64-sdk)
set(zip ${WORK_DIR}/out/${top}.zip)
run(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} OUTPUT listing)
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
foreach(entry IN ITEMS
        bin/Vantrel.dll bin/vantrel.exe lib/Vantrel.lib lib/libVantrel.dll.a lib/Vantrel.def include/vantrel.h
        lib/cmake/Vantrel/VantrelConfig.cmake lib/cmake/Vantrel/VantrelConfigVersion.cmake
        lib/cmake/Vantrel/VantrelTargets.cmake README.md LICENSE docs/file-format.md
        examples/host.c
        bindings/python/vantrel/__init__.py bindings/dotnet/Vantrel.cs)
    if(NOT "${top}/${entry}" IN_LIST listing)
        message(FATAL_ERROR "${entry} missing from ${zip}")
    endif()
endforeach()
foreach(entry IN LISTS listing)
    if(entry MATCHES "gtest|gmock|_test\\.exe$|__pycache__|/tests/")
        message(FATAL_ERROR "${entry} does not belong in the SDK")
    endif()
endforeach()

run(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${WORK_DIR}/unpacked)
set(sdk ${WORK_DIR}/unpacked/${top})
# The archive's DLL is stripped; its version resource must have survived.
run(COMMAND ${LLVM_READOBJ} --coff-resources ${sdk}/bin/Vantrel.dll OUTPUT resources)
expect_match("resources of the SDK's DLL" "${resources}" "VERSIONINFO")

# The tool runs from the SDK's bin/ as it is, on system DLLs and the SDK's Vantrel.dll alone.
run(COMMAND ${LLVM_READOBJ} --coff-imports ${sdk}/bin/vantrel.exe OUTPUT imports)
string(REGEX MATCHALL "Name: [^\n]+" imported "${imports}")
foreach(name IN LISTS imported)
    if(NOT name MATCHES "^Name: (Vantrel\\.dll|KERNEL32\\.dll|msvcrt\\.dll|[A-Za-z0-9_]+32\\.dll)$")
        message(FATAL_ERROR "the SDK's vantrel.exe imports ${name}")
    endif()
endforeach()
set(try ${WORK_DIR}/try)
file(MAKE_DIRECTORY ${try})
file(WRITE ${try}/records.txt "0,2\n1\n0,1,2\n2,5\n")
run(COMMAND ${emulator} ${sdk}/bin/vantrel.exe create tool.vtrx --from records.txt --quiet
    WORKING_DIRECTORY ${try})
run(COMMAND ${emulator} ${sdk}/bin/vantrel.exe inspect tool.vtrx WORKING_DIRECTORY ${try}
    OUTPUT out)
expect_match("the SDK's vantrel inspect" "${out}" "verdict +valid")
run(COMMAND ${emulator} ${sdk}/bin/vantrel.exe query tool.vtrx --tags 0,2 -k 3
    WORKING_DIRECTORY ${try} OUTPUT out)
expect_match("the SDK's vantrel query" "${out}"
             "1 +0 +2 +0,2[^\n]*\n +2 +2 +2 +0,2[^\n]*\n +3 +3 +1 +2")
message(STATUS "the SDK's vantrel query:\n${out}")

# The SDK's Python package, as on Windows, tries the SDK's bin/Vantrel.dll first (loading
# it needs a Windows Python, so the load is recorded and refused here). Without a Python
# here (PYTHON empty) this step is skipped, as the configure said.
if(PYTHON)
    set(probe [=[
import ctypes, sys
sys.platform = "win32"
tried = []
def refuse(path, *args, **kwargs):
    tried.append(path)
    raise OSError("a Windows DLL")
ctypes.CDLL = refuse
import vantrel
try:
    vantrel.warm("tool.vtrx")
except OSError:
    pass
print(tried[0] if tried else "nothing tried")
]=])
    run(COMMAND ${CMAKE_COMMAND} -E env --unset=VANTREL_LIBRARY
                PYTHONPATH=${sdk}/bindings/python PYTHONDONTWRITEBYTECODE=1 ${PYTHON} -c "${probe}"
        WORKING_DIRECTORY ${try} OUTPUT out)
    expect_match("the library the SDK's Python package loads" "${out}" "^${sdk}/bin/Vantrel\\.dll\n$")
endif()

set(host ${WORK_DIR}/host)
run(COMMAND ${LLVM_DLLTOOL} -m i386:x86-64 -d ${SOURCE_DIR}/kernel32.def -l ${host}/kernel32.lib)
run(COMMAND ${CLANG} --target=x86_64-pc-windows-msvc -ffreestanding -fno-stack-protector
    -mno-stack-arg-probe -O0 -Wall -Wextra -Werror -I${sdk}/include
    -c ${SOURCE_DIR}/msvc_consumer.c -o ${host}/msvc_consumer.obj)
run(COMMAND ${LLD_LINK} /nologo /entry:Start /subsystem:console /nodefaultlib
    /out:${host}/msvc_consumer.exe ${host}/msvc_consumer.obj ${sdk}/lib/Vantrel.lib
    ${host}/kernel32.lib)
run(COMMAND ${LLVM_READOBJ} --coff-imports ${host}/msvc_consumer.exe OUTPUT imports)
expect_match("imports of the MSVC-ABI host" "${imports}" "Name: Vantrel\\.dll")
file(COPY ${sdk}/bin/Vantrel.dll DESTINATION ${host})
run(COMMAND ${emulator} ${host}/msvc_consumer.exe WORKING_DIRECTORY ${host} OUTPUT out)
expect_match("MSVC-ABI host" "${out}" "warm: 3 records\ntop: 1/2 0/1\n.*msvc consumer: ok")
message(STATUS "MSVC-ABI host:\n${out}")

# The same host through the CMake package: with an MSVC-style toolchain it must link
# Vantrel.lib, not MinGW's libVantrel.dll.a.
run(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/msvc_cmake -B ${WORK_DIR}/cmake_host
    -G ${GENERATOR} -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/msvc_cmake/toolchain.cmake
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${sdk} -DKERNEL32_LIB=${host}/kernel32.lib)
run(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake_host --verbose OUTPUT build_log)
expect_match("link line of the CMake MSVC-ABI host" "${build_log}" "lib/Vantrel\\.lib")
if(build_log MATCHES "libVantrel\\.dll\\.a")
    message(FATAL_ERROR "the CMake MSVC-ABI host was linked with MinGW's import library")
endif()
run(COMMAND ${emulator} ${WORK_DIR}/cmake_host/msvc_consumer.exe
    WORKING_DIRECTORY ${WORK_DIR}/cmake_host OUTPUT out)
expect_match("CMake MSVC-ABI host" "${out}" "msvc consumer: ok")
message(STATUS "CMake MSVC-ABI host:\n${out}")
