// The section the packer adds to a launcher stub: the payload blob and the
// values of this build (unpack template, company, product, version), read in
// place from the executable's own mapped image. docs/format.md describes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "paths/build_values.h"

// The section's first eight bytes; on Windows also the PE section's name.
inline constexpr char payload_section_name[8] = {'.', 'm', 'o', 'r', 'v', 'e', 'l', '\0'};
inline constexpr std::uint32_t payload_section_format = 1;
inline constexpr std::size_t payload_section_header_size = 64;
// Flags at offset 48: the build keeps its unpack for later starts.
inline constexpr std::uint32_t payload_section_cached = 1;

struct payload_section {
    const unsigned char* blob;
    std::uint64_t blob_size;
    build_values values;
};

// Checks the section's header and that every offset it gives stays inside
// it; the values point into the section itself. False when anything is off.
bool payload_section_read(const unsigned char* section, std::uint64_t size, payload_section* out);
