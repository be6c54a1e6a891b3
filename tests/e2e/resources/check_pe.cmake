# Checks a PE exe from the outside, with objdump: 64-bit, the expected
# subsystem, and no imports beyond an allowed set of system DLLs (a stray
# libstdc++-6.dll or libwinpthread-1.dll import means the exe will not start on
# a clean machine).
#
#   cmake -DEXE=<path> [-DOBJDUMP=<objdump>] [-DSUBSYSTEM=<text>]
#         [-DALLOWED_DLLS=<glob;glob;...>] -P check_pe.cmake
#
# SUBSYSTEM is objdump's wording, "Windows GUI" by default ("Windows CUI" for a
# console exe). ALLOWED_DLLS are globs matched without regard to case.

if(NOT EXE)
    message(FATAL_ERROR "check_pe: pass -DEXE=<path to the exe>")
endif()
if(NOT OBJDUMP)
    set(OBJDUMP x86_64-w64-mingw32-objdump)
endif()
if(NOT SUBSYSTEM)
    set(SUBSYSTEM "Windows GUI")
endif()
if(NOT DEFINED ALLOWED_DLLS)
    set(ALLOWED_DLLS KERNEL32.dll msvcrt.dll USER32.dll GDI32.dll SHELL32.dll ADVAPI32.dll
            ole32.dll OLEAUT32.dll COMCTL32.dll SHLWAPI.dll VERSION.dll ucrtbase.dll api-ms-win-crt-*.dll)
endif()

execute_process(COMMAND "${OBJDUMP}" -p "${EXE}"
    OUTPUT_VARIABLE dump ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "check_pe: ${OBJDUMP} -p ${EXE} failed (${result}): ${errors}")
endif()

set(failures "")
if(NOT dump MATCHES "\nMagic[ \t]+020b")
    list(APPEND failures "not a PE32+ (64-bit) image")
endif()
if(NOT dump MATCHES "\nSubsystem[ \t]+[0-9a-fA-F]+[ \t]+\\(([^)\n]*)\\)")
    list(APPEND failures "no Subsystem line in the objdump output")
elseif(NOT CMAKE_MATCH_1 STREQUAL SUBSYSTEM)
    list(APPEND failures "subsystem is \"${CMAKE_MATCH_1}\", expected \"${SUBSYSTEM}\"")
endif()

# Globs to anchored, case-blind regexes.
set(allowed_regexes "")
foreach(glob IN LISTS ALLOWED_DLLS)
    string(TOLOWER "${glob}" regex)
    string(REGEX REPLACE "([][.+^$(){}|\\\\])" "\\\\\\1" regex "${regex}")
    string(REPLACE "*" ".*" regex "${regex}")
    string(REPLACE "?" "." regex "${regex}")
    list(APPEND allowed_regexes "^${regex}$")
endforeach()

string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
set(imports "")
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
    string(STRIP "${dll}" dll)
    list(APPEND imports "${dll}")
    string(TOLOWER "${dll}" dll_lower)
    set(ok FALSE)
    foreach(regex IN LISTS allowed_regexes)
        if(dll_lower MATCHES "${regex}")
            set(ok TRUE)
            break()
        endif()
    endforeach()
    if(NOT ok)
        list(APPEND failures "imports ${dll}, which is not in the allowed list")
    endif()
endforeach()
if(NOT imports)
    list(APPEND failures "no imported DLLs found; is this a PE exe?")
endif()

if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "check_pe: ${EXE}:\n  ${text}")
endif()
list(JOIN imports ", " imports_text)
message(STATUS "check_pe: ${EXE}: PE32+, ${SUBSYSTEM}, imports ${imports_text}")
