// The payload's format in numbers: what the packer writes and the launcher
// reads, described once for both (docs/format.md says it in words). Plain
// constants, no dependencies: tools/pack includes this file as it is.
#pragma once

#include <cstddef>
#include <cstdint>

// The blob: a three-byte header, zstd frames, zero padding to a multiple of
// the alignment, and a trailer holding the blob's length less the trailer.
inline constexpr char payload_header[3] = {'Z', 'P', 'K'};
inline constexpr std::size_t payload_header_size = sizeof payload_header;
inline constexpr std::size_t payload_alignment = 8;
inline constexpr std::size_t payload_trailer_size = 8;

// The largest window a frame may ask for (128 MiB): what the packer writes
// and the most the launcher's decoder accepts.
inline constexpr unsigned payload_window_log = 27;

// An archive record's name, in UTF-16 units with its terminator.
inline constexpr std::size_t payload_name_capacity = 1024;

// The section the packer adds to a launcher stub: its first eight bytes (on
// Windows also the PE section's name), the layout's number, its header size.
inline constexpr char payload_section_name[8] = {'.', 'm', 'o', 'r', 'v', 'e', 'l', '\0'};
inline constexpr std::uint32_t payload_section_format = 1;
inline constexpr std::size_t payload_section_header_size = 72;
// Sections made before the header held the unpacked size are still read; they
// have 64 bytes of header and no total.
inline constexpr std::size_t payload_section_short_header_size = 64;

// The header's fields, by their offsets from the section's first byte (the
// name at 0); integers little-endian (platform/little_endian.h).
inline constexpr std::size_t payload_section_format_at = 8;        // 32 bits: payload_section_format
inline constexpr std::size_t payload_section_header_size_at = 12;  // 32 bits: the header's size
inline constexpr std::size_t payload_section_blob_offset_at = 16;  // 64 bits: where the blob starts
inline constexpr std::size_t payload_section_blob_size_at = 24;    // 64 bits: the blob's size
inline constexpr std::size_t payload_section_texts_at = 32;        // 32 bits each: where the texts start
inline constexpr std::size_t payload_section_flags_at = 48;        // 32 bits: the flags below
inline constexpr std::size_t payload_section_marker_at = 52;       // 32 bits: a cached build's marker text, else 0
inline constexpr std::size_t payload_section_payload_id_at = 56;   // 64 bits: the payload id (payload/fnv1a.h)
// 64 bits, in the full header only: the bytes of file content the archive
// holds (0: unknown), the total that start-up progress counts towards.
inline constexpr std::size_t payload_section_unpacked_bytes_at = 64;
// At payload_section_texts_at, one after the other, the offsets of the unpack
// template, the company, the product and the version: UTF-16LE texts, each
// ending in a zero unit, at even offsets after the header.
inline constexpr std::size_t payload_section_text_count = 4;
static_assert(payload_section_texts_at + 4 * payload_section_text_count == payload_section_flags_at);
static_assert(payload_section_payload_id_at + 8 == payload_section_short_header_size);
static_assert(payload_section_unpacked_bytes_at + 8 == payload_section_header_size);
// The blob starts at a multiple of this, counted from the section's start.
inline constexpr std::size_t payload_section_blob_alignment = 16;

// The flags: the build keeps its unpack for later starts; it shows no
// start-up progress; it is a console program (on Windows the packer sets the
// executable's subsystem to match); it shows a splash picture.
inline constexpr std::uint32_t payload_section_cached = 1;
inline constexpr std::uint32_t payload_section_no_progress = 2;
inline constexpr std::uint32_t payload_section_console = 4;
// Windows: the executable carries a picture (resource RCDATA 1, PNG or BMP)
// to show from the start instead of the start-up window.
inline constexpr std::uint32_t payload_section_splash = 8;

// How a cached build's marker text begins (then the payload id, a line end
// and one "SIZE NAME" line per file); the packer writes it, the launcher
// compares it.
inline constexpr char16_t payload_cache_marker_start[] = u"morvel-onefile cache ";
