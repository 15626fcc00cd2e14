# The Python wheel as a user gets it (cmake -P): build it from the build's library, check
# its files and tag, and for the Linux wheel install it into a fresh virtual environment
# without network and run the binding's tests against the installed package.
#   -DSOURCE_DIR -DWORK_DIR -DLIBRARY -DVERSION -DPLATFORM -DPYTHON [-DTOOL: install and test]
#   [-DNATIVE: the compiled half the wheel carries and the installed package uses]
include(${CMAKE_CURRENT_LIST_DIR}/run_helpers.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(COMMAND ${SOURCE_DIR}/bindings/python/build-wheel.sh ${LIBRARY} ${VERSION} ${WORK_DIR}/dist
            ${NATIVE}
    OUTPUT wheel)
string(STRIP "${wheel}" wheel)
run(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/check_wheel.py ${wheel} ${LIBRARY} ${VERSION}
            ${PLATFORM} ${NATIVE}
    OUTPUT checked)
message(STATUS "${checked}")
if(NOT TOOL)
    return()  # a wheel for another platform: its contents are all that can be checked here
endif()

set(venv ${WORK_DIR}/venv)
run(COMMAND ${PYTHON} -m venv ${venv})
run(COMMAND ${venv}/bin/python -m pip install --no-index --no-cache-dir
            --disable-pip-version-check ${wheel})

# Nothing of the source tree or the build may be found: no PYTHONPATH, no VANTREL_LIBRARY,
# the tests copied out and run from a folder of their own.
file(COPY ${SOURCE_DIR}/bindings/python/tests/ DESTINATION ${WORK_DIR}/tests
     PATTERN __pycache__ EXCLUDE)
set(clean_env ${CMAKE_COMMAND} -E env --unset=PYTHONPATH --unset=VANTREL_LIBRARY --unset=VANTREL_NATIVE
              PYTHONDONTWRITEBYTECODE=1 VANTREL_TOOL=${TOOL})
run(COMMAND ${clean_env} ${venv}/bin/python -c
            "import vantrel; vantrel.cache_hits(); print(vantrel.__file__, vantrel.library_path, vantrel.native_path)"
    WORKING_DIRECTORY ${WORK_DIR}
    OUTPUT loaded)
string(STRIP "${loaded}" loaded)
file(GLOB site ${venv}/lib/python3*/site-packages)
set(own "${site}/vantrel/__init__.py ${site}/vantrel/libvantrel.so.1")
if(NATIVE)
    string(APPEND own " ${site}/vantrel/_native.abi3.so")
else()
    string(APPEND own " None")
endif()
if(NOT loaded STREQUAL own)
    message(FATAL_ERROR "imported and loaded ${loaded}, not the installed package's ${own}")
endif()
execute_process(
    COMMAND ${clean_env} ${venv}/bin/python -m unittest discover -v -s ${WORK_DIR}/tests
    WORKING_DIRECTORY ${WORK_DIR}
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the binding's tests failed against the installed wheel")
endif()
