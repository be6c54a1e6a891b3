# zstd and GoogleTest for both targets, as targets morvel::zstd and GTest::*.
#
# Natively zstd is Debian's libzstd-dev. For mingw it is the static library that
# scripts/bootstrap compiles from Debian's own source package into the build tree.

# Warnings are errors for the project's own code only, and only when this is
# the top-level project: a consumer's compiler may warn where ours does not.
set(MORVEL_WARNINGS -Wall -Wextra)
if(MORVEL_TOP_LEVEL)
    list(APPEND MORVEL_WARNINGS -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # A false positive of GCC 12, silenced by a pragma (see the header): a
    # GCC-only flag would stop clang-tidy, which reads these compile commands.
    list(APPEND MORVEL_WARNINGS "SHELL:-include \"${PROJECT_SOURCE_DIR}/cmake/gcc_false_positives.h\"")
endif()

if(NOT TARGET morvel::zstd)
    if(WIN32)
        set(MORVEL_ZSTD_MINGW_DIR "${PROJECT_SOURCE_DIR}/build/deps/zstd-mingw" CACHE PATH
            "Directory holding libzstd.a and include/ for the mingw target")
        if(NOT EXISTS "${MORVEL_ZSTD_MINGW_DIR}/libzstd.a")
            message(FATAL_ERROR "No libzstd for mingw in ${MORVEL_ZSTD_MINGW_DIR}: run scripts/bootstrap first")
        endif()
        add_library(morvel_zstd STATIC IMPORTED GLOBAL)
        set_target_properties(morvel_zstd PROPERTIES
            IMPORTED_LOCATION "${MORVEL_ZSTD_MINGW_DIR}/libzstd.a"
            INTERFACE_INCLUDE_DIRECTORIES "${MORVEL_ZSTD_MINGW_DIR}/include")
    else()
        find_path(MORVEL_ZSTD_INCLUDE zstd.h REQUIRED)
        find_library(MORVEL_ZSTD_LIBRARY zstd REQUIRED)
        add_library(morvel_zstd UNKNOWN IMPORTED GLOBAL)
        set_target_properties(morvel_zstd PROPERTIES
            IMPORTED_LOCATION "${MORVEL_ZSTD_LIBRARY}"
            INTERFACE_INCLUDE_DIRECTORIES "${MORVEL_ZSTD_INCLUDE}")
    endif()
    add_library(morvel::zstd ALIAS morvel_zstd)
endif()

if(MORVEL_BUILD_TESTS AND NOT TARGET GTest::gtest_main)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
    if(NOT TARGET GTest::gtest_main)
        add_library(GTest::gtest ALIAS gtest)
        add_library(GTest::gtest_main ALIAS gtest_main)
        add_library(GTest::gmock ALIAS gmock)
    endif()
endif()
