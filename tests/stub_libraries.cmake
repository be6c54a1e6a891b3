# Fails when the Linux stub STUB needs the C++ runtime (libstdc++, libgcc_s
# or libm) at start: each costs both processes of every start its loading.
execute_process(COMMAND "${READELF}" -d "${STUB}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${STUB}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[(libstdc\\+\\+|libgcc_s|libm)\\.so[^]]*\\]" found "${dynamic}")
if(found)
    message(FATAL_ERROR "the stub ${STUB} needs the C++ runtime at start: ${found}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
message(STATUS "${needed}")
