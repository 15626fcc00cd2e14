# The tool's header-only libraries, CLI11, fmt (see below) and
# nlohmann/json, as the interface target vantrel_tool_dependencies. A native build takes
# each library's CMake package where it is installed. Otherwise, and always in a cross
# build (whose package searches stay in the target's root), their headers are taken from
# the build machine's include folder; the cross build must not see the rest of that folder
# (glibc's headers would shadow MinGW's), so it includes a generated folder that links to
# just these libraries' headers.
add_library(vantrel_tool_dependencies INTERFACE)
set(VANTREL_TOOL_HEADERS ${PROJECT_BINARY_DIR}/tool-headers)

# vantrel_tool_dependency(PACKAGE TARGET HEADER FOLDER DEBIAN_PACKAGE)
function(vantrel_tool_dependency package target header folder debian_package)
    if(NOT CMAKE_CROSSCOMPILING)
        find_package(${package} CONFIG QUIET)
    endif()
    if(TARGET ${target})
        target_link_libraries(vantrel_tool_dependencies INTERFACE ${target})
        return()
    endif()
    find_path(VANTREL_${package}_INCLUDE ${header} PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
    if(NOT VANTREL_${package}_INCLUDE)
        message(FATAL_ERROR "The vantrel tool needs ${package} (Debian's ${debian_package}): "
                            "neither its CMake package nor ${header} was found. Install it, "
                            "or configure with -DVANTREL_BUILD_TOOLS=OFF "
                            "-DVANTREL_BUILD_TESTS=OFF for the library alone.")
    endif()
    file(MAKE_DIRECTORY ${VANTREL_TOOL_HEADERS})
    file(CREATE_LINK ${VANTREL_${package}_INCLUDE}/${folder} ${VANTREL_TOOL_HEADERS}/${folder}
         SYMBOLIC)
    target_include_directories(vantrel_tool_dependencies SYSTEM INTERFACE ${VANTREL_TOOL_HEADERS})
endfunction()

vantrel_tool_dependency(CLI11 CLI11::CLI11 CLI/CLI.hpp CLI libcli11-dev)
# fmt's compiled part: in one file of the tool's (fmt_library.cpp) for the fmt 9 series, whose
# instantiations that file makes, rather than again in every file that formats, as
# FMT_HEADER_ONLY has it (5 s of CPU per file, 15 s under the sanitizers: a third of the
# tool's build). Any other version stays header-only.
if(NOT CMAKE_CROSSCOMPILING)
    find_package(fmt CONFIG QUIET)
endif()
if(TARGET fmt::fmt-header-only)
    get_target_property(VANTREL_fmt_INCLUDE fmt::fmt-header-only INTERFACE_INCLUDE_DIRECTORIES)
else()
    find_path(VANTREL_fmt_INCLUDE fmt/format.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
endif()
set(VANTREL_FMT_COMPILED_ONCE OFF)
if(VANTREL_fmt_INCLUDE AND EXISTS ${VANTREL_fmt_INCLUDE}/fmt/core.h)
    file(STRINGS ${VANTREL_fmt_INCLUDE}/fmt/core.h fmt_version REGEX "^#define FMT_VERSION [0-9]+")
    string(REGEX MATCH "[0-9]+" fmt_version "${fmt_version}")
    if(fmt_version GREATER_EQUAL 90000 AND fmt_version LESS 100000)
        set(VANTREL_FMT_COMPILED_ONCE ON)
    endif()
endif()
if(VANTREL_FMT_COMPILED_ONCE AND TARGET fmt::fmt-header-only)
    target_include_directories(vantrel_tool_dependencies SYSTEM INTERFACE ${VANTREL_fmt_INCLUDE})
else()
    vantrel_tool_dependency(fmt fmt::fmt-header-only fmt/format.h fmt libfmt-dev)
endif()
if(NOT VANTREL_FMT_COMPILED_ONCE AND NOT TARGET fmt::fmt-header-only)
    target_compile_definitions(vantrel_tool_dependencies INTERFACE FMT_HEADER_ONLY)
endif()
vantrel_tool_dependency(nlohmann_json nlohmann_json::nlohmann_json nlohmann/json.hpp nlohmann
                        nlohmann-json3-dev)
