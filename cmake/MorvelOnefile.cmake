# morvel_add_onefile(): one launcher executable with one application inside.
#
#   morvel_add_onefile(<target>
#       APP_DIR <dir> MODULE <relative path of the module in dir>
#     | BLOB <prebuilt payload blob>
#       [DEPENDS <targets or files that make APP_DIR>...]
#       [TEMPLATE <unpack template>]  default "{CACHE_DIR}\Lumen\.run{PID}"
#       [CACHED]                      keep the unpack for later starts; default
#                                     template "{CACHE_DIR}\{COMPANY}\{PRODUCT}\{VERSION}-{PAYLOAD_ID}"
#       [CONSOLE]                     Windows: a console program (command-line tools)
#       [NO_PROGRESS]                 show nothing while a slow first start unpacks
#       [SPLASH <.png or .bmp>]       Windows: a picture shown from the start until
#                                     the application's first window shows
#       [COMPANY <text>]              default "Orsa_Solutions_LLC"
#       [PRODUCT <text>]              default "Orsa_Solutions"
#       [VERSION <a.b.c.d>]           default "1.1.33.0"
#       [LEVEL <zstd level>]          1 to 22, default 19
#       [FRAME_SIZE auto|none|<size>] default auto: frames of 32M where they
#                                     cost at most 7 % more than one frame
#       [STRICT]                      every warning of the packer is an error
#       [ICON <.ico>] [DESCRIPTION <text>] [COPYRIGHT <text>]
#       [INTERNAL_NAME <text>]        default the target's name
#       [ORIGINAL_FILENAME <text>]    default <OUTPUT_NAME>.exe
#       [OUTPUT_NAME <file name without .exe>])
#
# The executable is made the way `morvel-pack exe` makes it, and by it: a copy
# of the launcher stub with the payload and the build values in a section of
# its own and, for Windows, the version resource, manifest and icons made
# from the same values that the template variables {COMPANY}, {PRODUCT} and
# {VERSION} use. No language beyond the calling project's is needed.
#
# <target> is a custom target that builds the executable; its path is the
# target property MORVEL_ONEFILE_EXECUTABLE; with APP_DIR the blob is kept
# beside it in <binary dir>/<target>.onefile/payload.zpk. The file goes to
# CMAKE_RUNTIME_OUTPUT_DIRECTORY, else to the current binary directory, or its
# bin/ when it has no suffix and the target's name (Linux). With APP_DIR the directory is
# packed at build time and again whenever a file in it (the packer lists
# them in a depfile) or one of DEPENDS changes.
#
# The packer and the stub come from this project's own build (added with
# add_subdirectory or FetchContent) or from an installed package
# (find_package(MorvelOnefile)). When cross-compiling the packer must run on
# the build machine: a native one is built alongside, or named with
# -DMORVEL_PACK_EXECUTABLE=.

include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/MorvelVersion.cmake")

# The functions keep the policies in force where they are defined: the
# packer's depfile names absolute paths, which ninja takes only when CMake
# rewrites them (CMP0116), whatever the calling project's minimum version.
cmake_policy(PUSH)
if(POLICY CMP0116)
    cmake_policy(SET CMP0116 NEW)
endif()

# Where this file lives: in a source tree (cmake/ beside tools/pack) or in an
# installed package (lib/cmake/MorvelOnefile, beside the imported targets).
set(_MORVEL_ONEFILE_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE INTERNAL "")

