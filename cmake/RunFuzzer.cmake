# One fuzzing campaign, run by ctest (tests/fuzz/CMakeLists.txt):
#
#   cmake -D FUZZER=<binary> -D SEEDS=<dir> -D WORK=<dir> -D SECONDS=<n>
#         -D ARGS=<libFuzzer options, separated by |> -P RunFuzzer.cmake
#
# WORK is emptied first, so a campaign never depends on an earlier one: the
# fuzzer reads the seeds, writes what it finds to WORK/corpus and a failing input
# to WORK/artifacts/, and its output to WORK/fuzz.log. The environment variable
# VARDEL_FUZZ_SECONDS, when set, overrides SECONDS.
cmake_minimum_required(VERSION 3.25)

if(DEFINED ENV{VARDEL_FUZZ_SECONDS})
    set(SECONDS $ENV{VARDEL_FUZZ_SECONDS})
endif()
get_filename_component(_name ${FUZZER} NAME)
string(REPLACE "|" ";" ARGS "${ARGS}")

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
message("${_name}: fuzzing for ${SECONDS} s from ${SEEDS} (log: ${WORK}/fuzz.log)")
execute_process(
    COMMAND ${FUZZER} -max_total_time=${SECONDS} -print_final_stats=1
        -artifact_prefix=${WORK}/artifacts/ ${ARGS} ${WORK}/corpus ${SEEDS}
    OUTPUT_FILE ${WORK}/fuzz.log ERROR_FILE ${WORK}/fuzz.log
    RESULT_VARIABLE _status)

file(STRINGS ${WORK}/fuzz.log _lines)
if(NOT _status EQUAL 0)
    list(LENGTH _lines _count)
    math(EXPR _from "${_count} - 150")
    if(_from LESS 0)
        set(_from 0)
    endif()
    list(SUBLIST _lines ${_from} -1 _tail)
    list(JOIN _tail "\n" _tail)
    file(GLOB _artifacts ${WORK}/artifacts/*)
    message(FATAL_ERROR "${_tail}\n${_name} failed (status ${_status}); input: ${_artifacts}\n"
        "replay: ${FUZZER} ${_artifacts}")
endif()
list(FILTER _lines INCLUDE REGEX "^#[0-9]+[ \t]+(INITED|DONE)|^Done |^stat::(number_of_executed_units|new_units_added|peak_rss_mb)")
list(JOIN _lines "\n" _summary)
message("${_summary}")
