# Toolchain file of the sanitized build (the asan preset): clang, whose
# libFuzzer and sanitizer runtimes that build needs. A compiler given with
# -DCMAKE_CXX_COMPILER is kept; otherwise this takes `clang++` (the
# distribution's default clang), else the newest versioned `clang++-N` on the PATH.
if(NOT CMAKE_CXX_COMPILER)
    set(_vardel_clang_names clang++)
    string(REPLACE ":" ";" _vardel_path "$ENV{PATH}")
    set(_vardel_versions)
    foreach(_dir IN LISTS _vardel_path)
        file(GLOB _found "${_dir}/clang++-[0-9]*")
        foreach(_program IN LISTS _found)
            get_filename_component(_name ${_program} NAME)
            if(_name MATCHES "^clang\\+\\+-([0-9]+)$")
                list(APPEND _vardel_versions ${CMAKE_MATCH_1})
            endif()
        endforeach()
    endforeach()
    list(REMOVE_DUPLICATES _vardel_versions)
    list(SORT _vardel_versions COMPARE NATURAL ORDER DESCENDING)
    foreach(_version IN LISTS _vardel_versions)
        list(APPEND _vardel_clang_names clang++-${_version})
    endforeach()
    find_program(VARDEL_CLANGXX NAMES ${_vardel_clang_names})
    if(NOT VARDEL_CLANGXX)
        message(FATAL_ERROR "No clang found (clang++ or clang++-N on the PATH): this build needs "
            "clang for libFuzzer and its sanitizers. Install it (Debian: apt-get install clang "
            "libclang-rt-dev) or pass -DCMAKE_CXX_COMPILER=<a clang++>.")
    endif()
    # Cached, as a compiler given on the command line is: the build keeps it.
    set(CMAKE_CXX_COMPILER ${VARDEL_CLANGXX} CACHE FILEPATH "The C++ compiler")
endif()
