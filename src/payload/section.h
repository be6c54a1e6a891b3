// The section the packer adds to a launcher stub: the payload blob and the
// values of this build (unpack template, company, product, version), read in
// place from the executable's own mapped image. docs/format.md describes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "paths/build_values.h"
#include "payload/format.h"

struct payload_section {
    const unsigned char* blob;
    std::uint64_t blob_size;
    build_values values;
};

// Checks the section's header and that every offset it gives stays inside
// it; the values point into the section itself. False when anything is off.
bool payload_section_read(const unsigned char* section, std::uint64_t size, payload_section* out);
