# A Windows tool as a mingw build leaves it when nothing is linked
# statically: mytool.dll (run_code) imports libcalc.dll (no run_code), which
# imports libfoo.dll, which is not shipped; libstdc++-6.dll is shipped, the
# libraries it needs are not. morvel-pack --strict must name each missing one
# with its chain and write nothing; without --strict it packs with warnings.
#
#   cmake -DCXX=<mingw g++> -DPACK=<morvel-pack> -DWORK=<dir> -P mingw_runtime.cmake

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/build" "${WORK}/app")
file(WRITE "${WORK}/build/foo.cpp" "extern \"C\" __declspec(dllexport) int foo_value() { return 7; }\n")
file(WRITE "${WORK}/build/calc.cpp" "extern \"C\" int foo_value();\n"
    "extern \"C\" __declspec(dllexport) int calc_add(int a) { return a + foo_value(); }\n")
file(WRITE "${WORK}/build/tool.cpp" "#include <string>\nextern \"C\" int calc_add(int);\n"
    "extern \"C\" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t*) {\n"
    "    return static_cast<int>(std::to_string(calc_add(1)).size());\n}\n")

function(run)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK}/build" RESULT_VARIABLE status ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGN}\n${err}")
    endif()
endfunction()
run("${CXX}" -shared -o libfoo.dll foo.cpp)
run("${CXX}" -shared -o "${WORK}/app/libcalc.dll" calc.cpp libfoo.dll)
run("${CXX}" -shared -o "${WORK}/app/mytool.dll" tool.cpp "${WORK}/app/libcalc.dll")
execute_process(COMMAND "${CXX}" -print-file-name=libstdc++-6.dll OUTPUT_VARIABLE runtime
    OUTPUT_STRIP_TRAILING_WHITESPACE)
file(COPY "${runtime}" DESTINATION "${WORK}/app")

set(failures "")
execute_process(COMMAND "${PACK}" pack -q --strict --level 1 -m mytool.dll -o "${WORK}/strict.zpk" "${WORK}/app"
    RESULT_VARIABLE status ERROR_VARIABLE err)
foreach(expected
        "morvel-pack: error: 'libfoo.dll', needed by 'libcalc.dll', needed by 'mytool.dll', is neither in the application directory nor a known Windows system library\n"
        "morvel-pack: error: 'libwinpthread-1.dll', needed by 'libstdc++-6.dll', needed by 'mytool.dll', is neither in the application directory nor a known Windows system library; it is part of the MinGW-w64 runtime"
        "and --strict makes every warning an error\n")
    string(FIND "${err}" "${expected}" at)
    if(at EQUAL -1)
        string(APPEND failures "\n  --strict does not say: ${expected}")
    endif()
endforeach()
if(NOT status EQUAL 1 OR EXISTS "${WORK}/strict.zpk")
    string(APPEND failures "\n  --strict: status ${status}, and the blob is there or not")
endif()

execute_process(COMMAND "${PACK}" pack -q --level 1 -m mytool.dll -o "${WORK}/warned.zpk" "${WORK}/app"
    RESULT_VARIABLE status ERROR_VARIABLE warned)
if(NOT status EQUAL 0 OR NOT EXISTS "${WORK}/warned.zpk" OR NOT warned MATCHES "warning: 'libfoo.dll', needed by")
    string(APPEND failures "\n  without --strict: status ${status}: ${warned}")
endif()
if(failures)
    message(FATAL_ERROR "mingw runtime chain:${failures}\nmorvel-pack said:\n${err}")
endif()
