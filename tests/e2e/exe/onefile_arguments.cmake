# morvel_add_onefile()'s configure-time checks against a table of arguments.
# Each case runs in a cmake process of its own, since a refusal ends it with
# FATAL_ERROR as it ends a configure run; an accepted case gets as far as
# making the build's commands, which script mode cannot ("not scriptable").
#
#   cmake -DMODULE=<MorvelOnefile.cmake> -P onefile_arguments.cmake

# arguments (separated by |) => what the refusal says, or ACCEPT
set(cases
    "LEVEL|22=>ACCEPT"
    "LEVEL|0=>LEVEL \"0\" is no zstd level"
    "LEVEL|23=>LEVEL \"23\" is no zstd level"
    "LEVEL|fast=>LEVEL \"fast\" is no zstd level"
    "FRAME_SIZE|32M=>ACCEPT"
    "FRAME_SIZE|auto=>ACCEPT"
    "FRAME_SIZE|32 M=>FRAME_SIZE \"32 M\" is no size"
    "FRAME_SIZE|32MB=>FRAME_SIZE \"32MB\" is no size"
    "TEMPLATE|{cache_dir}\\App\\.run{Pid}=>ACCEPT"
    "TEMPLATE|{TEMP}\\{NOPE}=>names {NOPE}, which is no template variable"
    "TEMPLATE|{TEMP}\\x{PID=>has a brace that opens or closes no variable name"
    "TEMPLATE|{TEMP}\\x}{PID}=>has a brace that opens or closes no variable name"
    "ICON|/no/such/icon.ico=>ICON \"/no/such/icon.ico\" does not exist"
    "INTERNAL_NAME|app|ORIGINAL_FILENAME|App.exe|STRICT=>ACCEPT")

if(DEFINED CASE_INDEX)
    list(GET cases ${CASE_INDEX} case)
    string(FIND "${case}" "=>" at)
    string(SUBSTRING "${case}" 0 ${at} arguments)
    string(REPLACE "|" ";" arguments "${arguments}")
    include("${MODULE}")
    morvel_add_onefile(t APP_DIR app MODULE app.dll ${arguments})
    return()
endif()

list(LENGTH cases count)
math(EXPR last "${count} - 1")
set(failures "")
foreach(index RANGE ${last})
    list(GET cases ${index} case)
    string(FIND "${case}" "=>" at)
    math(EXPR from "${at} + 2")
    string(SUBSTRING "${case}" ${from} -1 expected)
    execute_process(COMMAND "${CMAKE_COMMAND}" -Wno-dev "-DMODULE=${MODULE}" -DCASE_INDEX=${index}
                            -P "${CMAKE_CURRENT_LIST_FILE}"
        OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
    # The messages wrap at word boundaries: compare with the spaces folded.
    string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
    if(expected STREQUAL "ACCEPT")
        if(NOT said MATCHES "not scriptable")
            string(APPEND failures "\n  ${case}: refused: ${said}")
        endif()
    else()
        string(FIND "${said}" "${expected}" found)
        if(status EQUAL 0 OR found EQUAL -1)
            string(APPEND failures "\n  ${case}: ${said}")
        endif()
    endif()
endforeach()
if(failures)
    message(FATAL_ERROR "morvel_add_onefile() arguments:${failures}")
endif()
