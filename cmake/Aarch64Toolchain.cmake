# Toolchain file of the aarch64 build (the aarch64 preset): Debian's cross
# compiler (g++-aarch64-linux-gnu), linking statically so that the user-mode
# emulator (qemu-aarch64, from qemu-user) runs the programs without an aarch64
# system root; ctest runs them through it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
if(NOT CMAKE_CXX_COMPILER)
    find_program(VARDEL_AARCH64_CXX NAMES aarch64-linux-gnu-g++)
    if(NOT VARDEL_AARCH64_CXX)
        message(FATAL_ERROR "No aarch64-linux-gnu-g++ on the PATH: this build needs the cross compiler "
            "(Debian: apt-get install g++-aarch64-linux-gnu) or -DCMAKE_CXX_COMPILER=<an aarch64 g++>.")
    endif()
    set(CMAKE_CXX_COMPILER ${VARDEL_AARCH64_CXX} CACHE FILEPATH "The C++ compiler")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
find_program(VARDEL_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(NOT VARDEL_QEMU_AARCH64)
    message(FATAL_ERROR "No qemu-aarch64 on the PATH: the aarch64 build runs its tests under it "
        "(Debian: apt-get install qemu-user).")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${VARDEL_QEMU_AARCH64})
# Programs (the build tools) are the build machine's; nothing else is looked
# for outside the cross compiler's own directories.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
