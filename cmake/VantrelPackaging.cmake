# What a host builds against: install rules, the CMake config package, the pkg-config
# file (Linux), the MSVC import library (Windows) and the CPack archive (on Windows the
# SDK zip, `make package`).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VANTREL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vantrel)
if(WIN32)
    # The SDK is a folder of its own: README and licence at its top.
    set(VANTREL_INSTALL_DOCDIR .)
    set(VANTREL_INSTALL_BINDINGSDIR bindings)
else()
    set(VANTREL_INSTALL_DOCDIR ${CMAKE_INSTALL_DOCDIR})
    set(VANTREL_INSTALL_BINDINGSDIR ${CMAKE_INSTALL_DATADIR}/vantrel/bindings)
endif()

set_target_properties(vantrel PROPERTIES EXPORT_NAME Vantrel)
target_include_directories(vantrel INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS vantrel EXPORT VantrelTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/vantrel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT VantrelTargets NAMESPACE Vantrel:: DESTINATION ${VANTREL_INSTALL_CMAKEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VantrelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/generated/VantrelConfig.cmake
    INSTALL_DESTINATION ${VANTREL_INSTALL_CMAKEDIR}
    PATH_VARS CMAKE_INSTALL_LIBDIR)
# Same major version, and the same pointer size: a 32-bit host cannot use this library.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/generated/VantrelConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/generated/VantrelConfig.cmake
              ${PROJECT_BINARY_DIR}/generated/VantrelConfigVersion.cmake
        DESTINATION ${VANTREL_INSTALL_CMAKEDIR})

if(WIN32)
    # An import library in the format MSVC's linker reads, made from the module-definition
    # file that also fixes the DLL's export table.
    find_program(VANTREL_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
    set(VANTREL_MSVC_IMPLIB ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/Vantrel.lib)
    add_custom_command(OUTPUT ${VANTREL_MSVC_IMPLIB}
        COMMAND ${VANTREL_LLVM_DLLTOOL} -m i386:x86-64
                -d ${PROJECT_SOURCE_DIR}/src/interface/vantrel.def -l ${VANTREL_MSVC_IMPLIB}
        DEPENDS ${PROJECT_SOURCE_DIR}/src/interface/vantrel.def
        COMMENT "Making the MSVC import library Vantrel.lib"
        VERBATIM)
    add_custom_target(vantrel_msvc_implib ALL DEPENDS ${VANTREL_MSVC_IMPLIB})
    install(FILES ${VANTREL_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/src/interface/vantrel.def
            DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME Vantrel.def)
else()
    # Paths relative to the .pc file's own folder, so an installed tree can be moved.
    set(VANTREL_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
    if(IS_ABSOLUTE ${VANTREL_INSTALL_PKGCONFIGDIR})
        set(VANTREL_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX})
    else()
        file(RELATIVE_PATH VANTREL_PC_TO_PREFIX /root/${VANTREL_INSTALL_PKGCONFIGDIR} /root)
        string(REGEX REPLACE "/$" "" VANTREL_PC_TO_PREFIX ${VANTREL_PC_TO_PREFIX})
    endif()
    foreach(dir LIBDIR INCLUDEDIR)
        if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
            set(VANTREL_PC_${dir} ${CMAKE_INSTALL_${dir}})
        else()
            set(VANTREL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
        endif()
    endforeach()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/vantrel.pc.in ${PROJECT_BINARY_DIR}/generated/vantrel.pc
                   @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/generated/vantrel.pc
            DESTINATION ${VANTREL_INSTALL_PKGCONFIGDIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${VANTREL_INSTALL_DOCDIR})
# Beside the README, which links into docs/ and names examples/host.c.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${VANTREL_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/host.c DESTINATION ${VANTREL_INSTALL_DOCDIR}/examples)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/vantrel
        DESTINATION ${VANTREL_INSTALL_BINDINGSDIR}/python
        PATTERN __pycache__ EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/bindings/dotnet/Vantrel.cs
              ${PROJECT_SOURCE_DIR}/bindings/dotnet/Example.cs
        DESTINATION ${VANTREL_INSTALL_BINDINGSDIR}/dotnet)

# The archive is this project's own; a host that adds it keeps its CPack settings.
if(NOT PROJECT_IS_TOP_LEVEL)
    return()
endif()
set(CPACK_PACKAGE_NAME Vantrel)
set(CPACK_PACKAGE_VENDOR "Vantrel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The build keeps debug information; the archive ships the smaller, stripped binaries.
set(CPACK_STRIP_FILES ON)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME Vantrel-${PROJECT_VERSION}-win64-sdk)
else()
    set(CPACK_GENERATOR TGZ)
    set(CPACK_PACKAGE_FILE_NAME vantrel-${PROJECT_VERSION}-linux-x86_64)
endif()
include(CPack)
