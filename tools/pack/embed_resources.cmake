# Writes the default icon and the manifest template as C++ for the packer.
#   cmake -DICON=<.ico> -DMANIFEST=<.manifest.in> -DOUT=<dir> -P embed_resources.cmake
# Each file is replaced only when its text changes.
function(write_if_changed path content)
    file(WRITE "${path}.new" "${content}")
    file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
    file(REMOVE "${path}.new")
endfunction()

file(READ "${ICON}" icon_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," icon_bytes "${icon_hex}")
string(REGEX REPLACE "(('....',)(('....',)(('....',)(('....',)))))" "\\1\n" icon_bytes "${icon_bytes}")
write_if_changed("${OUT}/default_icon.inc" "constexpr char default_icon_bytes[] = {\n${icon_bytes}};\n")
file(READ "${MANIFEST}" manifest_text)
write_if_changed("${OUT}/manifest_template.inc"
    "constexpr std::string_view manifest_template_text = R\"morvel(${manifest_text})morvel\";\n")