# The packer runs on the build machine. When cross-compiling it cannot be the
# target's own build of it, so a native one is built alongside (or named).
function(_morvel_pack_command out_var depends_var)
    set(MORVEL_PACK_EXECUTABLE "" CACHE FILEPATH "A morvel-pack that runs on the build machine (built when empty)")
    if(MORVEL_PACK_EXECUTABLE)
        set(${out_var} "${MORVEL_PACK_EXECUTABLE}" PARENT_SCOPE)
        set(${depends_var} "${MORVEL_PACK_EXECUTABLE}" PARENT_SCOPE)
        return()
    endif()
    if(TARGET morvel-pack AND NOT CMAKE_CROSSCOMPILING)
        set(${out_var} "$<TARGET_FILE:morvel-pack>" PARENT_SCOPE)
        set(${depends_var} morvel-pack PARENT_SCOPE)
        return()
    endif()
    # An installed package: its morvel-pack for this build machine.
    if(CMAKE_HOST_WIN32)
        set(installed MorvelOnefile::pack_windows)
    else()
        set(installed MorvelOnefile::pack_linux)
    endif()
    if(TARGET ${installed})
        set(${out_var} "$<TARGET_FILE:${installed}>" PARENT_SCOPE)
        set(${depends_var} ${installed} PARENT_SCOPE)
        return()
    endif()
    if(NOT EXISTS "${_MORVEL_ONEFILE_DIR}/../tools/pack/CMakeLists.txt")
        message(FATAL_ERROR "morvel_add_onefile: the installed package holds no morvel-pack for this build "
            "machine (${installed}); install that build into the same prefix, or set MORVEL_PACK_EXECUTABLE")
    endif()
    if(NOT TARGET morvel_pack_host)
        include(ExternalProject)
        set(host_dir "${CMAKE_BINARY_DIR}/morvel-pack-host")
        ExternalProject_Add(morvel_pack_host
            SOURCE_DIR "${_MORVEL_ONEFILE_DIR}/../tools/pack"
            BINARY_DIR "${host_dir}"
            CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DMORVEL_PACK_WERROR=OFF
                       -DCMAKE_C_COMPILER=cc -DCMAKE_CXX_COMPILER=c++
            INSTALL_COMMAND ""
            BUILD_ALWAYS ON
            BUILD_BYPRODUCTS "${host_dir}/morvel-pack")
    endif()
    set(${out_var} "${CMAKE_BINARY_DIR}/morvel-pack-host/morvel-pack" PARENT_SCOPE)
    set(${depends_var} morvel_pack_host PARENT_SCOPE)
endfunction()

# The launcher stub for the target platform.
function(_morvel_stub out_var depends_var)
    if(TARGET morvel-stub)
        set(${out_var} "$<TARGET_FILE:morvel-stub>" PARENT_SCOPE)
        set(${depends_var} morvel-stub PARENT_SCOPE)
        return()
    endif()
    if(WIN32)
        set(installed MorvelOnefile::stub_windows)
    else()
        set(installed MorvelOnefile::stub_linux)
    endif()
    if(NOT TARGET ${installed})
        message(FATAL_ERROR "morvel_add_onefile: no launcher stub for this target (${installed}); the package "
            "holds a stub for each target whose build was installed into it")
    endif()
    set(${out_var} "$<TARGET_FILE:${installed}>" PARENT_SCOPE)
    set(${depends_var} ${installed} PARENT_SCOPE)
endfunction()

