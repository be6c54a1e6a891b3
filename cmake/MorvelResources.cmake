# Windows resources for the executables this project builds: version
# information, the application manifest and the icon.
#
#   include(cmake/MorvelResources.cmake)      # at directory scope
#   morvel_add_resources(<target> COMPANY <s> PRODUCT <s> VERSION <a.b.c.d>
#                        [ICON <file.ico>] [DESCRIPTION <s>] [COPYRIGHT <s>]
#                        [ORIGINAL_FILENAME <s>])
#   morvel_check_version(<version> <out-var>)
#
# Include it at directory scope (not from inside a function): when targeting
# Windows it enables the RC language, which CMake only allows there, and which
# then holds for that directory and the ones below it.

include_guard(DIRECTORY)

# Where the templates and the default icon live. Taken from this file's own
# location so the module works when the project is pulled in with
# add_subdirectory() by another project.
# In an installed package (lib/cmake/MorvelOnefile) they are in
# share/morvel-onefile/resources.
set(MORVEL_RESOURCES_DIR "${CMAKE_CURRENT_LIST_DIR}/../src/resources")
if(NOT EXISTS "${MORVEL_RESOURCES_DIR}/morvel.rc.in")
    set(MORVEL_RESOURCES_DIR "${CMAKE_CURRENT_LIST_DIR}/../../../share/morvel-onefile/resources")
endif()
get_filename_component(MORVEL_RESOURCES_DIR "${MORVEL_RESOURCES_DIR}" ABSOLUTE)
set(MORVEL_DEFAULT_ICON "${MORVEL_RESOURCES_DIR}/morvel.ico")

if(WIN32 AND NOT CMAKE_SCRIPT_MODE_FILE)
    enable_language(RC)
endif()

include("${CMAKE_CURRENT_LIST_DIR}/MorvelVersion.cmake")

# Quotes a string for the inside of an rc string literal: rc doubles quotes
# and reads backslash escapes.
function(_morvel_rc_escape out_var value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\"\"" value "${value}")
    string(REPLACE "\r" "\\r" value "${value}")
    string(REPLACE "\n" "\\n" value "${value}")
    string(REPLACE "\t" "\\t" value "${value}")
    set(${out_var} "${value}" PARENT_SCOPE)
endfunction()

function(_morvel_xml_escape out_var value)
    string(REPLACE "&" "&amp;" value "${value}")
    string(REPLACE "<" "&lt;" value "${value}")
    string(REPLACE ">" "&gt;" value "${value}")
    string(REPLACE "\"" "&quot;" value "${value}")
    string(REPLACE "'" "&apos;" value "${value}")
    set(${out_var} "${value}" PARENT_SCOPE)
endfunction()

