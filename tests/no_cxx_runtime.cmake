# Fails when LIBRARY refers to the C++ runtime's operator new/delete, its
# exception helpers or the guards of function-local statics.
execute_process(COMMAND "${NM}" -u "${LIBRARY}" OUTPUT_VARIABLE undefined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "(_Znw|_Zna|_Zdl|_Zda|__cxa_|_ZSt[0-9]+__throw)[A-Za-z0-9_]*" found "${undefined}")
if(found)
    list(REMOVE_DUPLICATES found)
    message(FATAL_ERROR "the launcher core needs the C++ runtime for: ${found}")
endif()
