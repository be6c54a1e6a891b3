# morvel_add_onefile(): one launcher executable with one application inside.
#
#   morvel_add_onefile(<target>
#       APP_DIR <dir> MODULE <relative path of the module in dir>
#     | BLOB <prebuilt payload blob>
#       [DEPENDS <targets or files that make APP_DIR>...]
#       [TEMPLATE <unpack template>]  default "{CACHE_DIR}\Lumen\.run{PID}"
#       [COMPANY <text>]              default "Orsa_Solutions_LLC"
#       [PRODUCT <text>]              default "Orsa_Solutions"
#       [VERSION <a.b.c.d>]           default "1.1.33.0"
#       [LEVEL <zstd level>]          default 19
#       [ICON <.ico>] [DESCRIPTION <text>] [COPYRIGHT <text>]
#       [OUTPUT_NAME <file name without .exe>])
#
# With APP_DIR the directory is packed at build time, again whenever a file in
# it or one of DEPENDS changes. The blob is embedded in read-only data with an
# assembler .incbin (fast to assemble and link at any size) and read in place
# at run time. The same values feed the version resource and the template
# variables COMPANY, PRODUCT and VERSION, so the two always agree.

include("${CMAKE_CURRENT_LIST_DIR}/MorvelResources.cmake" OPTIONAL)

# The packer runs on the build machine. When cross-compiling it cannot be the
# target's own build of it, so a native one is built alongside (or named).
function(_morvel_pack_command out_var)
    if(NOT CMAKE_CROSSCOMPILING)
        set(${out_var} "$<TARGET_FILE:morvel-pack>" PARENT_SCOPE)
        return()
    endif()
    set(MORVEL_PACK_EXECUTABLE "" CACHE FILEPATH "A morvel-pack that runs on the build machine (built when empty)")
    if(MORVEL_PACK_EXECUTABLE)
        set(${out_var} "${MORVEL_PACK_EXECUTABLE}" PARENT_SCOPE)
        return()
    endif()
    if(NOT TARGET morvel_pack_host)
        include(ExternalProject)
        set(host_dir "${CMAKE_BINARY_DIR}/morvel-pack-host")
        ExternalProject_Add(morvel_pack_host
            # Relative to this file, not to a variable: the function also runs
            # in the scope of a project that added this one.
            SOURCE_DIR "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tools/pack"
            BINARY_DIR "${host_dir}"
            CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
                       -DCMAKE_C_COMPILER=cc -DCMAKE_CXX_COMPILER=c++
            INSTALL_COMMAND ""
            BUILD_ALWAYS ON
            BUILD_BYPRODUCTS "${host_dir}/morvel-pack")
    endif()
    set(${out_var} "${CMAKE_BINARY_DIR}/morvel-pack-host/morvel-pack" PARENT_SCOPE)
endfunction()

# Writes content as it stands (no variable substitution), touching the file
# only when it changes, so that builds stay incremental.
function(_morvel_write_if_changed path content)
    file(WRITE "${path}.new" "${content}")
    configure_file("${path}.new" "${path}" COPYONLY)
    file(REMOVE "${path}.new")
endfunction()

