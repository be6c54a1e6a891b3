// Writes the seed corpus: morvel_fuzz_make_seeds <fuzz/corpus>
//
// The seeds are committed; this program is how they were made, and how to
// make them again when an input layout changes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "bytes.h"
#include "pack.h"
#include "../tests/unit/module_images.h"

namespace {

namespace fs = std::filesystem;
namespace pack = morvel::pack;

// The corpus directory. main sets it from its argument before the first seed, and write_seed puts
// the seeds of a harness in a subdirectory of it.
fs::path g_root;

// Makes the harness's directory when it is absent and replaces a seed of the same name, so a
// second run overwrites in place; files under names no longer listed here stay. Binary mode keeps
// Windows from turning each 0x0A byte into two.
void write_seed(const std::string& harness, const std::string& name, const std::string& bytes) {
    fs::path directory = g_root / harness;
    fs::create_directories(directory);
    std::ofstream out(directory / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string name_bytes(std::u16string_view name) {
    std::string bytes;
    for (char16_t unit : name) morvel::pack::detail::append_le(bytes, unit, 2);
    bytes.append(2, '\0');
    return bytes;
}

std::string header_bytes(std::u16string_view name, std::uint64_t size) {
    std::string bytes;
    morvel::pack::append_record_header(bytes, name, size);
    return bytes;
}

// The same two bytes that name_bytes gives for an empty name, so a record with content needs a
// name of at least one unit.
std::string end_marker() { return std::string(2, '\0'); }

// Any count, in as few repeat pieces as the length forms allow.
void append_repeats(std::string& script, unsigned char value, std::size_t count) {
    while (count > 0) {
        // Counts below 65535 go out whole; larger ones give up their multiple of 16384 first, at
        // most 255 of them. 300000 becomes 18 * 16384 = 294912 and then 5088. A piece is never
        // zero here, so the loop ends.
        std::size_t piece = count < 0xFFFF ? count : std::min<std::size_t>(count / 16384 * 16384, 255 * 16384);
        fuzz::append_repeat_piece(script, value, piece);
        count -= piece;
    }
}

// A record whose content is one byte repeated: cheap in the script.
void repeat_record(std::string& script, std::u16string_view name, unsigned char value, std::size_t size) {
    fuzz::append_literal_piece(script, header_bytes(name, size));
    append_repeats(script, value, size);
}

void literal_record(std::string& script, std::u16string_view name, std::string_view content) {
    fuzz::append_literal_piece(script, header_bytes(name, content.size()) + std::string(content));
}

// Always three bytes, even when the later ones are zero, because the script or blob starts right
// after them. The braces make a string of three characters; parentheses would not select that
// constructor.
std::string prefix(std::uint8_t a, std::uint8_t b = 0, std::uint8_t c = 0) {
    return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
}

// One script shared by many seeds, so that they differ in their prefix alone. It mixes an empty
// file, a 40000-byte file, directories up to three deep and a name outside ASCII.
std::string nested_names_script() {
    std::string script;
    literal_record(script, u"app.dll", "MZ the application module");
    repeat_record(script, u"lib\\sub\\data.bin", 'd', 40000);
    literal_record(script, u"lib\\other.txt", "other");
    literal_record(script, u"empty.txt", "");
    literal_record(script, u"Deep\\er\\still\\z\u00fcrich \u03a9.txt", "non-ASCII name");
    fuzz::append_literal_piece(script, end_marker());
    return script;
}

std::string unpack_stream() {
    return pack::encode_archive(
        {{u"app.dll", "MZ module"}, {u"data\\a.txt", std::string(70000, 'a')}, {u"data\\deeper\\b.txt", "b"}});
}

void unpack_seeds() {
    const std::string h = "fuzz_unpack";
    write_seed(
        h, "end-marker-alone", prefix(0x00) + [] {
            std::string s;
            fuzz::append_literal_piece(s, end_marker());
            return s;
        }());
    write_seed(h, "empty-stream", prefix(0x00));
    // This and the next seeds replay the same script under the first bytes 0x18, 0x08, 0x44 and
    // 0x01, so a difference in behaviour comes from the prefix.
    write_seed(h, "nested-names-raw-blocks", prefix(0x00 | (3 << 3)) + nested_names_script());
    write_seed(h, "nested-names-tiny-blocks", prefix(0x00 | (1 << 3)) + nested_names_script());
    write_seed(h, "nested-names-compressed", prefix(0x04 | 0x40) + nested_names_script());
    write_seed(h, "nested-names-child", prefix(0x01) + nested_names_script());
    // Compressed with content sizes: several frames, decoded side by side
    // by the parent, with eight writers.
    write_seed(h, "nested-names-in-frames", prefix(0x04 | 0x80 | (1 << 3), 0x70) + nested_names_script());

    std::string boundaries;
    repeat_record(boundaries, u"main.dll", 'm', 10);
    repeat_record(boundaries, u"chunk\\exact.bin", 'e', 32768);
    repeat_record(boundaries, u"chunk\\plus-one.bin", 'p', 32769);
    // The size is 65525, which brings the content of the first four records to exactly 131072
    // bytes, headers not counted. The 300000-byte record then exceeds that amount by itself.
    repeat_record(boundaries, u"buffer\\exact.bin", 'b', 131072 - 10 - 32768 - 32769);
    repeat_record(boundaries, u"buffer\\large.bin", 'l', 300000);
    fuzz::append_literal_piece(boundaries, end_marker());
    write_seed(h, "chunk-and-buffer-boundaries", prefix(0x00 | (7 << 3)) + boundaries);

    std::string conflict;
    literal_record(conflict, u"a", "file");
    // This name needs a directory where the file above already stands. The two differ in case, so
    // they collide only where file names compare without regard to case.
    literal_record(conflict, u"A\\b", "below a file");
    fuzz::append_literal_piece(conflict, end_marker());
    write_seed(h, "file-then-directory-of-that-name", prefix(0x00) + conflict);

    std::string long_name;
    // Only two zero bytes follow the terminated name: unlike a record from header_bytes, this one
    // has neither a full size field nor content.
    fuzz::append_literal_piece(long_name, name_bytes(std::u16string(1024, u'n')) + end_marker());
    write_seed(h, "name-of-1024-units", prefix(0x00) + long_name);
    // The longest name the launcher holds, in components the file system takes.
    std::u16string longest(1023, u'n');
    // Backslashes land at 200, 401, 602, 803 and 1004, giving five components of 200 units and a
    // last one of 18; with the five separators that is 1023.
    for (std::size_t i = 200; i < longest.size(); i += 201) longest[i] = u'\\';
    std::string longest_name;
    literal_record(longest_name, longest, "fits");
    fuzz::append_literal_piece(longest_name, end_marker());
    write_seed(h, "name-of-1023-units", prefix(0x00) + longest_name);

    std::string truncated;
    // The header announces 100 bytes and 15 follow, with no end marker, so the stream ends inside
    // the content.
    fuzz::append_literal_piece(truncated, header_bytes(u"app.dll", 100) + "only part of it");
    write_seed(h, "content-cut-short", prefix(0x00) + truncated);

    write_seed(h, "nested-names-on-a-bare-drive", prefix(0x00, 8, 0) + nested_names_script());
    // The first directory below the drive fails once, so the climb reaches the drive itself.
    write_seed(h, "failing-directory-climbs-to-the-drive", prefix(0x00, 8 | 3, 2) + nested_names_script());
    write_seed(h, "shutdown-during-second-write", prefix(0x00, 4, 1) + boundaries);
    write_seed(h, "shutdown-before-start", prefix(0x00, 5, 0) + nested_names_script());
    write_seed(h, "failing-directory", prefix(0x00, 3, 1) + nested_names_script());
    write_seed(h, "failing-file", prefix(0x00, 1, 2) + nested_names_script());
    write_seed(h, "failing-write", prefix(0x00, 2, 3) + boundaries);

    // Blobs as the packer writes them, given whole and cut short.
    std::string blob = pack::wrap_blob(unpack_stream(), {.level = 3});
    write_seed(h, "packer-blob", prefix(0x06) + blob);
    write_seed(h, "packer-blob-child", prefix(0x07) + blob);
    write_seed(h, "packer-blob-truncated-frame", prefix(0x06) + blob.substr(0, blob.size() / 2));
    // Only the third byte changes, from the K of "ZPK" to X; the length and the rest of the blob
    // stay as they were.
    write_seed(h, "packer-blob-bad-header", prefix(0x06) + "ZPX" + blob.substr(3));
    std::string framed = pack::wrap_blob(unpack_stream(), {.level = 3, .frame_size = 4096});
    write_seed(h, "packer-blob-in-frames", prefix(0x06, 0x30) + framed);
    std::string damaged = framed;
    // Flips a single bit in the middle of the copy. The length stays the same, so this differs
    // from the truncated seed, which loses its second half.
    damaged[damaged.size() / 2] ^= 0x20;
    write_seed(h, "packer-blob-in-frames-damaged", prefix(0x06, 0x30) + damaged);
}

// Sizes without a length form are read in parts.
std::string reads(const std::vector<std::size_t>& sizes) {
    std::string list;
    std::size_t count = 0;
    for (std::size_t n : sizes) {
        while (!fuzz::append_length(list, n)) {
            std::size_t part = n < 16384 * 256 ? n / 16384 * 16384 : 255 * 16384;
            if (part == 0) part = 0xFFFE;
            fuzz::append_length(list, part);
            n -= part;
            // Counts the parts as well as the sizes asked for, since the leading byte must equal
            // the number of lengths in the list. If 150000 has no form, it becomes 147456 and 2544
            // and counts twice.
            ++count;
        }
        ++count;
    }
    // The count is a single byte, so a list must come to at most 255 lengths after splitting.
    return std::string(1, static_cast<char>(count)) + list;
}

std::string flag_byte(unsigned flags) { return std::string(1, static_cast<char>(flags)); }

void reader_seeds() {
    const std::string h = "fuzz_reader";
    std::string large;
    fuzz::append_literal_piece(large, "header bytes");
    append_repeats(large, 'x', 300000);
    fuzz::append_literal_piece(large, "tail");
    std::string exact;
    fuzz::append_repeat_piece(exact, 'e', 131072);
    std::string varied;
    std::string text;
    // Gives 19450 bytes of varied digits and commas, against the long run of zeros appended below.
    // The largest product is about 39.6 million, well within an int.
    for (int i = 0; i < 5000; ++i) text += std::to_string(i * 7919 % 1000) + ",";
    fuzz::append_literal_piece(varied, text);
    fuzz::append_literal_piece(varied, "");
    append_repeats(varied, 0, 200000);

    // These reads take 300005 of the 300016 bytes in large, so the stream is not used up; the zero
    // asks for nothing in the middle.
    write_seed(h, "raw-blocks-spanning-refills", flag_byte(4 << 3) + reads({1, 2, 131072, 0, 150000, 18930}) + large);
    // The first read leaves 16 bytes, the second asks for 17, and the last starts with nothing
    // left.
    write_seed(h, "raw-blocks-past-the-end", flag_byte(6 << 3) + reads({300000, 17, 1}) + large);
    write_seed(h, "exactly-one-buffer-then-more", flag_byte(7 << 3) + reads({131072, 1}) + exact);
    write_seed(h, "exactly-one-buffer-in-two", flag_byte(7 << 3) + reads({65536, 65536}) + exact);
    // The second read crosses from the text into the zeros at 19450. The fourth asks for 100000
    // when 68373 remain, and the fifth comes after the end.
    write_seed(h, "compressed-with-checksum",
               flag_byte(0x04 | 0x40 | 0x80) + reads({5, 20000, 131072, 100000, 40000}) + varied);
    write_seed(h, "tiny-blocks", flag_byte(1 << 3) + reads({3, 3, 100, 25000}) + varied);

    std::string blob = pack::wrap_blob(unpack_stream(), {.level = 3});
    // In the layout of header_bytes, 2 and 14 split the name app.dll with its terminator, 8 is the
    // size field and 9 the content "MZ module". The last read asks for more than remains.
    write_seed(h, "packer-blob", flag_byte(0x06) + reads({2, 14, 8, 9, 100000}) + blob);
    write_seed(h, "packer-blob-truncated",
               flag_byte(0x06) + reads({2, 14, 8, 9, 100000}) + blob.substr(0, blob.size() - 20));
    write_seed(h, "bad-header", flag_byte(0x06) + reads({1}) + "ZP");

    // A blob that ends with its frame (no padding, no trailer), which only
    // the raw mode gives: the second block does not fit beside the first in
    // the reader's buffer, and must still come out whole once the decoder
    // has seen all of the input.
    std::vector<fuzz::script_piece> two_blocks(2);
    for (auto& piece : two_blocks) {
        piece.repeat = true;
        piece.value = 'r';
        piece.count = 100000;
    }
    std::string bare = "ZPK" + fuzz::build_frame(two_blocks, {});
    // The first two reads add up to the 200000 bytes of both blocks, and the last asks for one
    // more. The seed below reaches the same total in four reads, stopping at 131072 on the way.
    write_seed(h, "frame-without-trailer", flag_byte(0x06) + reads({131072, 68928, 1}) + bare);
    write_seed(h, "frame-without-trailer-in-pieces", flag_byte(0x06) + reads({100000, 31072, 5, 68923}) + bare);
}

std::string template_seed(std::uint8_t flags, std::uint16_t capacity, std::u16string_view text,
                          const std::vector<std::u16string>& values, std::u16string_view argv0) {
    std::string bytes;
    bytes.push_back(static_cast<char>(flags));
    morvel::pack::detail::append_le(bytes, capacity, 2);
    bytes += fuzz::encode_text(text) + '\0';
    for (std::size_t i = 0; i < 4; ++i) bytes += fuzz::encode_text(i < values.size() ? values[i] : u"") + '\0';
    bytes += fuzz::encode_text(argv0);
    return bytes;
}

void template_seeds() {
    const std::string h = "fuzz_template";
    const std::u16string program = u"C:\\Apps\\Tool\\Tool.EXE";
    write_seed(h, "default-template", template_seed(0, 4096, u"{CACHE_DIR}\\Lumen\\.run{PID}", {}, program));
    write_seed(h, "inherited-parent", template_seed(1, 4096, u"{CACHE_DIR}\\Lumen\\.run{PID}", {u"1234"}, program));
    write_seed(h, "shared-values-made", template_seed(0, 4096, u"{TEMP}\\x{RANDOM}-{TIME_US}-{TIME}", {}, program));
    write_seed(
        h, "shared-values-inherited",
        template_seed(0x0F, 4096, u"{random}{Time_Us}{time}{pid}", {u"77", u"abcdefghijk", u"000123", u"99"}, program));
    write_seed(h, "program-parts", template_seed(0, 4096, u"{PROGRAM_DIR}\\{PROGRAM_BASE}.log {PROGRAM}", {}, program));
    write_seed(h, "identity",
               template_seed(0, 4096, u"{company}_{Product}_{VERSION}{file_version}{PRODUCT_VERSION}", {}, program));
    // The text is eight units and the capacity six, so the literal part alone is too long.
    write_seed(h, "literal-without-room", template_seed(0, 6, u"abcdefgh", {}, program));
    write_seed(h, "value-without-room", template_seed(0, 8, u"{HOME}", {}, program));
    write_seed(h, "temp-without-room", template_seed(0, 8, u"ab\\\\{TEMP}", {}, program));
    write_seed(h, "unknown-name", template_seed(0, 4096, u"{HOME}\\{NOPE}", {}, program));
    write_seed(h, "name-too-long", template_seed(0, 4096, u"{" + std::u16string(1100, u'N') + u"}", {}, program));
    write_seed(h, "unterminated-name", template_seed(0, 4096, u"a}b{HOME", {}, program));
    write_seed(h, "malformed-parent", template_seed(1, 4096, u"{PID}", {u"12a"}, program));
    write_seed(h, "folders-fail", template_seed(0x30, 4096, u"{TEMP}{HOME}", {}, program));
    write_seed(h, "no-arguments", template_seed(0x40, 4096, u"{PROGRAM_BASE}", {}, program));
    write_seed(h, "zero-capacity", template_seed(0, 0, u"x", {}, program));
}

// The zero byte stands between fields, not after them: an empty first field shows as a zero right
// after the mode, and no fields gives the same bytes as one empty field.
std::string quote_seed(std::uint8_t mode, const std::vector<std::u16string>& fields) {
    std::string bytes(1, static_cast<char>(mode));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) bytes.push_back('\0');
        bytes += fuzz::encode_text(fields[i]);
    }
    return bytes;
}

void quote_seeds() {
    const std::string h = "fuzz_quote";
    // Covers the branches of quote_argument: the empty argument, those copied as they are (a
    // trailing backslash needs no quotes), and the quoted ones. Two backslashes and a quote come
    // out as five backslashes and a quote inside the outer pair.
    write_seed(h, "awkward-arguments",
               quote_seed(0, {u"", u"a b", u"tab\there", u"quote\"in", u"trail\\", u"\\\\\"", u"plain", u"\"", u"\\"}));
    write_seed(h, "non-ascii-arguments", quote_seed(0, {u"z\u00fcrich", u"\u03a9 \u4e2d", u"\xd800lone"}));
    // By the rules in command_line.h this splits into eight arguments: a, b c, d"e, an empty one,
    // x"y, a backslash with a quote, \q and z.
    write_seed(h, "line-with-every-rule", quote_seed(1, {u"a \"b c\" d\\\"e \"\" \"x\"\"y\" \\\\\\\" \\\\\"q\"\tz"}));
    write_seed(h, "blank-line", quote_seed(1, {u"  \t "}));
    // The quote after the run makes quote_argument write 2 * 2000 + 1 = 4001 backslashes.
    write_seed(h, "long-escape-run", quote_seed(0, {std::u16string(2000, u'\\') + u"\" x"}));
    // Plain arguments are appended whole, so this reaches the line's
    // capacity cheaply; quoted ones are appended unit by unit.
    write_seed(h, "line-over-the-capacity", quote_seed(0, std::vector<std::u16string>(34, std::u16string(1000, u'a'))));
}

}  // namespace

// One image of each format, with a second export or symbol beside run_code and two dependencies,
// and a text that is neither format.
void module_seeds() {
    const std::string h = "fuzz_module";
    module_images::pe_shape dll;
    dll.exports = {"helper", "run_code"};
    dll.imports = {"KERNEL32.dll", "lib.dll"};
    write_seed(h, "dll", module_images::pe(dll));
    module_images::elf_shape shared;
    shared.symbols = {{"helper"}, {"run_code"}};
    shared.needed = {"libc.so.6", "libprobe.so"};
    write_seed(h, "shared-object", module_images::elf(shared));
    write_seed(h, "text", "not a module\n");
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIRECTORY\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    unpack_seeds();
    reader_seeds();
    template_seeds();
    quote_seeds();
    module_seeds();
    return 0;
}