function(morvel_add_resources target)
    if(NOT WIN32)
        return()
    endif()

    # PARSE_ARGV keeps semicolons inside a value instead of splitting it.
    cmake_parse_arguments(PARSE_ARGV 1 arg ""
        "COMPANY;PRODUCT;VERSION;ICON;DESCRIPTION;COPYRIGHT;ORIGINAL_FILENAME" "")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "morvel_add_resources(${target}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
    endif()
    foreach(required IN ITEMS COMPANY PRODUCT VERSION)
        if("${arg_${required}}" STREQUAL "")
            message(FATAL_ERROR "morvel_add_resources(${target}): ${required} is required and must not be empty.")
        endif()
    endforeach()
    if(NOT TARGET ${target})
        message(FATAL_ERROR "morvel_add_resources(${target}): no such target.")
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
        # A DLL's manifest goes in as id 2, and its icon would never be shown.
        message(FATAL_ERROR "morvel_add_resources(${target}): only executables are supported, not ${type}.")
    endif()
    get_target_property(done ${target} MORVEL_RESOURCES_ADDED)
    if(done)
        message(FATAL_ERROR "morvel_add_resources(${target}): called twice for the same target.")
    endif()
    get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
    if(NOT "RC" IN_LIST languages)
        message(FATAL_ERROR "morvel_add_resources(${target}): the RC language is not enabled. "
            "Include MorvelResources.cmake at directory scope (not from a function), "
            "or call enable_language(RC) there.")
    endif()

    morvel_check_version("${arg_VERSION}" version_commas)

    set(resources_dir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/resources")
    get_filename_component(resources_dir "${resources_dir}" ABSOLUTE)

    if(NOT DEFINED arg_ICON)
        set(arg_ICON "${resources_dir}/morvel.ico")
    endif()
    get_filename_component(icon "${arg_ICON}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${icon}")
        message(FATAL_ERROR "morvel_add_resources(${target}): icon ${icon} does not exist.")
    endif()
    if(NOT DEFINED arg_DESCRIPTION)
        set(arg_DESCRIPTION "${arg_PRODUCT}")
    endif()
    if(NOT DEFINED arg_ORIGINAL_FILENAME)
        get_target_property(output_name ${target} OUTPUT_NAME)
        if(NOT output_name)
            set(output_name "${target}")
        endif()
        set(arg_ORIGINAL_FILENAME "${output_name}.exe")
    endif()

    set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}-res")
    set(manifest "${out_dir}/${target}.manifest")
    set(rc "${out_dir}/${target}.rc")

    # Windows documents the assembly name as dot-separated plain words, and a
    # manifest the side-by-side loader rejects stops the exe from starting at
    # all; so the identity gets a plain-ASCII form of the product, and the
    # description carries the product as written.
    string(REGEX REPLACE "[^A-Za-z0-9._-]+" "_" manifest_name "${arg_PRODUCT}")
    string(REGEX REPLACE "^[._]+|[._]+$" "" manifest_name "${manifest_name}")
    if(manifest_name STREQUAL "")
        set(manifest_name "${target}")
    endif()
    set(MORVEL_MANIFEST_NAME "${manifest_name}")
    set(MORVEL_MANIFEST_VERSION "${arg_VERSION}")
    _morvel_xml_escape(MORVEL_MANIFEST_DESCRIPTION "${arg_PRODUCT}")
    configure_file("${resources_dir}/morvel.manifest.in" "${manifest}" @ONLY)

    set(MORVEL_RC_TARGET "${target}")
    set(MORVEL_RC_VERSION_COMMAS "${version_commas}")
    _morvel_rc_escape(MORVEL_RC_VERSION "${arg_VERSION}")
    _morvel_rc_escape(MORVEL_RC_COMPANY "${arg_COMPANY}")
    _morvel_rc_escape(MORVEL_RC_PRODUCT "${arg_PRODUCT}")
    _morvel_rc_escape(MORVEL_RC_DESCRIPTION "${arg_DESCRIPTION}")
    _morvel_rc_escape(MORVEL_RC_INTERNAL_NAME "${target}")
    _morvel_rc_escape(MORVEL_RC_ORIGINAL_FILENAME "${arg_ORIGINAL_FILENAME}")
    _morvel_rc_escape(MORVEL_RC_ICON "${icon}")
    _morvel_rc_escape(MORVEL_RC_MANIFEST "${manifest}")
    if("${arg_COPYRIGHT}" STREQUAL "")
        set(MORVEL_RC_COPYRIGHT_LINE "")
    else()
        _morvel_rc_escape(copyright "${arg_COPYRIGHT}")
        set(MORVEL_RC_COPYRIGHT_LINE "            VALUE \"LegalCopyright\", \"${copyright}\"")
    endif()
    configure_file("${resources_dir}/morvel.rc.in" "${rc}" @ONLY)

    target_sources(${target} PRIVATE "${rc}")
    # rc compilers report no dependencies to the build tool, so name the files
    # the .rc pulls in; the property is set in the target's directory, where
    # the build rule for the .rc is generated.
    set_source_files_properties("${rc}" TARGET_DIRECTORY ${target}
        PROPERTIES OBJECT_DEPENDS "${icon};${manifest}")
    set_target_properties(${target} PROPERTIES MORVEL_RESOURCES_ADDED TRUE)
endfunction()
