#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include <zstd.h>

#include "bytes.h"
#include "pack.h"
#include "payload/reader.h"

namespace fuzz {

void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// --- byte_reader -------------------------------------------------------------

std::uint8_t byte_reader::u8() { return position_ < size_ ? data_[position_++] : 0; }

// Low byte first. The first byte is read in a statement of its own because the operands of | have
// no fixed order. Bytes past the end count as zero, so a lone 0x34 gives 0x0034.
std::uint16_t byte_reader::u16() {
    std::uint16_t low = u8();
    return static_cast<std::uint16_t>(low | (u8() << 8));
}

// Returns fewer than n bytes when the input runs short. The view points into the input, which must
// outlive it.
std::string_view byte_reader::bytes(std::size_t n) {
    std::size_t take = n < remaining() ? n : remaining();
    std::string_view view(reinterpret_cast<const char*>(data_ + position_), take);
    position_ += take;
    return view;
}

// 0xFFFF is an escape: the next byte then counts steps of 16384, so FF FF 08 gives 131072. The
// largest length is 255 * 16384 = 4177920.
std::size_t take_length(byte_reader& input) {
    std::size_t value = input.u16();
    return value != 0xFFFF ? value : static_cast<std::size_t>(input.u8()) << 14;
}

bool append_length(std::string& out, std::size_t n) {
    if (n < 0xFFFF) {
        morvel::pack::detail::append_le(out, n, 2);
        return true;
    }
    if (n % 16384 != 0 || (n >> 14) > 0xFF) return false;
    out.append(2, static_cast<char>(0xFF));
    out.push_back(static_cast<char>(n >> 14));
    return true;
}

// A text ends at a zero byte or with the input. 0xFF announces a full 16-bit unit, low byte first:
// 41 FF 3D D8 00 reads as 0x0041, 0xD83D.
std::u16string take_text(byte_reader& input) {
    std::u16string text;
    while (!input.empty()) {
        std::uint8_t byte = input.u8();
        if (byte == 0) break;
        char16_t unit = byte == 0xFF ? input.u16() : byte;
        // A zero unit can come from FF 00 00 or from an escape cut off by the end. Dropping it
        // keeps the text the same length when it is passed on as a null-terminated string.
        if (unit != 0) text.push_back(unit);
    }
    return text;
}

std::string encode_text(std::u16string_view text) {
    std::string bytes;
    for (char16_t unit : text) {
        if (unit != 0 && unit < 0xFF) {
            bytes.push_back(static_cast<char>(unit));
        } else {
            bytes.push_back(static_cast<char>(0xFF));
            morvel::pack::detail::append_le(bytes, unit, 2);
        }
    }
    return bytes;
}

std::string utf8_of(std::u16string_view text) { return morvel::pack::display_utf8(text); }

// --- Scripts and frames ---------------------------------------------------------

std::vector<script_piece> parse_script(std::string_view script) {
    byte_reader input(reinterpret_cast<const std::uint8_t*>(script.data()), script.size());
    std::vector<script_piece> pieces;
    std::size_t total = 0;
    // Each round consumes at least the kind byte, so pieces of length zero cannot keep the loop
    // going.
    while (!input.empty() && total < stream_limit) {
        std::uint8_t kind = input.u8();
        std::size_t length = take_length(input);
        // Keeps total at or below stream_limit, so this subtraction cannot wrap in a later round.
        if (length > stream_limit - total) length = stream_limit - total;
        script_piece piece;
        if (kind & 1) {
            piece.repeat = true;
            piece.value = input.u8();
            piece.count = length;
        } else {
            piece.bytes = std::string(input.bytes(length));
        }
        // Counts the bytes actually taken: a literal is shorter than its stated length when the
        // script ends inside it.
        total += piece.repeat ? piece.count : piece.bytes.size();
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

std::string expand_script(const std::vector<script_piece>& pieces) {
    std::string stream;
    for (const auto& piece : pieces) {
        if (piece.repeat) {
            stream.append(piece.count, static_cast<char>(piece.value));
        } else {
            stream += piece.bytes;
        }
    }
    return stream;
}

namespace {

constexpr std::uint32_t zstd_magic = 0xFD2FB528u;
constexpr std::size_t block_maximum = 131072;  // with the 128 KiB window below
constexpr int raw_window_log = 17;

// For an RLE block, size is the expanded length while data holds the single byte to repeat. data
// points into the script pieces, so they must outlive the blocks.
struct block {
    int type;  // 0 raw, 1 RLE
    std::size_t size;
    std::string_view data;
};

std::string raw_frame(const std::vector<script_piece>& pieces, std::size_t block_limit) {
    if (block_limit == 0 || block_limit > block_maximum) block_limit = block_maximum;
    std::vector<block> blocks;
    for (const auto& piece : pieces) {
        if (piece.repeat) {
            for (std::size_t left = piece.count; left > 0;) {
                std::size_t size = left < block_maximum ? left : block_maximum;
                blocks.push_back({1, size, std::string_view(reinterpret_cast<const char*>(&piece.value), 1)});
                left -= size;
            }
        } else if (piece.bytes.empty()) {
            blocks.push_back({0, 0, {}});
        } else {
            std::string_view rest = piece.bytes;
            while (!rest.empty()) {
                std::size_t size = rest.size() < block_limit ? rest.size() : block_limit;
                blocks.push_back({0, size, rest.substr(0, size)});
                rest.remove_prefix(size);
            }
        }
    }
    if (blocks.empty()) blocks.push_back({0, 0, {}});

    std::string frame;
    morvel::pack::detail::append_le(frame, zstd_magic, 4);
    frame.push_back(0);                                              // no size, no checksum, no dictionary
    frame.push_back(static_cast<char>((raw_window_log - 10) << 3));  // window descriptor
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        bool last = i + 1 == blocks.size();
        morvel::pack::detail::append_le(frame, (blocks[i].size << 3) | (blocks[i].type << 1) | (last ? 1 : 0), 3);
        frame += blocks[i].data;
    }
    return frame;
}

std::string compressed_frame(const std::string& stream, const frame_options& options) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    check(context != nullptr, "ZSTD_createCCtx");
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, raw_window_log);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, options.content_size ? 1 : 0);
    // With room for the compression bound, the call cannot fail for lack of output space.
    std::string frame(ZSTD_compressBound(stream.size()), '\0');
    std::size_t size = ZSTD_compress2(context, frame.data(), frame.size(), stream.data(), stream.size());
    ZSTD_freeCCtx(context);
    check(!ZSTD_isError(size), "ZSTD_compress2");
    frame.resize(size);
    return frame;
}

}  // namespace

