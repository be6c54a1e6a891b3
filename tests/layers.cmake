# Fails when an include in the launcher's sources (SOURCE_DIR) crosses its
# layers upwards. The run sequence (launcher/) sits on top; every other room
# is a stage that never includes it back; common/ includes only itself and
# the platform seam; the platform layers reach the run sequence only from
# their process entry.
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
set(crossings "")
foreach(source IN LISTS sources)
    string(REGEX MATCH "^[^/]+" room "${source}")
    if(room STREQUAL "launcher" OR source MATCHES "^platform/[^/]+/entry\\.cpp$")
        continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" included "${line}")
        if(room STREQUAL "common")
            if(NOT included MATCHES "^(common|platform)/")
                string(APPEND crossings "\n  ${source} includes ${included}")
            endif()
        elseif(included MATCHES "^launcher/")
            string(APPEND crossings "\n  ${source} includes ${included}")
        endif()
    endforeach()
endforeach()
if(crossings)
    message(FATAL_ERROR "includes that cross the launcher's layers upwards:${crossings}")
endif()
