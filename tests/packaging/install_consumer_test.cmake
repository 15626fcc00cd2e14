# Installs the build into a fresh prefix, builds tests/consumer against the installed
# CMake package and runs it, and makes, inspects and queries a file with the installed tool;
# on Linux also the installed Python package on that file, the SONAME, the symlinks and the
# pkg-config file of a moved copy of the prefix.
#   cmake -DBUILD_DIR= -DCONSUMER_DIR= -DWORK_DIR= -DGENERATOR= -DCC= [-DTOOLCHAIN=]
#         -DDOC_DIR= [-DEMULATOR=a|b|c] [-DVERSION=] [-DPKG_CONFIG=] [-DPYTHON=]
#         -P install_consumer_test.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_helpers.cmake)

string(REPLACE "|" ";" emulator "${EMULATOR}")
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/run)

# A prefix other than the configured one: the package must not depend on where it lies.
run(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(configure ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix})
if(TOOLCHAIN)
    # The toolchain confines package searches to the target's root folder, so a cross
    # build names the package's folder itself.
    list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
         -DVantrel_DIR=${prefix}/lib/cmake/Vantrel)
else()
    list(APPEND configure -DCMAKE_C_COMPILER=${CC})
endif()
run(COMMAND ${configure})
run(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
file(GLOB consumer ${WORK_DIR}/build/consumer ${WORK_DIR}/build/consumer.exe)
run(COMMAND ${emulator} ${consumer} WORKING_DIRECTORY ${WORK_DIR}/run OUTPUT out)
expect_match("CMake consumer" "${out}" "warm: 4 records\ntop: 1/2 3/2 0/1\n.*consumer: ok")
message(STATUS "CMake consumer:\n${out}")

# Every relative link of the installed README leads to a file installed beside it.
set(docdir ${prefix}/${DOC_DIR})
file(READ ${docdir}/README.md readme)
# "](" becomes a word: a list element holding a lone "]" would not split at its ";".
string(REPLACE "](" " link:" readme "${readme}")
string(REGEX MATCHALL " link:[^)#:\n]+[)#]" links "${readme}")
foreach(link IN LISTS links)
    string(REGEX REPLACE "^ link:(.*).$" "\\1" target "${link}")
    if(NOT EXISTS ${docdir}/${target})
        message(FATAL_ERROR "the installed README links to ${target}, not installed beside it")
    endif()
endforeach()
if(NOT links)
    message(FATAL_ERROR "no relative links found in the installed README")
endif()

# The installed tool, as a user runs it from the prefix: nothing else on its search paths.
file(GLOB tool ${prefix}/bin/vantrel ${prefix}/bin/vantrel.exe)
if(NOT tool)
    message(FATAL_ERROR "no vantrel tool in ${prefix}/bin")
endif()
file(WRITE ${WORK_DIR}/run/records.txt "0,2\n1\n0,1,2\n2,5\n")
run(COMMAND ${emulator} ${tool} create tool.vtrx --from records.txt --quiet
    WORKING_DIRECTORY ${WORK_DIR}/run)
run(COMMAND ${emulator} ${tool} inspect tool.vtrx WORKING_DIRECTORY ${WORK_DIR}/run OUTPUT out)
expect_match("installed vantrel inspect" "${out}" "verdict +valid")
run(COMMAND ${emulator} ${tool} query tool.vtrx --tags 0,2 -k 3
    WORKING_DIRECTORY ${WORK_DIR}/run OUTPUT out)
expect_match("installed vantrel query" "${out}"
             "1 +0 +2 +0,2[^\n]*\n +2 +2 +2 +0,2[^\n]*\n +3 +3 +1 +2")
message(STATUS "installed vantrel query:\n${out}")

if(TOOLCHAIN)
    return()
endif()

# The installed Python package finds the prefix's library by itself. (Without PYTHON or
# PKG_CONFIG, their steps are skipped, as the configure said.)
if(PYTHON)
    run(COMMAND ${CMAKE_COMMAND} -E env --unset=VANTREL_LIBRARY --unset=LD_LIBRARY_PATH
                PYTHONPATH=${prefix}/share/vantrel/bindings/python PYTHONDONTWRITEBYTECODE=1
                ${PYTHON} -c "import vantrel; print(vantrel.warm('tool.vtrx'), vantrel.library_path)"
        WORKING_DIRECTORY ${WORK_DIR}/run OUTPUT out)
    expect_match("installed Python package" "${out}" "^4 ${prefix}/lib/libvantrel\\.so\\.[0-9]+\n$")
    message(STATUS "installed Python package: ${out}")
endif()

# The shared object carries its SONAME, and the names a linker and a loader look for
# lead to the one real file.
set(lib ${prefix}/lib)
file(READ_SYMLINK ${lib}/libvantrel.so link)
expect_match("libvantrel.so" "${link}" "^libvantrel\\.so\\.[0-9]+$")
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
file(READ_SYMLINK ${lib}/libvantrel.so.${major} link)
expect_match("libvantrel.so.${major}" "${link}" "^libvantrel\\.so\\.${VERSION}$")
run(COMMAND readelf -d ${lib}/libvantrel.so.${VERSION} OUTPUT dynamic)
expect_match("SONAME" "${dynamic}" "Library soname: \\[libvantrel\\.so\\.${major}\\]")

# pkg-config on a moved copy of the prefix.
if(NOT PKG_CONFIG)
    return()
endif()
set(moved ${WORK_DIR}/moved)
file(COPY ${prefix}/ DESTINATION ${moved})
set(pc_env ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${moved}/lib/pkgconfig
    PKG_CONFIG_PATH=)
run(COMMAND ${pc_env} ${PKG_CONFIG} --modversion vantrel OUTPUT pc_version)
expect_match("pkg-config --modversion" "${pc_version}" "^${VERSION}\n$")
run(COMMAND ${pc_env} ${PKG_CONFIG} --cflags vantrel OUTPUT cflags)
run(COMMAND ${pc_env} ${PKG_CONFIG} --libs vantrel OUTPUT libs)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(libs UNIX_COMMAND "${libs}")
foreach(flag IN LISTS cflags libs)
    if(flag MATCHES "^-[IL](.*)" AND NOT CMAKE_MATCH_1 MATCHES "^${moved}/")
        message(FATAL_ERROR "pkg-config gave ${flag}, outside the moved prefix ${moved}")
    endif()
endforeach()
run(COMMAND ${CC} ${cflags} ${CONSUMER_DIR}/consumer.c -o ${WORK_DIR}/consumer-pc ${libs})
run(COMMAND readelf -d ${WORK_DIR}/consumer-pc OUTPUT dynamic)
expect_match("consumer NEEDED" "${dynamic}" "Shared library: \\[libvantrel\\.so\\.${major}\\]")
run(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${moved}/lib ${WORK_DIR}/consumer-pc
    WORKING_DIRECTORY ${WORK_DIR}/run OUTPUT out)
expect_match("pkg-config consumer" "${out}" "consumer: ok")
message(STATUS "pkg-config consumer (${cflags} ${libs}):\n${out}")