function(morvel_add_onefile target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "CACHED;STRICT;CONSOLE;NO_PROGRESS"
        "APP_DIR;MODULE;BLOB;TEMPLATE;COMPANY;PRODUCT;VERSION;LEVEL;FRAME_SIZE;ICON;SPLASH;DESCRIPTION;COPYRIGHT;INTERNAL_NAME;ORIGINAL_FILENAME;OUTPUT_NAME"
        "DEPENDS")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "morvel_add_onefile(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(arg_BLOB AND arg_APP_DIR)
        message(FATAL_ERROR "morvel_add_onefile(${target}): give APP_DIR and MODULE, or BLOB, not both")
    endif()
    if(NOT arg_BLOB AND NOT (arg_APP_DIR AND arg_MODULE))
        message(FATAL_ERROR "morvel_add_onefile(${target}): APP_DIR and MODULE (or BLOB) are required")
    endif()
    if(NOT DEFINED arg_TEMPLATE AND arg_CACHED)
        set(arg_TEMPLATE "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}-{PAYLOAD_ID}")
    elseif(NOT DEFINED arg_TEMPLATE)
        set(arg_TEMPLATE "{CACHE_DIR}\\Lumen\\.run{PID}")
    endif()
    foreach(pair "COMPANY;Orsa_Solutions_LLC" "PRODUCT;Orsa_Solutions" "VERSION;1.1.33.0")
        list(GET pair 0 key)
        list(GET pair 1 default)
        if(NOT DEFINED arg_${key})
            set(arg_${key} "${default}")
            message(STATUS "morvel_add_onefile(${target}): no ${key} given, using the default \"${default}\"")
        endif()
    endforeach()
    if(NOT DEFINED arg_LEVEL)
        set(arg_LEVEL 19)
    endif()
    if(NOT arg_FRAME_SIZE)
        set(arg_FRAME_SIZE auto)
    endif()
    morvel_check_version("${arg_VERSION}" numeric_version)
    # What can be told now is told now, not halfway through a build.
    if(NOT arg_LEVEL MATCHES "^[0-9]+$" OR arg_LEVEL LESS 1 OR arg_LEVEL GREATER 22)
        message(FATAL_ERROR "morvel_add_onefile(${target}): LEVEL \"${arg_LEVEL}\" is no zstd level; it must be a "
            "whole number from 1 to 22")
    endif()
    if(NOT arg_FRAME_SIZE MATCHES "^(auto|none|[0-9]+[KkMmGg]?)$")
        message(FATAL_ERROR "morvel_add_onefile(${target}): FRAME_SIZE \"${arg_FRAME_SIZE}\" is no size; give auto, "
            "none, or a number with K, M or G, such as 32M")
    endif()
    if(DEFINED arg_ICON)
        get_filename_component(icon "${arg_ICON}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        # One in the build tree may be made by the build; any other must be there.
        string(FIND "${icon}" "${CMAKE_BINARY_DIR}/" in_build_tree)
        if(NOT EXISTS "${icon}" AND NOT in_build_tree EQUAL 0)
            message(FATAL_ERROR "morvel_add_onefile(${target}): ICON \"${arg_ICON}\" does not exist (${icon})")
        endif()
    endif()
    # The template's names and braces; the packer checks the rest (where it
    # leads, the values it uses) with the launcher's own rules at build time.
    string(REGEX MATCHALL "{[^{}]*}" names "${arg_TEMPLATE}")
    foreach(name IN LISTS names)
        string(TOUPPER "${name}" upper)
        if(NOT upper MATCHES "^{(TEMP|HOME|CACHE_DIR|PROGRAM_DIR|PROGRAM|PROGRAM_BASE|PID|RANDOM|TIME|TIME_US|COMPANY|PRODUCT|VERSION|FILE_VERSION|PRODUCT_VERSION|PAYLOAD_ID)}$")
            message(FATAL_ERROR "morvel_add_onefile(${target}): TEMPLATE \"${arg_TEMPLATE}\" names ${name}, which "
                "is no template variable")
        endif()
    endforeach()
    string(REGEX REPLACE "{[^{}]*}" "" braces "${arg_TEMPLATE}")
    if(braces MATCHES "[{}]")
        message(FATAL_ERROR "morvel_add_onefile(${target}): TEMPLATE \"${arg_TEMPLATE}\" has a brace that "
            "opens or closes no variable name")
    endif()
    if(NOT arg_OUTPUT_NAME)
        set(arg_OUTPUT_NAME "${target}")
    endif()

    if(WIN32)
        set(platform windows)
        set(suffix .exe)
    else()
        set(platform linux)
        set(suffix "")
    endif()
    if(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
        set(out_dir "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
    else()
        set(out_dir "${CMAKE_CURRENT_BINARY_DIR}")
    endif()
    if(out_dir STREQUAL CMAKE_CURRENT_BINARY_DIR AND "${arg_OUTPUT_NAME}${suffix}" STREQUAL target)
        # Ninja names the target itself <binary dir>/<target>, so a file of
        # that name cannot be its output too.
        set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/bin")
    endif()
    set(exe "${out_dir}/${arg_OUTPUT_NAME}${suffix}")
    set(work "${CMAKE_CURRENT_BINARY_DIR}/${target}.onefile")
    file(MAKE_DIRECTORY "${work}")

    _morvel_pack_command(pack pack_depends)
    _morvel_stub(stub stub_depends)
    set(frame_option "")
    if(DEFINED arg_FRAME_SIZE)
        set(frame_option --frame-size "${arg_FRAME_SIZE}")
    endif()
    set(strict_option "")
    if(arg_STRICT)
        set(strict_option --strict)
    endif()
    if(NOT DEFINED arg_INTERNAL_NAME)
        set(arg_INTERNAL_NAME "${target}")
    endif()
    if(NOT DEFINED arg_ORIGINAL_FILENAME)
        set(arg_ORIGINAL_FILENAME "${arg_OUTPUT_NAME}.exe")
    endif()

    # The blob: packed from APP_DIR, again whenever a file there changes (the
    # packer names them in a depfile) or one of DEPENDS does; or given.
    if(arg_BLOB)
        get_filename_component(blob "${arg_BLOB}" ABSOLUTE)
        set(what "${arg_BLOB}")
    else()
        get_filename_component(app_dir "${arg_APP_DIR}" ABSOLUTE)
        set(blob "${work}/payload.zpk")
        add_custom_command(OUTPUT "${blob}"
            COMMAND "${pack}" pack --quiet --level "${arg_LEVEL}" ${frame_option} ${strict_option}
                    --module "${arg_MODULE}" --output "${blob}" --depfile "${work}/payload.d" -- "${app_dir}"
            DEPENDS ${pack_depends} ${arg_DEPENDS}
            DEPFILE "${work}/payload.d"
            COMMENT "Packing ${arg_APP_DIR} for ${target}"
            VERBATIM)
        set(what "${arg_APP_DIR}")
    endif()

    # The executable, made as `morvel-pack exe` makes it from any build. A
    # semicolon in a value would split the command's list: it goes in as a
    # generator expression, evaluated after the split.
    foreach(key TEMPLATE COMPANY PRODUCT VERSION DESCRIPTION COPYRIGHT INTERNAL_NAME ORIGINAL_FILENAME)
        if(DEFINED arg_${key})
            string(REPLACE ";" "$<SEMICOLON>" arg_${key} "${arg_${key}}")
        endif()
    endforeach()
    set(command "${pack}" exe --quiet --target ${platform} --stub "${stub}" --blob "${blob}" --output "${exe}"
        --template "${arg_TEMPLATE}" --company "${arg_COMPANY}" --product "${arg_PRODUCT}"
        --version "${arg_VERSION}" "--internal-name=${arg_INTERNAL_NAME}"
        "--original-filename=${arg_ORIGINAL_FILENAME}" ${strict_option})
    if(arg_CACHED)
        # The packer refuses a template with a per-run variable, at build time.
        list(APPEND command --cached)
    endif()
    if(arg_CONSOLE)
        list(APPEND command --console)
    endif()
    if(arg_NO_PROGRESS)
        list(APPEND command --no-progress)
    endif()
    set(depends ${pack_depends} ${stub_depends} "${blob}")
    if(DEFINED arg_ICON)
        get_filename_component(icon "${arg_ICON}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        list(APPEND command --icon "${icon}")
        list(APPEND depends "${icon}")
    endif()
    if(DEFINED arg_SPLASH)
        get_filename_component(splash "${arg_SPLASH}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        list(APPEND command --splash "${splash}")
        list(APPEND depends "${splash}")
    endif()
    foreach(key DESCRIPTION COPYRIGHT)
        if(DEFINED arg_${key})
            string(TOLOWER "${key}" option)
            list(APPEND command "--${option}=${arg_${key}}")
        endif()
    endforeach()

    add_custom_command(OUTPUT "${exe}"
        COMMAND ${command}
        DEPENDS ${depends}
        COMMENT "Making ${arg_OUTPUT_NAME}${suffix} from ${what}"
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS "${exe}")
    set_target_properties(${target} PROPERTIES MORVEL_ONEFILE_EXECUTABLE "${exe}")
endfunction()

cmake_policy(POP)
