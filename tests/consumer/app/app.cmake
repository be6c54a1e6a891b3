# The part every consumer project shares: its module built into an
# application directory of its own, and one launcher around it.
function(consumer_onefile name)
    set(app_dir "${CMAKE_CURRENT_BINARY_DIR}/app")
    add_library(consumer_module SHARED "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/app.cpp")
    set_target_properties(consumer_module PROPERTIES PREFIX "" OUTPUT_NAME consumer
        LIBRARY_OUTPUT_DIRECTORY "${app_dir}" RUNTIME_OUTPUT_DIRECTORY "${app_dir}"
        ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/lib")
    if(WIN32)
        target_link_options(consumer_module PRIVATE -static -static-libgcc -static-libstdc++)
        set(module consumer.dll)
    else()
        set(module consumer.so)
    endif()
    morvel_add_onefile(${name} APP_DIR "${app_dir}" MODULE "${module}" DEPENDS consumer_module LEVEL 3
        PRODUCT "Consumer" VERSION "1.2.3.4")
    # Where the driver finds the launcher, whichever directory it landed in.
    file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/launcher-path.txt"
        CONTENT "$<TARGET_PROPERTY:${name},MORVEL_ONEFILE_EXECUTABLE>")
endfunction()