void append_literal_piece(std::string& script, std::string_view bytes) {
    script.push_back(0);
    check(append_length(script, bytes.size()), "a literal piece of a length without a form");
    script += bytes;
}

void append_repeat_piece(std::string& script, unsigned char value, std::size_t count) {
    script.push_back(1);
    check(append_length(script, count), "a repeat piece of a length without a form");
    script.push_back(static_cast<char>(value));
}

// Limit and level share bits: 0x98 picks limit 4096 (index 3) and level 4, with no checksum and
// with content sizes.
frame_options frame_options_from(std::uint8_t flags, bool compressed) {
    static constexpr std::size_t limits[8] = {1, 7, 512, 4096, 32768, 65536, 131071, 131072};
    frame_options options;
    options.compressed = compressed;
    options.block_limit = limits[(flags >> 3) & 7];
    options.level = 1 + ((flags >> 3) & 3);
    options.checksum = (flags & 0x40) != 0;
    options.content_size = (flags & 0x80) != 0;
    return options;
}

std::string build_frame(const std::vector<script_piece>& pieces, const frame_options& options) {
    if (!options.compressed) return raw_frame(pieces, options.block_limit);
    std::string stream = expand_script(pieces);
    if (!options.content_size) return compressed_frame(stream, options);
    // Frames that record their sizes, several of them back to back (of the
    // block limit's size, at most 64), as the packer cuts a stream for
    // decoding side by side.
    std::size_t frame_size = std::max(options.block_limit, stream.size() / 64 + 1);
    // The added one in the frame size holds the count to 64: 640010 bytes at a small limit are cut
    // by 10001 into 64 frames, where 10000 would need a 65th.
    std::string frames;
    std::size_t at = 0;
    // The body runs once even for an empty stream, which therefore still yields a frame.
    do {
        std::size_t take = std::min(frame_size, stream.size() - at);
        frames += compressed_frame(stream.substr(at, take), options);
        at += take;
    } while (at < stream.size());
    return frames;
}

std::string blob_around(std::string_view frame) {
    std::string blob(payload_header, payload_header_size);
    blob += frame;
    while (blob.size() % payload_alignment != 0) blob.push_back(0);
    morvel::pack::detail::append_le(blob, blob.size(), payload_trailer_size);
    return blob;
}

// The allocation has exactly the requested size, so AddressSanitizer reports an access just past
// it; only an empty block has a spare byte. The contents start uninitialised.
exact_block exact_block_of(std::size_t size) {
    exact_block block;
    block.size = size;
    block.data.reset(new unsigned char[size == 0 ? 1 : size]);
    return block;
}

exact_block exact_copy(std::string_view bytes) {
    exact_block block;
    block.size = bytes.size();
    block.data.reset(new unsigned char[bytes.size() == 0 ? 1 : bytes.size()]);
    if (!bytes.empty()) std::memcpy(block.data.get(), bytes.data(), bytes.size());
    return block;
}

