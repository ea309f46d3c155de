# The installed package, tested as a user sees it: ctest installs this build into
# a fresh prefix, then configures, builds and runs examples/cpp against it with
# find_package(vardel). Tests labelled "package"; all of it below
# <build>/package-test.
set(_package_test ${PROJECT_BINARY_DIR}/package-test)

add_test(NAME package.install
    COMMAND ${CMAKE_COMMAND} -D ROOT=${_package_test} -D BUILD=${PROJECT_BINARY_DIR}
        -P ${PROJECT_SOURCE_DIR}/cmake/InstallFresh.cmake)
set_tests_properties(package.install PROPERTIES FIXTURES_SETUP vardel_installed LABELS package)

add_test(NAME package.example
    COMMAND ${CMAKE_CTEST_COMMAND}
        --build-and-test ${PROJECT_SOURCE_DIR}/examples/cpp ${_package_test}/example
        --build-generator ${CMAKE_GENERATOR}
        --build-options -DCMAKE_PREFIX_PATH=${_package_test}/prefix
            -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DCMAKE_BUILD_TYPE=Release
        --test-command vardel_example)
set_tests_properties(package.example PROPERTIES FIXTURES_REQUIRED vardel_installed LABELS package)

# With Python in this build, the py_tools component too: configuring a project
# that asks for it must find pybind11 through the installed package.
if(TARGET vardel_py_tools)
    add_test(NAME package.py_tools
        COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR}/tests/package -B ${_package_test}/py_tools
            -G ${CMAKE_GENERATOR} -DCMAKE_PREFIX_PATH=${_package_test}/prefix
            -Dpybind11_DIR=${pybind11_DIR} -DPython_EXECUTABLE=${Python_EXECUTABLE})
    set_tests_properties(package.py_tools PROPERTIES FIXTURES_REQUIRED vardel_installed LABELS package)
endif()
