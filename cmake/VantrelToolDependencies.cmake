# The tool's header-only libraries, CLI11, fmt (header-only, FMT_HEADER_ONLY) and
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
vantrel_tool_dependency(fmt fmt::fmt-header-only fmt/format.h fmt libfmt-dev)
if(NOT TARGET fmt::fmt-header-only)
    target_compile_definitions(vantrel_tool_dependencies INTERFACE FMT_HEADER_ONLY)
endif()
vantrel_tool_dependency(nlohmann_json nlohmann_json::nlohmann_json nlohmann/json.hpp nlohmann
                        nlohmann-json3-dev)