reference_stream reference_decode(const unsigned char* blob, std::size_t size, std::size_t limit) {
    reference_stream result;
    if (size < 3 || blob[0] != 'Z' || blob[1] != 'P' || blob[2] != 'K') return result;
    result.header_ok = true;
    // A fresh decoder, as the reader makes one: a reused one keeps buffers
    // sized by earlier frames, and how much output a call delivers before it
    // meets an error depends on them.
    ZSTD_DCtx* const decoder = ZSTD_createDCtx();
    check(decoder != nullptr, "ZSTD_createDCtx");
    // Can be shared between runs, unlike the decoder, because only the bytes written by the
    // current call are read from it.
    static const std::unique_ptr<unsigned char[]> window(new unsigned char[payload_output_capacity]);
    ZSTD_inBuffer input = {blob + 3, size - 3, 0};
    bool full = false;
    // A full window may mean that the decoder still holds output, so it is called again even when
    // all input is consumed.
    while (input.pos < input.size || full) {
        ZSTD_outBuffer output = {window.get(), payload_output_capacity, 0};
        std::size_t code = ZSTD_decompressStream(decoder, &output, &input);
        // Drops the output of the failing call and keeps that of earlier ones. In a blob from
        // blob_around, the padding and length after the last frame end the loop here, as they
        // start no valid frame.
        if (ZSTD_isError(code)) break;
        result.bytes.append(reinterpret_cast<const char*>(window.get()), output.pos);
        full = output.pos == payload_output_capacity;
        // Whole windows are appended, so the result can be longer than limit.
        if (result.bytes.size() >= limit) {
            result.limit_hit = true;
            break;
        }
    }
    ZSTD_freeDCtx(decoder);
    return result;
}

// --- Archive model ------------------------------------------------------------------

archive_model parse_archive(std::string_view stream, bool child) {
    archive_model model;
    std::size_t at = 0;
    auto unit = [&](char16_t* out) {
        if (stream.size() - at < 2) return false;
        *out = static_cast<char16_t>(load_le16(stream.data() + at));
        at += 2;
        return true;
    };
    for (;;) {
        char16_t first = 0;
        if (!unit(&first)) {
            model.end = model_end::truncated;
            return model;
        }
        if (first == 0) {
            model.end = model_end::end_marker;
            return model;
        }
        model_record record;
        record.name.push_back(first);
        for (;;) {
            char16_t next = 0;
            if (!unit(&next)) {
                model.end = model_end::truncated;
                return model;
            }
            if (next == 0) break;
            if (record.name.size() >= name_unit_limit) {
                model.end = model_end::name_too_long;
                return model;
            }
            record.name.push_back(next);
        }
        if (child) {
            model.records.push_back(std::move(record));
            model.end = model_end::child_stop;
            return model;
        }
        if (stream.size() - at < 8) {
            model.records.push_back(std::move(record));
            model.end = model_end::truncated;
            return model;
        }
        record.size = load_le64(stream.data() + at);
        at += 8;
        record.has_size = true;
        std::size_t available = stream.size() - at;
        bool complete = record.size <= available;
        std::size_t take = complete ? static_cast<std::size_t>(record.size) : available;
        record.content = std::string(stream.substr(at, take));
        at += take;
        model.records.push_back(std::move(record));
        if (!complete) {
            model.end = model_end::truncated;
            return model;
        }
    }
}

void trace(const char* what, const fake::outcome& result) {
    // Evaluated on the first call only; later changes to the variable have no effect.
    static const bool enabled = [] {
        const char* value = std::getenv("MORVEL_FUZZ_TRACE");
        return value != nullptr && value[0] == '1';
    }();
    if (!enabled) return;
    // Indexed by fake::ending, so the order must match that enumeration.
    static const char* const endings[] = {"returned", "exited", "terminated", "parked"};
    std::fprintf(stderr, "trace: %s: %s %d (stack %zu KiB)", what, endings[static_cast<int>(result.how)], result.status,
                 fake::deepest_stack() / 1024);
    for (const std::string* text : {&fake::stdout_text(), &fake::stderr_text()}) {
        // Leaves off the last character, which is the line end in a well-formed message. The test
        // for empty text keeps size() - 1 from wrapping.
        if (!text->empty()) std::fprintf(stderr, " | %.*s", static_cast<int>(text->size() - 1), text->c_str());
    }
    std::fputc('\n', stderr);
}

void check_messages() {
    for (const std::string* text : {&fake::stdout_text(), &fake::stderr_text()}) {
        // No output is acceptable, and back() below needs at least one character.
        if (text->empty()) continue;
        check(text->rfind("Error, ", 0) == 0, "a message that does not start with \"Error, \"");
        check(text->back() == '\n', "a message without a line end");
    }
}

}  // namespace fuzz

std::string fuzz::blob_for_mode(std::string_view rest, std::uint8_t flags, int mode, std::string* stream) {
    // Leaves *stream untouched: raw bytes have no script to expand, so the caller has to get the
    // expected stream by decoding.
    if (mode == 3) return std::string(rest);
    auto pieces = parse_script(rest);
    *stream = expand_script(pieces);
    return blob_around(build_frame(pieces, frame_options_from(flags, mode == 2)));
}
