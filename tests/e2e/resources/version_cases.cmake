# morvel_check_version() against a table of versions. Each case runs in its
# own cmake process, since a rejected version ends the process with
# FATAL_ERROR just as it ends a configure run.
#
#   cmake -DMODULE=<MorvelResources.cmake> -P version_cases.cmake

# version => comma form, or REJECT
set(cases
    "1.1.33.0=>1,1,33,0"
    "0.0.0.0=>0,0,0,0"
    "65535.65535.65535.65535=>65535,65535,65535,65535"
    "010.0.08.00100=>10,0,8,100"
    "00000000065535.0.0.0=>65535,0,0,0"
    "65536.0.0.0=>REJECT"
    "1.2.3.99999=>REJECT"
    "99999999999999999999999.0.0.0=>REJECT"
    "1.2.3=>REJECT"
    "1.2.3.4.5=>REJECT"
    "1..3.4=>REJECT"
    "1.2.3.4.=>REJECT"
    "v1.2.3.4=>REJECT"
    " 1.2.3.4=>REJECT"
    "1.2.3.4 =>REJECT"
    "1.2.3.-4=>REJECT"
    "1.2.3.0x10=>REJECT"
    "1,2,3,4=>REJECT"
    "=>REJECT")

# One case, picked by index so that the version reaches the function exactly
# (cmake -D would strip surrounding spaces).
if(DEFINED CASE_INDEX)
    list(GET cases ${CASE_INDEX} case)
    string(FIND "${case}" "=>" at)
    string(SUBSTRING "${case}" 0 ${at} version)
    include("${MODULE}")
    morvel_check_version("${version}" commas)
    message("commas=[${commas}]")
    return()
endif()

set(failures 0)
set(index 0)
foreach(case IN LISTS cases)
    string(FIND "${case}" "=>" at)
    string(SUBSTRING "${case}" 0 ${at} version)
    math(EXPR rest "${at} + 2")
    string(SUBSTRING "${case}" ${rest} -1 wanted)
    execute_process(COMMAND "${CMAKE_COMMAND}" -DMODULE=${MODULE} -DCASE_INDEX=${index}
        -P "${CMAKE_CURRENT_LIST_FILE}"
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    math(EXPR index "${index} + 1")
    # CMake wraps long messages; compare with the line breaks folded away.
    string(REGEX REPLACE "[ \n]+" " " err "${err}")
    if(wanted STREQUAL "REJECT")
        # The message must name the bad value and the rule, or a user cannot act on it.
        string(FIND "${err}" "Invalid version \"${version}\"" named)
        string(FIND "${err}" "0 to 65535" explained)
        if(result EQUAL 0 OR named EQUAL -1 OR explained EQUAL -1)
            message("FAIL: \"${version}\" should be rejected with a clear message; got (${result}): ${err}")
            math(EXPR failures "${failures} + 1")
        endif()
    elseif(NOT result EQUAL 0 OR NOT err MATCHES "commas=\\[${wanted}\\]")
        message("FAIL: \"${version}\" should give ${wanted}; got (${result}): ${err}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()
list(LENGTH cases total)
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} of ${total} version cases failed")
endif()
message(STATUS "all ${total} version cases passed")
