# cmake -D ROOT=<dir> -D BUILD=<build dir> -P InstallFresh.cmake
#
# Empties ROOT and installs BUILD into ROOT/prefix, so that the projects the
# package test then builds below ROOT see only what this install put there.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${ROOT})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${ROOT}/prefix
    COMMAND_ERROR_IS_FATAL ANY)
