# Python and pybind11 for the parts of the build that need them: the target
# vardel::py_tools, and helpers that build the brindle extension modules.
#
# pybind11 is taken from pybind11_DIR or CMAKE_PREFIX_PATH when given, otherwise
# from the pybind11 package of the Python interpreter found (Python_EXECUTABLE
# chooses it; the presets point it at .venv).

set(_vardel_python_components Interpreter Development.Module)
if(VARDEL_BUILD_FUZZERS)
    # The fuzzers of the Python routes embed the interpreter.
    list(APPEND _vardel_python_components Development.Embed)
endif()
find_package(Python 3.12 REQUIRED COMPONENTS ${_vardel_python_components})

# The free-threaded builds (3.13t and later) are not supported: the conversions
# rely on the global interpreter lock, and read dicts and ints straight from
# their storage. Refused here, before anything is compiled.
execute_process(
    COMMAND ${Python_EXECUTABLE} -c
        "import sysconfig; print(int(bool(sysconfig.get_config_var('Py_GIL_DISABLED'))))"
    OUTPUT_VARIABLE _vardel_gil_disabled OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _vardel_gil_status)
if(NOT _vardel_gil_status EQUAL 0)
    message(FATAL_ERROR "Could not ask ${Python_EXECUTABLE} whether it is a free-threaded build")
endif()
if(_vardel_gil_disabled)
    message(FATAL_ERROR "${Python_EXECUTABLE} is a free-threaded CPython build "
        "(${Python_VERSION}, Py_GIL_DISABLED), which brindle does not support: its "
        "conversions rely on the global interpreter lock. Use a regular CPython 3.12 or later.")
endif()

if(NOT pybind11_DIR AND NOT pybind11_ROOT)
    execute_process(
        COMMAND ${Python_EXECUTABLE} -m pybind11 --cmakedir
        OUTPUT_VARIABLE _vardel_pybind11_dir OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE _vardel_pybind11_status ERROR_QUIET)
    if(_vardel_pybind11_status EQUAL 0)
        set(pybind11_ROOT ${_vardel_pybind11_dir})
    endif()
endif()
set(PYBIND11_FINDPYTHON ON)
find_package(pybind11 3 CONFIG REQUIRED)

add_library(vardel_py_tools INTERFACE)
add_library(vardel::py_tools ALIAS vardel_py_tools)
target_link_libraries(vardel_py_tools INTERFACE vardel::vardel pybind11::pybind11)
target_sources(vardel_py_tools INTERFACE
    FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES ${_vardel_py_tools_headers})

# On x86-64, no branch of the modules crosses or ends at a 32-byte boundary.
# Skylake-family cores (and the many servers built on them) run such branches
# from a slower path since the microcode fix for their jump erratum, so a hot
# loop ran several percent faster or slower (9 % measured, packing the canada
# corpus) with nothing but where the code happened to land. Other cores lose
# only a few bytes of padding.
set(BRINDLE_ALIGN_BRANCHES "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    include(CheckCXXCompilerFlag)
    check_cxx_compiler_flag(-mbranches-within-32B-boundaries BRINDLE_HAS_BRANCH_ALIGNMENT)
    check_cxx_compiler_flag(-Wa,-mbranches-within-32B-boundaries BRINDLE_HAS_ASSEMBLER_BRANCH_ALIGNMENT)
    if(BRINDLE_HAS_BRANCH_ALIGNMENT)
        set(BRINDLE_ALIGN_BRANCHES -mbranches-within-32B-boundaries)
    elseif(BRINDLE_HAS_ASSEMBLER_BRANCH_ALIGNMENT)
        set(BRINDLE_ALIGN_BRANCHES -Wa,-mbranches-within-32B-boundaries)
    endif()
    check_cxx_compiler_flag(-mtls-dialect=gnu2 BRINDLE_HAS_TLS_DESCRIPTORS)
endif()

# brindle_add_module(NAME SOURCE... PACKAGE DIR)
#
# A pybind11 extension module of the brindle package, at DIR (a path such as
# brindle/message_pack/_cpp) in the wheel under scikit-build-core, and otherwise
# in the importable tree VARDEL_PYTHON_DIR of this build.
function(brindle_add_module name)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "PACKAGE" "")
    pybind11_add_module(${name} ${ARG_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE vardel::py_tools vardel_warnings)
    # The modules do not support sub-interpreters, so pybind11 keeps its state
    # in plain globals rather than behind a per-interpreter lookup.
    target_compile_definitions(${name} PRIVATE PYBIND11_HAS_SUBINTERPRETER_SUPPORT=0)
    # pybind11 reaches a thread-local variable on every call that converts
    # arguments (loader_life_support's current frame); TLS descriptors make
    # that cheaper than __tls_get_addr in a library loaded at run time.
    if(BRINDLE_HAS_TLS_DESCRIPTORS)
        target_compile_options(${name} PRIVATE -mtls-dialect=gnu2)
    endif()
    if(BRINDLE_ALIGN_BRANCHES)
        # Given at the link too: with LTO, the code is generated there.
        target_compile_options(${name} PRIVATE ${BRINDLE_ALIGN_BRANCHES})
        target_link_options(${name} PRIVATE ${BRINDLE_ALIGN_BRANCHES})
    endif()
    if(SKBUILD)
        install(TARGETS ${name} DESTINATION ${ARG_PACKAGE})
    else()
        set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VARDEL_PYTHON_DIR}/${ARG_PACKAGE})
    endif()
endfunction()

# brindle_stage_python_sources(DIR)
#
# Copies the Python files below DIR (the package sources) into VARDEL_PYTHON_DIR
# on every build that changed them, so that the modules built here import with
# the package around them: PYTHONPATH=<build>/python.
function(brindle_stage_python_sources dir)
    file(GLOB_RECURSE _files CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/${dir}
        ${PROJECT_SOURCE_DIR}/${dir}/*.py ${PROJECT_SOURCE_DIR}/${dir}/*.pyi
        ${PROJECT_SOURCE_DIR}/${dir}/py.typed)
    set(_outputs)
    foreach(_file IN LISTS _files)
        set(_output ${VARDEL_PYTHON_DIR}/${_file})
        add_custom_command(OUTPUT ${_output}
            COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${dir}/${_file} ${_output}
            DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/${_file}
            COMMENT "Staging ${_file}" VERBATIM)
        list(APPEND _outputs ${_output})
    endforeach()
    add_custom_target(brindle_python_sources ALL DEPENDS ${_outputs})
endfunction()
