# The consumer program, linked to Vantrel::Vantrel however the host project found it.
add_executable(consumer ${CMAKE_CURRENT_LIST_DIR}/consumer.c)
target_link_libraries(consumer PRIVATE Vantrel::Vantrel)
# The header promises C89; hold it to that.
set_target_properties(consumer PROPERTIES C_STANDARD 90 C_EXTENSIONS OFF)
target_compile_options(consumer PRIVATE -Wall -Wextra -Werror -pedantic)
if(WIN32)
    # Windows finds a DLL beside the program.
    add_custom_command(TARGET consumer POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_RUNTIME_DLLS:consumer>
                $<TARGET_FILE_DIR:consumer>
        COMMAND_EXPAND_LISTS)
endif()
