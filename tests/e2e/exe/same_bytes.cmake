# The Windows-hosted morvel-pack (under Wine) and the native one make the same
# executable, byte for byte, from the same application directory and values,
# each with a different thread count. Same file names, since the version
# resource's names default to the output's.
#
#   cmake -DPACK=<native morvel-pack> -DWINDOWS_PACK=<morvel-pack.exe> -DSTUB=<stub.exe>
#         -DAPP_DIR=<dir> -DMODULE=<rel> -DWORK=<dir> -DWINEPREFIX=<prefix> -P same_bytes.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/native" "${WORK}/hosted")
set(values --level 5 --company "Ωmega Works" --product "Zürich Viewer" --version 2.7.0.19
        --template "{CACHE_DIR}\\Zürich\\.run{PID}" --module "${MODULE}")
set(wine /usr/bin/env "WINEPREFIX=${WINEPREFIX}" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=" LC_ALL=C.UTF-8
        /usr/bin/wine)

execute_process(COMMAND "${PACK}" exe --quiet --threads 3 ${values} --stub "${STUB}"
                                                --output "${WORK}/native/App.exe" "${APP_DIR}"
    RESULT_VARIABLE native_status OUTPUT_VARIABLE native_out ERROR_VARIABLE native_out)
execute_process(COMMAND ${wine} "${WINDOWS_PACK}" exe --quiet --threads 1 ${values} --stub "Z:${STUB}"
                                                --output "Z:${WORK}/hosted/App.exe" "Z:${APP_DIR}"
    RESULT_VARIABLE hosted_status OUTPUT_VARIABLE hosted_out ERROR_VARIABLE hosted_out)
if(NOT native_status EQUAL 0 OR NOT hosted_status EQUAL 0)
    message(FATAL_ERROR "packing failed: native ${native_status}: ${native_out}\nWindows-hosted ${hosted_status}: ${hosted_out}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/native/App.exe" "${WORK}/hosted/App.exe"
    RESULT_VARIABLE differ)
if(differ)
    file(SIZE "${WORK}/native/App.exe" native_size)
    file(SIZE "${WORK}/hosted/App.exe" hosted_size)
    message(FATAL_ERROR "the two packers wrote different executables (${native_size} and ${hosted_size} bytes)")
endif()

# The Windows-hosted list reads the executable back.
execute_process(COMMAND ${wine} "${WINDOWS_PACK}" list "Z:${WORK}/hosted/App.exe"
    RESULT_VARIABLE list_status OUTPUT_VARIABLE list_out ERROR_VARIABLE list_err)
if(NOT list_status EQUAL 0 OR NOT list_out MATCHES "windows launcher: company \"Ωmega Works\"")
    message(FATAL_ERROR "list of the Windows-hosted exe failed (${list_status}):\n${list_out}${list_err}")
endif()
file(SIZE "${WORK}/native/App.exe" size)
message(STATUS "same_bytes: both packers wrote the same ${size}-byte executable")
