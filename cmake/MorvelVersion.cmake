# morvel_check_version(<version> <out-var>): the rule for a version that
# Windows version resources can hold, shared by the resource and onefile functions.
include_guard(GLOBAL)

# Checks that <version> is four dot-separated decimal numbers, each 0..65535
# (each lands in a 16-bit half of VS_FIXEDFILEINFO), and sets <out-var> to the
# comma-separated form the rc language wants. Leading zeros are dropped so rc
# cannot read a part as octal.
function(morvel_check_version version out_var)
    set(rule "it must be four dot-separated decimal numbers, each 0 to 65535, such as 1.1.33.0")
    if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
        message(FATAL_ERROR "Invalid version \"${version}\": ${rule}.")
    endif()
    set(parts "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}" "${CMAKE_MATCH_4}")
    set(numbers "")
    foreach(part IN LISTS parts)
        string(REGEX MATCH "[1-9][0-9]*$" part "${part}")
        if(part STREQUAL "")
            set(part 0)
        endif()
        # Length first: math() would overflow on a long run of digits.
        string(LENGTH "${part}" digits)
        if(digits GREATER 5 OR part GREATER 65535)
            message(FATAL_ERROR "Invalid version \"${version}\": part ${part} is above 65535; ${rule}.")
        endif()
        list(APPEND numbers "${part}")
    endforeach()
    list(JOIN numbers "," commas)
    set(${out_var} "${commas}" PARENT_SCOPE)
endfunction()
