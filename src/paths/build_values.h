// Values fixed per build: the unpack template and the identity that the
// executable's version resource shows. The packer writes both from the same
// values, so the two cannot disagree. A launcher takes them from its own
// image at entry and keeps them in its run state; the stages that read them
// (the template's expansion, the cached unpack) are handed them.
#pragma once

#include <cstdint>

struct build_values {
    const char16_t* unpack_template;
    const char16_t* company;
    const char16_t* product;
    const char16_t* version;
    // A cached build keeps its unpack for later starts: payload_id names the
    // payload ({PAYLOAD_ID}), cache_marker is the text that a complete unpack
    // holds in its marker file (the id, then every file with its size).
    bool cached;
    std::uint64_t payload_id;
    const char16_t* cache_marker;
    // Shows nothing while a slow first start unpacks; a console program
    // (Windows: its failures are printed, never shown in a box).
    bool no_progress;
    bool console;
    // Windows: a picture to show from the start instead of the start-up window.
    bool splash;
    // The file content the unpack writes in all; 0 when the build does not say.
    std::uint64_t unpacked_bytes;
};