function(_morvel_cxx_literal out_var text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(${out_var} "u\"${text}\"" PARENT_SCOPE)
endfunction()

function(morvel_add_onefile target)
    cmake_parse_arguments(PARSE_ARGV 1 arg ""
        "APP_DIR;MODULE;BLOB;TEMPLATE;COMPANY;PRODUCT;VERSION;LEVEL;ICON;DESCRIPTION;COPYRIGHT;OUTPUT_NAME"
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
    if(NOT DEFINED arg_TEMPLATE)
        set(arg_TEMPLATE "{CACHE_DIR}\\Lumen\\.run{PID}")
    endif()
    foreach(pair "COMPANY;Orsa_Solutions_LLC" "PRODUCT;Orsa_Solutions" "VERSION;1.1.33.0" "LEVEL;19")
        list(GET pair 0 key)
        list(GET pair 1 default)
        if(NOT DEFINED arg_${key})
            set(arg_${key} "${default}")
        endif()
    endforeach()
    if(COMMAND morvel_check_version)
        morvel_check_version("${arg_VERSION}" numeric_version)
    elseif(NOT arg_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
        message(FATAL_ERROR "morvel_add_onefile(${target}): VERSION '${arg_VERSION}' is not four dot-separated numbers")
    endif()

    set(work "${CMAKE_CURRENT_BINARY_DIR}/${target}.onefile")
    file(MAKE_DIRECTORY "${work}")

    # The payload blob.
    if(arg_BLOB)
        get_filename_component(blob "${arg_BLOB}" ABSOLUTE)
        set(blob_depends "${blob}")
    else()
        get_filename_component(app_dir "${arg_APP_DIR}" ABSOLUTE)
        set(blob "${work}/payload.zpk")
        _morvel_pack_command(pack)
        file(GLOB_RECURSE app_files CONFIGURE_DEPENDS "${app_dir}/*")
        set(pack_depends ${app_files} ${arg_DEPENDS})
        if(TARGET morvel-pack AND NOT CMAKE_CROSSCOMPILING)
            list(APPEND pack_depends morvel-pack)
        elseif(TARGET morvel_pack_host)
            list(APPEND pack_depends morvel_pack_host)
        endif()
        add_custom_command(OUTPUT "${blob}"
            COMMAND "${pack}" pack --quiet --level "${arg_LEVEL}" --module "${arg_MODULE}" --output "${blob}" "${app_dir}"
            DEPENDS ${pack_depends}
            COMMENT "Packing ${arg_APP_DIR} for ${target}"
            VERBATIM)
        set(blob_depends "${blob}")
    endif()

    # The blob in read-only data, with its start and 64-bit length.
    if(WIN32)
        set(section ".section .rdata,\"dr\"")
        set(stack_note "")
    else()
        set(section ".section .rodata,\"a\"")
        set(stack_note ".section .note.GNU-stack,\"\",@progbits")
    endif()
    _morvel_write_if_changed("${work}/payload.S" "\
    ${section}
    .balign 16
    .globl morvel_payload_blob
morvel_payload_blob:
    .incbin \"${blob}\"
morvel_payload_blob_end:
    .balign 8
    .globl morvel_payload_size
morvel_payload_size:
    .quad morvel_payload_blob_end - morvel_payload_blob
    ${stack_note}
")
    set_source_files_properties("${work}/payload.S" PROPERTIES LANGUAGE ASM OBJECT_DEPENDS "${blob_depends}")

    # The values of this build, for the template variables.
    _morvel_cxx_literal(lit_template "${arg_TEMPLATE}")
    _morvel_cxx_literal(lit_company "${arg_COMPANY}")
    _morvel_cxx_literal(lit_product "${arg_PRODUCT}")
    _morvel_cxx_literal(lit_version "${arg_VERSION}")
    _morvel_write_if_changed("${work}/build_values.cpp" "\
// Generated by morvel_add_onefile() for ${target}.
#include \"paths/build_values.h\"

extern const build_values morvel_build_values = {
    ${lit_template},
    ${lit_company},
    ${lit_product},
    ${lit_version},
};
")

    if(WIN32)
        add_executable(${target} WIN32 "${work}/payload.S" "${work}/build_values.cpp")
        target_link_options(${target} PRIVATE -municode -Wl,--file-alignment=4096 $<$<CONFIG:Release,MinSizeRel>:-s>)
        if(COMMAND morvel_add_resources)
            set(resource_args COMPANY "${arg_COMPANY}" PRODUCT "${arg_PRODUCT}" VERSION "${arg_VERSION}")
            foreach(key ICON DESCRIPTION COPYRIGHT)
                if(DEFINED arg_${key})
                    list(APPEND resource_args ${key} "${arg_${key}}")
                endif()
            endforeach()
            if(arg_OUTPUT_NAME)
                list(APPEND resource_args ORIGINAL_FILENAME "${arg_OUTPUT_NAME}.exe")
            endif()
            morvel_add_resources(${target} ${resource_args})
        endif()
    else()
        add_executable(${target} "${work}/payload.S" "${work}/build_values.cpp")
        target_link_options(${target} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
    endif()
    target_link_libraries(${target} PRIVATE morvel_launcher_entry morvel_launcher_core)
    if(arg_OUTPUT_NAME)
        set_target_properties(${target} PROPERTIES OUTPUT_NAME "${arg_OUTPUT_NAME}")
    endif()
endfunction()
