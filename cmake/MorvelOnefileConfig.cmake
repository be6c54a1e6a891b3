# find_package(MorvelOnefile): morvel_add_onefile() with the installed
# morvel-pack and launcher stubs. The packer and stub of each target whose
# build was installed into this prefix are imported targets:
# MorvelOnefile::pack_linux, MorvelOnefile::pack_windows (the packers, run on
# a Linux or a Windows build machine) and MorvelOnefile::stub_linux,
# MorvelOnefile::stub_windows (the launcher stubs).
foreach(_morvel_platform linux windows)
    include("${CMAKE_CURRENT_LIST_DIR}/MorvelOnefileTargets-${_morvel_platform}.cmake" OPTIONAL)
endforeach()
unset(_morvel_platform)
include("${CMAKE_CURRENT_LIST_DIR}/MorvelOnefile.cmake")
