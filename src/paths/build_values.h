// Values fixed per build: the unpack template and the identity that the
// executable's version resource shows. The packer writes both from the same
// values, so the two cannot disagree; a launcher takes them from its own
// image at entry, before anything reads them.
#pragma once

struct build_values {
    const char16_t* unpack_template;
    const char16_t* company;
    const char16_t* product;
    const char16_t* version;
};

extern build_values morvel_build_values;
