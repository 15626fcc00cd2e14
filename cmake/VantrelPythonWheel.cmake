# The Python package's compiled half (vantrel._native, native Linux builds), and the wheel
# with this build's library inside (target python_wheel, make python-wheel): libvantrel.so.1
# and the compiled half, or Vantrel.dll, built offline with the system's
# interpreter and its build, setuptools and wheel modules (Debian's python3-build,
# python3-setuptools, python3-wheel; venv too for its test).

# The system's interpreter before any on PATH: a virtual environment's lacks those modules.
find_program(VANTREL_PYTHON3 python3 HINTS /usr/bin)
set(VANTREL_PYTHON_CAN_BUILD_WHEELS OFF)
if(VANTREL_PYTHON3)
    execute_process(COMMAND ${VANTREL_PYTHON3} -c "import build, setuptools, venv, wheel"
                    RESULT_VARIABLE missing_modules OUTPUT_QUIET ERROR_QUIET)
    if(missing_modules EQUAL 0)
        set(VANTREL_PYTHON_CAN_BUILD_WHEELS ON)
    endif()
endif()

# Under AddressSanitizer the tests load its runtime into the interpreter first
# (Bindings.PythonAsan); ThreadSanitizer's cannot be loaded so.
set(VANTREL_PYTHON_NATIVE "")
if(VANTREL_BUILD_PYTHON_NATIVE AND VANTREL_PYTHON3 AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING
   AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    add_subdirectory(${PROJECT_SOURCE_DIR}/bindings/python/native)
endif()

if(WIN32)
    set(VANTREL_WHEEL_LIBRARY $<TARGET_FILE:vantrel>)
else()
    set(VANTREL_WHEEL_LIBRARY $<TARGET_SONAME_FILE:vantrel>)
endif()
if(VANTREL_PYTHON_CAN_BUILD_WHEELS)
    add_custom_target(python_wheel
        COMMAND ${PROJECT_SOURCE_DIR}/bindings/python/build-wheel.sh ${VANTREL_WHEEL_LIBRARY}
                ${PROJECT_VERSION} ${PROJECT_BINARY_DIR}/python-wheel ${VANTREL_PYTHON_NATIVE}
        DEPENDS vantrel $<$<BOOL:${VANTREL_PYTHON_NATIVE}>:vantrel_python_native>
        COMMENT "Building the Python wheel in ${PROJECT_BINARY_DIR}/python-wheel"
        VERBATIM)
else()
    add_custom_target(python_wheel
        COMMAND ${CMAKE_COMMAND} -E echo
                "python_wheel needs python3 with its build, setuptools, venv and wheel modules"
        COMMAND ${CMAKE_COMMAND} -E false
        VERBATIM)
endif()
