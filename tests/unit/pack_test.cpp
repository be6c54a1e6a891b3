// Tests of the packer library and the morvel-pack command. The blob layout is
// checked with zstd's own API rather than with the library's reader, so that a
// fault shared by the writer and the reader cannot hide itself.
#include "bytes.h"
#include "exe.h"
#include "pack.h"
#include "module_images.h"
#include "support/test_files.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#endif

namespace fs = std::filesystem;
using namespace morvel::pack;

namespace {

// --- helpers ------------------------------------------------------------------

std::uint64_t get_u64(std::string_view bytes, std::size_t at) { return detail::read_le(bytes, at, 8); }

void put_u64(std::string& out, std::uint64_t value) { detail::append_le(out, value, 8); }

// Text-like bytes: compressible, but not trivially, and spread over many blocks.
std::string sample_bytes(std::size_t size, unsigned seed) {
    // The same size and seed give the same bytes, and a longer result begins with a shorter one of
    // the same seed, because size only decides where the loop stops. FailureMidwayLeavesNoOutput
    // uses that to grow a file by one byte. The stray random byte after about one word in seven
    // keeps the text from compressing too well.
    static const char* const words[] = {"alpha ", "beta ",   "gamma ", "delta\n", "epsilon ", "zeta ",
                                        "eta ",   "theta\t", "iota ",  "kappa ",  "lambda ",  "mu "};
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < size) {
        out += words[random() % 12];
        if (random() % 7 == 0) out += static_cast<char>(random());
    }
    out.resize(size);
    return out;
}

// Random pieces repeated far apart, as in binaries that share code.
std::string repeated_pieces(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    // A piece is random and does not compress by itself; savings come from finding an earlier use
    // of the same piece. An append takes 1000 to 3999 bytes from a piece's start, so two whole
    // uses share at least 1000 bytes.
    std::vector<std::string> pieces(64, std::string(4096, '\0'));
    for (std::string& piece : pieces) {
        for (char& byte : piece) byte = static_cast<char>(random());
    }
    std::string out;
    while (out.size() < size) out += pieces[random() % 64].substr(0, 1000 + random() % 3000);
    out.resize(size);
    return out;
}

std::vector<std::string> directory_listing(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The frame inside a blob, found by zstd itself.
std::string frame_of(const std::string& blob) {
    // These are EXPECT, not ASSERT, because ASSERT needs a void function and this one returns a
    // value. Magic and trailer take 11 bytes; with fewer, the length passed to zstd would wrap
    // around. In a blob of several frames this gives the first.
    EXPECT_GE(blob.size(), 11u);
    std::size_t size = ZSTD_findFrameCompressedSize(blob.data() + 3, blob.size() - 3 - 8);
    EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
    return blob.substr(3, size);
}

// A blob around any frame, laid out as the packer does, optionally bent.
std::string assemble(std::string_view frame, std::size_t extra_padding = 0, bool align = true) {
    // With a 20-byte frame the blob is 23 bytes, gets one zero and ends with a trailer saying 24,
    // the trailer's own offset. The trailer is computed last, so it fits whatever the padding, and
    // a test that bends one thing meets that fault and not a wrong trailer.
    std::string blob = "ZPK";
    blob += frame;
    // The outer % 8 turns 8 into 0 when the size is already a multiple of 8; without it an aligned
    // blob would get eight needless zeros.
    if (align) blob.append((8 - blob.size() % 8) % 8, '\0');
    blob.append(extra_padding, '\0');
    put_u64(blob, blob.size());
    return blob;
}

// A frame built by hand from raw blocks, so every header field is under control.
std::string raw_frame(std::string_view content, unsigned window_log = 27, int dictionary_id = 0) {
    std::string frame = "\x28\xB5\x2F\xFD";
    frame += static_cast<char>(dictionary_id ? 0x01 : 0x00);  // no content size, no checksum
    frame += static_cast<char>((window_log - 10) << 3);
    if (dictionary_id) frame += static_cast<char>(dictionary_id);
    std::size_t pos = 0;
    do {
        std::size_t size = std::min<std::size_t>(content.size() - pos, 1 << 17);
        bool last = pos + size == content.size();
        std::uint32_t header = static_cast<std::uint32_t>(size) << 3 | (last ? 1 : 0);  // type 0: raw
        detail::append_le(frame, header, 3);
        frame.append(content.substr(pos, size));
        pos += size;
    } while (pos < content.size());
    return frame;
}

// A small valid archive: module first, some content spread over several blocks.
std::string good_stream() {
    // The Inspect tests depend on these names and sizes, on z.bin being third and empty, and on
    // the stream ending with a two-byte end marker.
    return encode_archive({{u"app.dll", sample_bytes(300000, 1)}, {u"data\\b.txt", "bee"}, {u"z.bin", ""}});
}

compress_options fast(int threads = 1) {
    // Level 1 keeps the tests short. The frame size stays at its default, which packs one frame;
    // tests that need smaller jobs or frames set them on the result.
    compress_options options;
    options.level = 1;
    options.threads = threads;
    return options;
}

// --- archive stream -----------------------------------------------------------

TEST(ArchiveStream, RecordsAreByteExact) {
    // A name is UTF-16LE with a zero unit after it, then come an 8-byte size and the content.
    // U+1F600 takes two units, D83D DE00, written 3D D8 00 DE. The last two zero bytes are an
    // empty name, which ends the stream.
    std::string stream = encode_archive({{u"a\\\u00e9", "xy"}, {u"\U0001F600", ""}});
    const char expected[] =
        "a\0\\\0\xE9\0\0\0"
        "\2\0\0\0\0\0\0\0"
        "xy"
        "\x3D\xD8\x00\xDE\0\0"
        "\0\0\0\0\0\0\0\0"
        "\0\0";
    // sizeof counts the literal's own terminating zero, which is not part of the stream. Taken as
    // a plain C string, the expected bytes would stop at the first zero.
    EXPECT_EQ(stream, std::string(expected, sizeof expected - 1));
}

TEST(ArchiveStream, EncoderTakesBadNamesAsTheyAre) {
    std::string stream;
    // The encoder does not apply the name rules, and the Inspect tests rely on that to build
    // archives with unsafe names. The seven code units of the name make the 14 bytes compared.
    append_record(stream, u"..\\evil", "x");
    EXPECT_EQ(stream.substr(0, 14), std::string(".\0.\0\\\0e\0v\0i\0l\0", 14));
}

// --- blob layout and frame parameters -----------------------------------------

struct layout_case {
    std::size_t stream_size;
    int level;
    int threads;
};

// gtest finds this function by argument-dependent lookup and shows the parameter with it; without
// it a failing case would be printed as raw bytes.
void PrintTo(const layout_case& c, std::ostream* out) {
    *out << c.stream_size << " bytes, level " << c.level << ", " << c.threads << " threads";
}

class BlobLayout : public ::testing::TestWithParam<layout_case> {};

TEST_P(BlobLayout, MatchesTheLauncherContract) {
    const layout_case& c = GetParam();
    std::string stream = sample_bytes(c.stream_size, 7);
    compress_options options;
    options.level = c.level;
    options.threads = c.threads;
    options.job_size = 1 << 20;
    std::string blob = wrap_blob(stream, options);

    ASSERT_EQ(blob.substr(0, 3), "ZPK");
    std::string frame = frame_of(blob);
    // What remains after the magic, the frame and the trailer. A further frame or stray bytes
    // behind the first would land in this count and break the limit of 7.
    std::size_t padding = blob.size() - 8 - 3 - frame.size();
    EXPECT_LT(padding, 8u);
    EXPECT_EQ((3 + frame.size() + padding) % 8, 0u);
    EXPECT_EQ(blob.substr(3 + frame.size(), padding), std::string(padding, '\0'));
    EXPECT_EQ(get_u64(blob, blob.size() - 8), blob.size() - 8);

    ZSTD_frameHeader header{};
    // Zero means the header was read whole; a positive result would be the number of bytes still
    // wanted. The window must be 2^27 even for the empty stream, and the content size stays
    // unknown, so neither is fitted to the input.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    EXPECT_EQ(header.frameType, ZSTD_frame);
    EXPECT_EQ(header.windowSize, std::uint64_t{1} << 27);
    EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(header.checksumFlag, 1u);
    EXPECT_EQ(header.dictID, 0u);
    EXPECT_EQ(decode_frame(frame), stream);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlobLayout,
                         ::testing::Values(layout_case{0, 1, 1},  // the first and only call ends the frame
                                           layout_case{1, 1, 1}, layout_case{100, 3, 2},
                                           layout_case{3 << 20, 3, 3},    // several jobs
                                           layout_case{400000, 16, 2}));  // long-distance matching

// --- reproducibility ----------------------------------------------------------

TEST(Reproducibility, ThreadCountDoesNotChangeTheBytes) {
    struct test_case {
        int level;
        std::string stream;
    };
    // Level 16 brings in long-distance matching, whose state is shared between
    // jobs; the far repeats give it something to find.
    const std::vector<test_case> cases = {{3, sample_bytes(5 << 20, 3)}, {16, repeated_pieces(5 << 20, 4)}};
    // With frames, more than one thread compresses whole frames side by side
    // instead of one frame's jobs: the bytes must not show it either.
    for (const test_case& c : cases) {
        // 0 asks for one frame. On these 5 MiB streams the other sizes give five frames of 1 MiB,
        // or one of 3 MiB and one of 2 MiB, so a shorter last frame is covered as well.
        for (std::uint64_t frame_size : {std::uint64_t{0}, std::uint64_t{1} << 20, std::uint64_t{3} << 20}) {
            compress_options options;
            options.level = c.level;
            options.job_size = 1 << 20;  // several jobs (zstd raises it to its overlap, 2-16 MiB)
            options.frame_size = frame_size;
            options.threads = 1;
            const std::string reference = wrap_blob(c.stream, options);
            // One thread is run again against its own reference, which shows that two equal runs
            // agree before other thread counts are compared.
            for (int threads : {1, 2, 5}) {
                options.threads = threads;
                EXPECT_EQ(wrap_blob(c.stream, options), reference)
                    << "level " << c.level << ", frames of " << frame_size << ", threads " << threads;
            }
        }
    }
}

// The decoded size of each frame of a blob, in order.
std::vector<std::uint64_t> frame_contents(const std::string& blob) {
    std::vector<std::uint64_t> contents;
    // Starts behind the three magic bytes and steps from frame to frame until zstd finds no frame,
    // which happens at the padding or the trailer. The size is read from the frame's header, so
    // these frames must carry one, unlike the single frame in BlobLayout; otherwise the list would
    // hold zstd's marker for an unknown size.
    for (std::size_t at = 3;;) {
        std::size_t length = ZSTD_findFrameCompressedSize(blob.data() + at, blob.size() - at);
        if (ZSTD_isError(length)) break;
        contents.push_back(ZSTD_getFrameContentSize(blob.data() + at, blob.size() - at));
        at += length;
    }
    return contents;
}

// From 16 MiB frames on the first one is a sixteenth of the others, however
// many threads compress them; smaller frames are all of the size asked for.
TEST(Frames, FramesOf16MiBOrMoreBeginWithASixteenth) {
    constexpr std::uint64_t mib = 1 << 20;
    const std::string stream = repeated_pieces(40 * mib, 5);
    // The sizes in each row add up to the 40 MiB stream. For 16 MiB frames they are 1 + 16 + 16 +
    // 7, the first being 16 / 16; for 32 MiB, 2 + 32 + 6. At 15 MiB the rule does not apply: 15 +
    // 15 + 10.
    struct shape {
        std::uint64_t frame_size;
        std::vector<std::uint64_t> contents;
    } shapes[] = {
        {16 * mib, {mib, 16 * mib, 16 * mib, 7 * mib}},
        {15 * mib, {15 * mib, 15 * mib, 10 * mib}},
        {32 * mib, {2 * mib, 32 * mib, 6 * mib}},
    };
    for (const shape& expected : shapes) {
        for (int threads : {1, 3}) {
            compress_options options;
            options.level = 1;
            options.frame_size = expected.frame_size;
            options.threads = threads;
            EXPECT_EQ(frame_contents(wrap_blob(stream, options)), expected.contents)
                << "frames of " << expected.frame_size << ", threads " << threads;
        }
    }
}

// --- names --------------------------------------------------------------------

struct name_case {
    std::u16string name;
    std::optional<name_issue> issue;
};

TEST(Names, StoredNameRules) {
    const std::u16string long_component(255, u'x');
    // Three components of 255 with their separators make 3 * 256 = 768 units, and 1023 - 768 = 255
    // more reach both limits exactly. One further y breaks the total and the component limit at
    // once, and too_long is expected, so the total is judged first.
    const std::u16string longest = long_component + u'\\' + long_component + u'\\' + long_component + u'\\' +
                                   std::u16string(1023 - 3 * 256, u'y');
    // A device name counts up to the first dot and without trailing spaces, so "Nul.tar.gz" and
    // "nul .txt" are refused, while com10, lpt and CONSOLE.txt are no devices. A leading slash of
    // either kind is absolute, but '/' further in is a forbidden character, since stored names use
    // backslashes. The literal with \x1f is split because a b right after it would be read as part
    // of the hex number.
    const std::vector<name_case> cases = {
        {u"app.dll", std::nullopt},
        {u"a.b\\c d\\e", std::nullopt},
        {u"CONSOLE.txt", std::nullopt},
        {u"com10", std::nullopt},
        {u"lpt", std::nullopt},
        {u"x\\.hidden", std::nullopt},
        {u"\U0001F600.txt", std::nullopt},
        {longest, std::nullopt},
        {u"", name_issue::empty},
        {u"\\abs", name_issue::absolute},
        {u"/abs", name_issue::absolute},
        {u"a\\\\b", name_issue::empty_component},
        {u"a\\", name_issue::empty_component},
        {u".", name_issue::dot_component},
        {u"a\\..\\b", name_issue::dot_component},
        {u"C:x", name_issue::forbidden_character},
        {u"a\\b:stream", name_issue::forbidden_character},
        {u"a/b", name_issue::forbidden_character},
        {u"a<b", name_issue::forbidden_character},
        {u"a>b", name_issue::forbidden_character},
        {u"a\"b", name_issue::forbidden_character},
        {u"a|b", name_issue::forbidden_character},
        {u"a?b", name_issue::forbidden_character},
        {u"a*b", name_issue::forbidden_character},
        {std::u16string(u"a\x1f"
                        u"b"),
         name_issue::control_character},
        {std::u16string(u"a\tb"), name_issue::control_character},
        {u"dir.\\x", name_issue::trailing_dot_or_space},
        {u"x ", name_issue::trailing_dot_or_space},
        {u"CON", name_issue::reserved_device_name},
        {u"sub\\aux.txt", name_issue::reserved_device_name},
        {u"Nul.tar.gz", name_issue::reserved_device_name},
        {u"nul .txt", name_issue::reserved_device_name},
        {u"prn\\x", name_issue::reserved_device_name},
        {u"COM1", name_issue::reserved_device_name},
        {u"lpt9.dll", name_issue::reserved_device_name},
        {u"COM\u00B9", name_issue::reserved_device_name},
        {u"conin$", name_issue::reserved_device_name},
        {longest + u'y', name_issue::too_long},
        {std::u16string(256, u'x'), name_issue::component_too_long},
        {std::u16string(u"a") + static_cast<char16_t>(0xD83D), name_issue::invalid_utf16},
        {std::u16string(1, static_cast<char16_t>(0xDE00)) + u"b", name_issue::invalid_utf16},
    };
    for (const name_case& c : cases) {
        std::optional<name_problem> problem = check_name(c.name);
        // Cut to 40 units so that the long names do not flood the message. Names with half a
        // surrogate pair come through here too, so display_utf8 has to cope with invalid UTF-16.
        std::string shown = display_utf8(c.name.substr(0, 40));
        if (!c.issue) {
            EXPECT_FALSE(problem) << "'" << shown << "': " << problem->detail;
        } else {
            // ASSERT, because the next line reads through problem. It ends the whole test, so the
            // cases after a wrongly accepted name are not run.
            ASSERT_TRUE(problem) << "'" << shown << "' accepted";
            EXPECT_EQ(problem->issue, *c.issue) << "'" << shown << "': " << problem->detail;
        }
    }
}

TEST(Names, CaseFoldingFollowsWindows) {
    EXPECT_EQ(fold_case(u"Readme.txt"), u"README.TXT");
    EXPECT_EQ(fold_case(u"\u00e4\u00f6\u00fc\u0101\u03c9\u0436"), u"\u00c4\u00d6\u00dc\u0100\u03a9\u0416");
    // One-to-one, code unit by code unit: no "SS" for sharp s, nothing outside the BMP.
    EXPECT_EQ(fold_case(u"\u00df"), u"\u00df");
    // U+10428 has a capital, U+10400, but it is stored as two surrogates, and folding unit by unit
    // leaves those as they are.
    EXPECT_EQ(fold_case(u"\U00010428"), u"\U00010428");
}

TEST(Names, Utf8IsDecodedStrictly) {
    EXPECT_EQ(utf8_to_utf16("a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"), std::u16string(u"a\u00e4\u20ac\U0001F600"));
    // In order: two overlong forms of '/', a surrogate, a value above U+10FFFF, a sequence cut
    // short, a continuation byte with no lead, a byte UTF-8 does not use, and a cut sequence after
    // a good letter. Accepting overlong forms would let one name have several spellings.
    for (const char* bad :
         {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF", "a\xC3"}) {
        EXPECT_FALSE(utf8_to_utf16(bad)) << bad;
    }
    EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t(0xD800))));
}

// --- packing a directory ------------------------------------------------------

class PackDirectory : public ::testing::Test {
protected:
    fs::path app() const { return root_.path() / "app"; }
    fs::path out() const { return root_.path() / "out"; }
    fs::path blob_path() const { return root_.path() / "out/app.blob"; }

    void SetUp() override { fs::create_directories(root_.path() / "out"); }

    void file(std::string_view relative, std::string_view content = "x") {
        write_file(root_.path() / "app" / utf8_path(relative), content);
    }

    pack_summary pack(std::string_view module = "app.dll", compress_options options = fast()) {
        // Writes to the one blob_path, so a second call in a test replaces the first blob; a test
        // that compares two has to read the first before packing again.
        pack_options packing;
        packing.compress = options;
        return pack_directory(app(), module, blob_path(), packing);
    }

    temp_dir root_{"pack"};
};

TEST_F(PackDirectory, RoundTripKeepsEveryFileAndOrdersThem) {
    const std::string big = sample_bytes((1 << 20) + 12345, 5);  // more than one read chunk
    // The module's name would sort after B.txt, so its first place shows that it is set apart. The
    // names a-b, a.txt and a/x differ in their second unit, which is 2D, 2E and, with the stored
    // backslash, 5C; that fixes their order.
    file("bin/App.dll", "MZ module");
    file("B.txt", "upper b");
    file("a.txt", "a");
    file("a/x", "under a");
    file("a-b", "dash");
    file("empty", "");
    file("deep/er/still/big.bin", big);
    file("\u00c4rger/gr\u00fc\u00df.txt", "umlauts");
    file("\u65e5\u672c.txt", "nihon");
    file("\U0001F600.txt", "emoji");
    file("\uFF21.txt", "fullwidth A");

    pack_summary summary = pack("bin/App.dll");
    std::vector<archive_record> records = read_blob(read_file(blob_path()));

    // Module first, then ascending UTF-16 code units, which puts the surrogate
    // pair of U+1F600 (0xD83D) before U+FF21.
    const std::vector<std::pair<std::u16string, std::string>> expected = {
        {u"bin\\App.dll", "MZ module"},
        {u"B.txt", "upper b"},
        {u"a-b", "dash"},
        {u"a.txt", "a"},
        {u"a\\x", "under a"},
        {u"deep\\er\\still\\big.bin", big},
        {u"empty", ""},
        {u"\u00c4rger\\gr\u00fc\u00df.txt", "umlauts"},
        {u"\u65e5\u672c.txt", "nihon"},
        {u"\U0001F600.txt", "emoji"},
        {u"\uFF21.txt", "fullwidth A"},
    };
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(records[i].name, expected[i].first) << i << ": " << display_utf8(records[i].name);
        EXPECT_EQ(records[i].content, expected[i].second) << display_utf8(records[i].name);
    }
    EXPECT_EQ(summary.files, expected.size());
    EXPECT_EQ(summary.blob_bytes, fs::file_size(blob_path()));
    // A temporary file or another by-product of packing would show up in this listing.
    EXPECT_EQ(directory_listing(out()), std::vector<std::string>{"app.blob"});
}

TEST_F(PackDirectory, SameTreeSameBytesWhateverTheThreadsOrCreationOrder) {
    // The entries stand in stored order, the module first and the rest ascending. The last part of
    // this test encodes them as they come, without sorting, so a new entry has to keep that order.
    const std::vector<std::pair<std::string, std::string>> tree = {{"app.dll", sample_bytes(1 << 20, 1)},
                                                                   {"lib/one.dll", sample_bytes(2 << 20, 2)},
                                                                   {"lib/two.dll", sample_bytes(1 << 20, 3)},
                                                                   {"res/empty", ""},
                                                                   {"res/z", "z"}};
    for (const auto& [name, content] : tree) file(name, content);
    compress_options options = fast(1);
    options.job_size = 1 << 20;
    pack("app.dll", options);
    const std::string reference = read_file(blob_path());

    options.threads = 4;
    pack("app.dll", options);
    EXPECT_EQ(read_file(blob_path()), reference);

    // The same files created in the opposite order, elsewhere.
    temp_dir other{"pack-other"};
    // Another root and another creation order can change the order in which the file system lists
    // entries, as well as paths and times; none of that may reach the blob.
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) write_file(other.path() / utf8_path(it->first), it->second);
    pack_options packing;
    packing.compress = options;
    pack_directory(other.path(), "app.dll", root_.path() / "out/other.blob", packing);
    EXPECT_EQ(read_file(root_.path() / "out/other.blob"), reference);

    // And streaming files in chunks gives what encoding in memory gives.
    std::vector<archive_record> records;
    records.push_back({u"app.dll", tree[0].second});
    for (std::size_t i = 1; i < tree.size(); ++i) {
        records.push_back({*utf8_to_utf16(tree[i].first), tree[i].second});
        std::replace(records.back().name.begin(), records.back().name.end(), u'/', u'\\');
    }
    EXPECT_EQ(wrap_blob(encode_archive(records), options), reference);
}

// The frames' cost is counted against the same archive in one frame, which
// is what packing without frames writes; nothing is counted unless asked.
TEST_F(PackDirectory, FramesAreComparedWithOneFrameOnlyWhenAsked) {
    file("app.dll", sample_bytes(3 << 20, 1));
    file("data.bin", repeated_pieces(2 << 20, 2));
    std::uint64_t one_frame = pack().blob_bytes;
    compress_options framed = fast();
    framed.frame_size = 1 << 20;
    pack_options options;
    options.compress = framed;
    EXPECT_EQ(pack_directory(app(), "app.dll", blob_path(), options).one_frame_bytes, 0u);
    options.compare_one_frame = true;
    pack_summary summary = pack_directory(app(), "app.dll", blob_path(), options);
    EXPECT_EQ(summary.one_frame_bytes, one_frame);
    EXPECT_EQ(summary.blob_bytes, fs::file_size(blob_path()));
    // A frame cannot refer back to an earlier one, so repeats in data.bin that lie in different
    // frames are lost, and each frame adds a header of its own.
    EXPECT_GT(summary.blob_bytes, one_frame);
}

// --frame-size auto keeps frames where they cost little against one frame,
// and one frame where the archive refers far back across the cuts or is too
// short to cut; whichever it keeps is the blob that asking for it writes.
TEST_F(PackDirectory, AutoKeepsFramesOnlyWhereTheyCostLittle) {
    constexpr std::uint64_t frame = 1 << 20;
    std::string block = sample_bytes(600 << 10, 7);
    struct auto_case {
        const char* what;
        std::string data;
        frames_choice choice;
    } cases[] = {
        {"text that refers only nearby", sample_bytes(5 << 20, 3), frames_choice::frames_kept},
        {"one block repeated across the cuts", block + block + block + block + block, frames_choice::frames_too_costly},
        {"shorter than two frames", sample_bytes(frame + 1000, 4), frames_choice::stream_too_short},
    };
    for (const auto_case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(app());
        file("app.dll", "MZ module");
        file("data.bin", c.data);
        pack_options options;
        options.compress = fast(2);
        options.auto_frames = true;
        options.auto_frame_size = frame;
        pack_summary summary = pack_directory(app(), "app.dll", blob_path(), options);
        std::string chosen = read_file(blob_path());
        EXPECT_EQ(summary.choice, c.choice);
        EXPECT_EQ(summary.blob_bytes, chosen.size());
        EXPECT_TRUE(inspect_blob(chosen).ok());

        compress_options asked = fast(2);
        asked.frame_size = summary.choice == frames_choice::frames_kept ? frame : 0;
        std::uint64_t written = pack("app.dll", asked).blob_bytes;
        EXPECT_EQ(read_file(blob_path()), chosen);
        if (c.choice == frames_choice::stream_too_short) continue;
        asked.frame_size = asked.frame_size == 0 ? frame : 0;
        std::uint64_t other = pack("app.dll", asked).blob_bytes;
        EXPECT_EQ(summary.frames_bytes, c.choice == frames_choice::frames_kept ? written : other);
        EXPECT_EQ(summary.one_frame_bytes, c.choice == frames_choice::frames_kept ? other : written);
        EXPECT_EQ(auto_keeps_frames(summary.frames_bytes, summary.one_frame_bytes),
                  c.choice == frames_choice::frames_kept);
    }
}

// Closing the frame can take long (the compressor's jobs finish there): the
// output it gives back meanwhile is reported, not just the final total.
TEST_F(PackDirectory, ProgressGoesOnWhileTheFrameIsClosed) {
    file("app.dll", sample_bytes(3 << 20, 1));
    file("data.bin", repeated_pieces(2 << 20, 2));
    std::vector<pack_progress> reports;
    pack_options options;
    options.compress = fast(2);
    options.progress = [&](const pack_progress& progress) { reports.push_back(progress); };
    pack_summary summary = pack_directory(app(), "app.dll", blob_path(), options);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().bytes_out, summary.blob_bytes);
    EXPECT_EQ(reports.back().bytes_in, summary.stream_bytes);
    // A report made during closing has the whole input counted but not yet the whole blob:
    // bytes_in equals stream_bytes while bytes_out lies strictly between 0 and blob_bytes. The
    // last report has both totals and does not qualify.
    bool while_closing = std::any_of(reports.begin(), reports.end(), [&](const pack_progress& p) {
        return p.bytes_in == summary.stream_bytes && p.bytes_out > 0 && p.bytes_out < summary.blob_bytes;
    });
    EXPECT_TRUE(while_closing);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].bytes_in, reports[i - 1].bytes_in);
        EXPECT_GE(reports[i].bytes_out, reports[i - 1].bytes_out);
    }
}

TEST_F(PackDirectory, ModuleIsGivenWithEitherSeparator) {
    file("bin/sub/m.dll", "module");
    file("a.txt");
    // The third form has a leading ./ and a doubled slash. Neither may reach the stored name,
    // which has to be the same for all three.
    for (std::string_view module : {"bin/sub/m.dll", "bin\\sub\\m.dll", "./bin//sub/m.dll"}) {
        pack(module);
        std::vector<archive_record> records = read_blob(read_file(blob_path()));
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.front().name, u"bin\\sub\\m.dll") << module;
    }
}

#ifndef _WIN32
TEST_F(PackDirectory, LinksInsideAreStoredAsWhatTheyShow) {
    file("app.dll", "module");
    file("real/data.txt", "data");
    // A link's target is read relative to the directory that holds the link, so real/data.txt
    // starts from app, and ../real below starts from app/nested.
    fs::create_symlink("real/data.txt", app() / "alias.txt");
    fs::create_directories(app() / "nested");
    // A link to a directory is entered like a directory. The one data file on disk is therefore
    // stored three times, under its real name and once through each link, and the archive shows no
    // trace of the links.
    fs::create_directory_symlink("../real", app() / "nested/linked");
    pack();
    std::vector<archive_record> records = read_blob(read_file(blob_path()));
    std::vector<std::pair<std::u16string, std::string>> got;
    for (const archive_record& record : records) got.emplace_back(record.name, record.content);
    const std::vector<std::pair<std::u16string, std::string>> expected = {
        {u"app.dll", "module"},
        {u"alias.txt", "data"},
        {u"nested\\linked\\data.txt", "data"},
        {u"real\\data.txt", "data"},
    };
    EXPECT_EQ(got, expected);
}
#endif

struct refusal_case {
    const char* label;
    // Runs on an application directory that already holds app.dll, so it adds just the fault. A
    // failed ASSERT inside it leaves the callback, not the test.
    std::function<void(const fs::path& app)> setup;
    std::string module;
    pack_error_kind kind;
    std::string names;  // must appear in the message
};

void touch(const fs::path& path, std::string_view content = "x") { write_file(path, content); }

class PackRefusals : public PackDirectory {};

TEST_F(PackRefusals, EveryUnsafeInputIsRefusedAndNothingIsWritten) {
    // Five of these make a path of 5 * 200 + 4 = 1004 units, within the limit of 1023; the sixth
    // makes 1205. The message expected has 1205 and not the 1210 of the file inside, so a
    // directory's name is checked before its contents.
    const std::string deep = std::string(200, 'd');
    std::vector<refusal_case> cases = {
        {"module missing", [](const fs::path&) {}, "nope.dll", pack_error_kind::module_missing, "nope.dll"},
        {"module is a directory",
         [](const fs::path& a) {
             fs::create_directories(a / "mod.dll");
             touch(a / "mod.dll/x");
         },
         "mod.dll", pack_error_kind::module_not_regular, "mod.dll"},
        {"module climbs out", [](const fs::path& a) { touch(a.parent_path() / "outside.dll"); }, "../outside.dll",
         pack_error_kind::module_outside, "../outside.dll"},
        {"module absolute", [](const fs::path&) {}, "/etc/hostname", pack_error_kind::module_outside, "/etc/hostname"},
        {"module with a drive", [](const fs::path&) {}, "C:\\app.dll", pack_error_kind::module_outside, "C:\\app.dll"},
#ifndef _WIN32
        // Names a Windows file system cannot hold in the first place.
        {"reserved name", [](const fs::path& a) { touch(a / "CON"); }, "app.dll", pack_error_kind::unsafe_name, "CON"},
        {"reserved with extension", [](const fs::path& a) { touch(a / "sub/nul.txt"); }, "app.dll",
         pack_error_kind::unsafe_name, "sub/nul.txt"},
        {"reserved directory", [](const fs::path& a) { touch(a / "Lpt1/x"); }, "app.dll", pack_error_kind::unsafe_name,
         "Lpt1"},
        {"colon", [](const fs::path& a) { touch(a / "c:x"); }, "app.dll", pack_error_kind::unsafe_name, "c:x"},
        {"less than", [](const fs::path& a) { touch(a / "a<b"); }, "app.dll", pack_error_kind::unsafe_name, "a<b"},
        {"greater than", [](const fs::path& a) { touch(a / "a>b"); }, "app.dll", pack_error_kind::unsafe_name, "a>b"},
        {"quote", [](const fs::path& a) { touch(a / "a\"b"); }, "app.dll", pack_error_kind::unsafe_name, "a\"b"},
        {"pipe", [](const fs::path& a) { touch(a / "a|b"); }, "app.dll", pack_error_kind::unsafe_name, "a|b"},
        {"question mark", [](const fs::path& a) { touch(a / "a?b"); }, "app.dll", pack_error_kind::unsafe_name, "a?b"},
        {"star", [](const fs::path& a) { touch(a / "a*b"); }, "app.dll", pack_error_kind::unsafe_name, "a*b"},
        {"control character", [](const fs::path& a) { touch(a / "bell\x07"); }, "app.dll", pack_error_kind::unsafe_name,
         "bell"},
        {"backslash in a name", [](const fs::path& a) { touch(a / "dir\\file"); }, "app.dll",
         pack_error_kind::unsafe_name, "dir\\file"},
        {"trailing dot", [](const fs::path& a) { touch(a / "name."); }, "app.dll", pack_error_kind::unsafe_name,
         "name."},
        {"trailing space", [](const fs::path& a) { touch(a / "dir /x"); }, "app.dll", pack_error_kind::unsafe_name,
         "dir "},
        {"name too long", [&](const fs::path& a) { touch(a / deep / deep / deep / deep / deep / deep / "file"); },
         "app.dll", pack_error_kind::unsafe_name, "': the stored name has 1205"},
        {"case conflict",
         [](const fs::path& a) {
             touch(a / "Readme.txt");
             touch(a / "README.TXT");
         },
         "app.dll", pack_error_kind::case_conflict, "README.TXT"},
        {"non-ASCII case conflict",
         [](const fs::path& a) {
             touch(a / utf8_path("\u00c4.txt"));
             touch(a / utf8_path("\u00e4.txt"));
         },
         "app.dll", pack_error_kind::case_conflict, "\u00e4.txt"},
        {"file where a directory is needed",
         [](const fs::path& a) {
             // Without regard to case these are one name, which cannot be a file and a directory
             // at once. That is a fault of its own kind, not a case_conflict.
             touch(a / "Data");
             touch(a / "data/x");
         },
         "app.dll", pack_error_kind::file_dir_conflict, "Data"},
        {"module in the wrong case", [](const fs::path&) {}, "APP.DLL", pack_error_kind::module_missing,
         "module 'APP.DLL': no such file in the application directory; did you mean 'app.dll'?"},
        {"name not UTF-8", [](const fs::path& a) { touch(a / "bad\xff.txt"); }, "app.dll",
         pack_error_kind::invalid_utf8, "bad\\xFF.txt"},
        {"fifo", [](const fs::path& a) { ASSERT_EQ(::mkfifo((a / "pipe").c_str(), 0600), 0); }, "app.dll",
         pack_error_kind::special_file, "pipe"},
        {"link to a fifo",
         [](const fs::path& a) {
             // A link is judged by what it leads to, and the message must name the link, not just
             // the pipe behind it.
             ASSERT_EQ(::mkfifo((a / "pipe").c_str(), 0600), 0);
             fs::create_symlink("pipe", a / "alias");
         },
         "app.dll", pack_error_kind::special_file, "alias"},
        {"link outside", [](const fs::path& a) { fs::create_symlink("/etc/hostname", a / "host"); }, "app.dll",
         pack_error_kind::link_outside, "host"},
        {"link climbing out",
         [](const fs::path& a) {
             touch(a.parent_path() / "secret");
             fs::create_symlink("../secret", a / "s");
         },
         "app.dll", pack_error_kind::link_outside, "s"},
        {"broken link", [](const fs::path& a) { fs::create_symlink("missing", a / "dangling"); }, "app.dll",
         pack_error_kind::link_broken, "dangling"},
        {"link cycle",
         [](const fs::path& a) {
             // d/up leads back to the application directory, so following it would give d/up/d/up
             // and so on without end.
             fs::create_directories(a / "d");
             fs::create_directory_symlink("..", a / "d/up");
         },
         "app.dll", pack_error_kind::link_cycle, "d/up"},
        {"module through a link outside",
         [](const fs::path& a) {
             // An ordinary file reached through such a link is link_outside, as in the case of the
             // climbing link. For the module the answer is module_outside.
             touch(a.parent_path() / "real.dll");
             fs::create_symlink("../real.dll", a / "m.dll");
         },
         "m.dll", pack_error_kind::module_outside, "m.dll"},
#endif
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case has its own tree, so what one setup leaves behind cannot cause the refusal of
        // the next.
        temp_dir scratch{"pack-refusal"};
        fs::path app_dir = scratch.path() / "app";
        touch(app_dir / "app.dll", "module");
        c.setup(app_dir);
        // An older blob stands at the output path. After the refusal it must have its old bytes
        // and be alone in its directory, which shows that nothing was written over it or left
        // beside it.
        write_file(scratch.path() / "out/app.blob", "old blob");
        pack_options options;
        options.compress = fast();
        try {
            pack_directory(app_dir, c.module, scratch.path() / "out/app.blob", options);
            ADD_FAILURE() << "accepted";
        } catch (const pack_error& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.names), std::string::npos) << error.what();
        }
        EXPECT_EQ(read_file(scratch.path() / "out/app.blob"), "old blob");
        EXPECT_EQ(directory_listing(scratch.path() / "out"), std::vector<std::string>{"app.blob"});
    }
}

TEST_F(PackRefusals, OutputInsideTheApplicationDirectory) {
    file("app.dll", "module");
    pack_options options;
    options.compress = fast();
    try {
        // A blob inside the tree would itself be among the files to pack, so a second run would
        // take in the result of the first.
        pack_directory(app(), "app.dll", app() / "app.blob", options);
        ADD_FAILURE() << "accepted";
    } catch (const pack_error& error) {
        EXPECT_EQ(error.kind(), pack_error_kind::output_inside) << error.what();
    }
    EXPECT_FALSE(fs::exists(app() / "app.blob"));
}

TEST_F(PackRefusals, FailureMidwayLeavesNoOutput) {
    // Both files are 3 MiB and app.dll goes first as the module, so the first progress report is
    // expected while later.bin still has bytes to be read. With small files the change could come
    // too late to be noticed.
    file("app.dll", sample_bytes(3 << 20, 1));
    file("later.bin", sample_bytes(3 << 20, 2));
    write_file(blob_path(), "old blob");

    struct test_case {
        const char* label;
        std::function<void()> on_first_progress;
        std::optional<pack_error_kind> kind;  // nullopt: the callback's own exception
    };
    const std::vector<test_case> cases = {
        {"callback throws", [] { throw std::runtime_error("stop"); }, std::nullopt},
        {"a file shrinks", [&] { fs::resize_file(app() / "later.bin", 1000); }, pack_error_kind::changed_while_packing},
        {"a file grows", [&] { write_file(app() / "later.bin", sample_bytes((3 << 20) + 1, 2)); },
         pack_error_kind::changed_while_packing},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.label);
        // The case before may have left the file shorter or longer, so it gets its starting size
        // back.
        write_file(app() / "later.bin", sample_bytes(3 << 20, 2));
        bool fired = false;
        pack_options options;
        options.compress = fast(2);
        options.progress = [&](const pack_progress&) {
            // The callback is called many times, but the fault must happen once: a second write to
            // later.bin would disturb the state that the packer is meant to detect.
            if (!fired) {
                fired = true;
                c.on_first_progress();
            }
        };
        try {
            pack_directory(app(), "app.dll", blob_path(), options);
            ADD_FAILURE() << "packed";
        } catch (const pack_error& error) {
            // This handler stands before the one for runtime_error so that the packer's own errors
            // are judged by their kind. In the case whose callback throws, kind is empty, and
            // arriving here means that the callback's exception was replaced on the way.
            ASSERT_TRUE(c.kind) << error.what();
            EXPECT_EQ(error.kind(), *c.kind) << error.what();
            EXPECT_NE(std::string(error.what()).find("later.bin"), std::string::npos) << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_FALSE(c.kind) << error.what();
        }
        // Packing had already begun here, so this covers output produced before the failure: it
        // must neither have touched the old blob nor remain under another name.
        EXPECT_EQ(read_file(blob_path()), "old blob");
        EXPECT_EQ(directory_listing(out()), std::vector<std::string>{"app.blob"});
    }
}

// --- listing and verifying ----------------------------------------------------

TEST(Inspect, GoodBlob) {
    std::string stream = good_stream();
    std::string blob = wrap_blob(stream, fast(2));
    blob_inspection inspection = inspect_blob(blob);
    ASSERT_TRUE(inspection.ok()) << inspection.error;
    EXPECT_TRUE(inspection.notes.empty());
    ASSERT_EQ(inspection.records.size(), 3u);
    EXPECT_EQ(inspection.records[0].name, u"app.dll");
    EXPECT_EQ(inspection.records[0].size, 300000u);
    EXPECT_EQ(inspection.records[1].name, u"data\\b.txt");
    // The offset is where the record begins, not its content. app.dll takes 16 bytes for seven
    // letters and the terminator, 8 for the size and 300000 of content, so the second record
    // begins at 300024.
    EXPECT_EQ(inspection.records[1].offset, 16u + 8 + 300000);
    EXPECT_EQ(inspection.records[2].size, 0u);
    EXPECT_EQ(inspection.decoded_bytes, stream.size());
    EXPECT_EQ(inspection.blob_bytes, blob.size());
    EXPECT_EQ(inspection.frame.window_size, std::uint64_t{1} << 27);
    EXPECT_GT(inspection.frame.blocks, 1u);
    // Magic, frame, padding and trailer must account for the blob to the last byte.
    EXPECT_EQ(3 + inspection.frame.frame_size + inspection.frame.padding + 8, blob.size());
}

TEST(Inspect, TolerableDeviationsAreNotes) {
    const std::string stream = good_stream();
    // ZSTD_compress knows the input's size from the start and writes it into the header, which the
    // packer's single frame does not have. The buffer begins at the worst-case size and is then
    // cut to what was produced.
    std::string one_shot(ZSTD_compressBound(stream.size()), '\0');
    one_shot.resize(ZSTD_compress(one_shot.data(), one_shot.size(), stream.data(), stream.size(), 1));
    struct test_case {
        const char* label;
        std::string blob;
        std::string note;
    };
    const std::vector<test_case> cases = {
        {"smaller window", assemble(raw_frame(stream, 20)), "window of 1048576 bytes"},
        {"content size in the header", assemble(one_shot), "content size"},
        {"no checksum", assemble(raw_frame(stream)), "no content checksum"},
        {"module without .dll", wrap_blob(encode_archive({{u"app.exe", "x"}}), fast()), "'app.exe'"},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.label);
        blob_inspection inspection = inspect_blob(c.blob);
        EXPECT_TRUE(inspection.ok()) << inspection.error;
        // app.exe takes 2 * 8 bytes for its name and terminator, 8 for the size, 1 of content and
        // 2 for the end marker, 27 together. The label is compared as a std::string, so the text
        // counts and not the pointer.
        EXPECT_EQ(inspection.decoded_bytes,
                  c.label == std::string("module without .dll") ? 2 * 8 + 8 + 1 + 2 : stream.size());
        // One blob can give several notes: the hand-built frame with the smaller window also lacks
        // a checksum. So the row's note is looked for among them all, not just in first place.
        bool found = std::any_of(inspection.notes.begin(), inspection.notes.end(),
                                 [&](const std::string& note) { return note.find(c.note) != std::string::npos; });
        EXPECT_TRUE(found) << (inspection.notes.empty() ? "no notes" : inspection.notes.front());
    }
}

struct damage_case {
    const char* label;
    std::function<std::string()> make;
    blob_fault_kind fault;
    std::string where;  // a piece of the message that locates the fault
};

std::string with_byte(std::string blob, std::size_t at, char value) {
    // at() throws on an offset past the end, so a miscounted position shows as an error and not as
    // a write outside the string.
    blob.at(at) = value;
    return blob;
}

TEST(Inspect, DamagedBlobsAreRejectedWithTheirPlace) {
    const std::string stream = good_stream();
    const std::string good = wrap_blob(stream, fast());
    const std::string frame = frame_of(good);
    // A blob with some padding, to have padding to damage.
    std::string padded;
    // Adds one content byte at a time until magic plus frame is not a multiple of 8, for then
    // there is padding. The empty() test has to come first, because frame_of needs a blob to look
    // at.
    for (std::size_t extra = 0; padded.empty() || (3 + frame_of(padded).size()) % 8 == 0; ++extra) {
        padded = wrap_blob(encode_archive({{u"app.dll", sample_bytes(1000 + extra, 1)}}), fast());
    }
    const std::size_t padded_frame = frame_of(padded).size();
    // The six bytes are zstd's four magic bytes, the descriptor and the window byte. The first
    // block header is therefore at blob offset 9, the place that the corrupt block case expects in
    // its message.
    const std::size_t first_block = 3 + 6;  // magic, then the 6-byte frame header this packer writes

    // The archive is captured by value because the returned function runs later, when the argument
    // may be gone.
    auto wrapped = [](const std::string& archive) { return [archive] { return wrap_blob(archive, fast()); }; };
    std::string long_name;
    append_record(long_name, std::u16string(1024, u'n'), "x");
    append_end_marker(long_name);
    std::string past_end;
    // The header promises 100 bytes of content and 10 follow, so the record runs past the end of
    // the stream.
    append_record_header(past_end, u"app.dll", 100);
    past_end += std::string(10, 'c');
    std::string no_end = good_stream();
    // Takes off the two-byte end marker, so the stream stops exactly after the last whole record.
    no_end.resize(no_end.size() - 2);
    // The lengths are given because both strings contain zero bytes. This one stops halfway
    // through its third code unit; the next has the name a, its terminator and three of the eight
    // size bytes.
    std::string odd_name("a\0p\0p", 5);
    std::string cut_size("a\0\0\0\1\0\0", 7);

    // assemble gives the bent frames a fitting trailer, so the frame's own fault is what is found.
    // A skippable frame behind the good one is second_frame, but a second zstd frame is decoded as
    // more of the same stream, so its content is data after the end marker. In the reserved block
    // case, 0x06 sets both type bits of the first block header, and type 3 is reserved.
    const std::vector<damage_case> cases = {
        {"empty file", [] { return std::string(); }, blob_fault_kind::too_short, "0 bytes"},
        {"no room for a trailer", [] { return std::string("ZPK\x28\xB5\x2F\xFD", 7); }, blob_fault_kind::too_short,
         "7 bytes"},
        {"bad header", [&] { return with_byte(good, 2, 'X'); }, blob_fault_kind::bad_magic, "offset 0"},
        {"no frame", [&] { return assemble(std::string(16, 'g')); }, blob_fault_kind::not_a_frame, "offset 3"},
        {"skippable frame", [] { return assemble(std::string("\x50\x2A\x4D\x18\x04\0\0\0abcd", 12)); },
         blob_fault_kind::skippable_frame, "offset 3"},
        {"window too large", [&] { return assemble(raw_frame(stream, 28)); }, blob_fault_kind::window_too_large,
         "256.0 MiB"},
        {"dictionary", [&] { return assemble(raw_frame(stream, 27, 42)); }, blob_fault_kind::dictionary,
         "dictionary 42"},
        {"truncated frame", [&] { return assemble(frame.substr(0, frame.size() - 20)); },
         blob_fault_kind::truncated_frame, "blob offset"},
        {"truncated blob", [&] { return good.substr(0, good.size() / 2); }, blob_fault_kind::truncated_frame,
         "blob offset"},
        {"reserved block type",
         [&] { return with_byte(good, first_block, static_cast<char>(good[first_block] | 0x06)); },
         blob_fault_kind::reserved_block, "block #1"},
        {"corrupt block",
         [&] {
             // The three-byte block header stays whole, so the block is still found and measured;
             // the 64 bytes behind it spoil its content.
             std::string bad = good;
             std::fill(bad.begin() + first_block + 3, bad.begin() + first_block + 3 + 64, '\xFF');
             return bad;
         },
         blob_fault_kind::corrupt_frame, "block #1 at blob offset 9"},
        {"skippable frame after the frame",
         [&] { return assemble(frame + std::string("\x50\x2A\x4D\x18\x04\0\0\0abcd", 12)); },
         blob_fault_kind::second_frame, "offset " + std::to_string(3 + frame.size())},
        {"frame after the end marker", [&] { return assemble(frame + frame); }, blob_fault_kind::data_after_end_marker,
         "decoded offset " + std::to_string(stream.size())},
        {"flipped byte in a stored block",
         [&] {
             // Bytes that do not compress are stored as they are: only the
             // frame's checksum can notice the damage.
             std::mt19937 random(5);
             std::string noise(200000, '\0');
             for (char& byte : noise) byte = static_cast<char>(random());
             std::string bad = wrap_blob(encode_archive({{u"app.dll", noise}}), fast());
             // Bits 1 and 2 of the block header are the type, and 0 is a stored block. In a
             // compressed block the flip below could break the decoding itself, and the case would
             // no longer test the checksum.
             EXPECT_EQ((bad[3 + 6] >> 1) & 3, 0) << "the first block is not a stored one";
             // The first block's content starts at 3 + 6 + 3. A thousand bytes further on is past
             // the record's 24 bytes of name and size, so the flip hits the file's content and the
             // archive's structure stays right.
             bad[3 + 6 + 3 + 1000] ^= 0x20;
             return bad;
         },
         blob_fault_kind::corrupt_frame, "frame #1 at blob offset 3"},
        {"padding too long", [&] { return assemble(frame, 8); }, blob_fault_kind::padding_too_long, "at most 7"},
        {"nonzero padding", [&] { return with_byte(padded, 3 + padded_frame, 1); }, blob_fault_kind::nonzero_padding,
         "offset " + std::to_string(3 + padded_frame)},
        {"misaligned", [&] { return assemble(frame_of(padded), 0, false); }, blob_fault_kind::misaligned,
         "multiple of 8"},
        {"bad trailer", [&] { return with_byte(good, good.size() - 8, static_cast<char>(good[good.size() - 8] + 8)); },
         blob_fault_kind::bad_trailer, "offset " + std::to_string(good.size() - 8)},
        {"empty stream", wrapped(""), blob_fault_kind::missing_end_marker, "empty"},
        {"no records", wrapped(std::string(2, '\0')), blob_fault_kind::no_records, "module"},
        {"record past the stream", wrapped(past_end), blob_fault_kind::truncated_content, "record #1 'app.dll'"},
        {"missing end marker", wrapped(no_end), blob_fault_kind::missing_end_marker, "record #3 'z.bin'"},
        {"garbage after the end marker", wrapped(stream + "junk"), blob_fault_kind::data_after_end_marker,
         "decoded offset " + std::to_string(stream.size())},
        {"stream ends in a name", wrapped(odd_name), blob_fault_kind::truncated_name, "record #1"},
        {"stream ends in a size", wrapped(cut_size), blob_fault_kind::truncated_size, "record #1 'a'"},
        {"name too long", wrapped(long_name), blob_fault_kind::name_too_long, "1023"},
        {"unsafe name", wrapped(encode_archive({{u"app.dll", "m"}, {u"..\\evil.dll", "e"}})),
         blob_fault_kind::unsafe_name, "record #2"},
        {"duplicate ignoring case", wrapped(encode_archive({{u"app.dll", "m"}, {u"APP.DLL", "e"}})),
         blob_fault_kind::duplicate_name, "record #2 'APP.DLL'"},
        {"file and directory", wrapped(encode_archive({{u"app.dll", "m"}, {u"lib", "f"}, {u"LIB\\x", "e"}})),
         blob_fault_kind::name_conflict, "record #3"},
        {"directory then file", wrapped(encode_archive({{u"app.dll", "m"}, {u"lib\\x", "f"}, {u"Lib", "e"}})),
         blob_fault_kind::name_conflict, "record #3"},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string blob = c.make();
        blob_inspection inspection = inspect_blob(blob);
        // Compared as text so that a failure prints the names of the faults; the std::string on
        // one side makes it a comparison of characters, not of pointers.
        EXPECT_EQ(fault_name(inspection.fault), std::string(fault_name(c.fault))) << inspection.error;
        EXPECT_NE(inspection.error.find(c.where), std::string::npos) << inspection.error;
        // What inspect_blob reports in its result, read_blob has to report by throwing, for the
        // same blobs.
        EXPECT_THROW(read_blob(blob), std::runtime_error);
    }
}

TEST(Inspect, FileAndMemoryAgree) {
    temp_dir dir{"pack"};
    std::string blob = wrap_blob(good_stream(), fast());
    write_file(dir.path() / "good.blob", blob);
    write_file(dir.path() / "bad.blob", blob.substr(0, blob.size() - 1));
    EXPECT_TRUE(inspect_blob_file(dir.path() / "good.blob").ok());
    // The same cut blob goes through both readers. The test does not fix which fault a missing
    // last byte is, just that both give the same one.
    EXPECT_EQ(inspect_blob_file(dir.path() / "bad.blob").fault, inspect_blob(blob.substr(0, blob.size() - 1)).fault);
    // A file that cannot be opened is also a fault in the result, not an exception, so callers
    // have one way to learn of a failure.
    EXPECT_EQ(inspect_blob_file(dir.path() / "missing.blob").fault, blob_fault_kind::io);
}

// A build tool reads the depfile: every file of the application directory,
// every directory holding one (its entries change when a file comes or goes)
// and the other inputs, in make syntax with spaces and '#' escaped.
TEST(Depfile, NamesEveryFileAndDirectoryInMakeSyntax) {
    temp_dir dir{"pack"};
    write_file(dir.path() / "app/app.dll", "module");
    write_file(dir.path() / "app/sub dir/a#b.txt", "data");
    write_file(dir.path() / "stub", "stub");
    write_depfile(dir.path() / "out.d", dir.path() / "out.zpk", dir.path() / "app", "app.dll", {dir.path() / "stub"});
    std::string text = read_file(dir.path() / "out.d");
    auto escaped = [](const fs::path& path) {
        std::string out;
        for (char c : path.generic_string()) {
            if (c == ' ' || c == '#') out.push_back('\\');
            out.push_back(c);
        }
        return out;
    };
    fs::path root = fs::absolute(dir.path());
    EXPECT_EQ(text.rfind(escaped(root / "out.zpk") + ":", 0), 0u) << text;
    for (const fs::path& input :
         {root / "app", root / "app/app.dll", root / "app/sub dir", root / "app/sub dir/a#b.txt", root / "stub"}) {
        // The space before and the line end after belong to the search, because root/app is also
        // the beginning of the paths below it and would be found there. The last entry has no
        // continuation backslash, hence the two forms.
        bool listed = text.find(" " + escaped(input) + " \\\n") != std::string::npos ||
                      text.find(" " + escaped(input) + "\n") != std::string::npos;
        EXPECT_TRUE(listed) << escaped(input) << "\n" << text;
    }
}

// --- the command --------------------------------------------------------------

#if !defined(_WIN32) && defined(MORVEL_PACK_COMMAND)

struct command_result {
    int status;
    std::string out;
    std::string err;
};

command_result run_command(const temp_dir& dir, const std::string& arguments) {
    fs::path out = dir.path() / "stdout.txt";
    fs::path err = dir.path() / "stderr.txt";
    // The cd lets the arguments use relative names such as a.blob. The paths stand in single
    // quotes and so must contain none, while the arguments are passed bare for the shell to split
    // at spaces.
    std::string line = "cd '" + dir.path().string() + "' && '" MORVEL_PACK_COMMAND "' " + arguments + " >'" +
                       out.string() + "' 2>'" + err.string() + "'";
    // The command as a user runs it, through the shell with its output redirected.
    int raw = std::system(line.c_str());  // NOLINT(cert-env33-c)
    // WEXITSTATUS has a meaning only after a normal exit. If the shell was ended by a signal the
    // status becomes -1, which no case expects.
    command_result result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
    fs::remove(out);
    fs::remove(err);
    return result;
}

TEST(Command, StatusesAndMessages) {
    temp_dir dir{"pack"};
    const std::string module = module_images::pe({});
    write_file(dir.path() / "app/app.dll", module);
    write_file(dir.path() / "app/sub/data.txt", "data");
    write_file(dir.path() / "bad/app.dll", module);
    write_file(dir.path() / "bad/aux.txt", "device");
    write_file(dir.path() / "text/app.dll", "module");
    module_images::pe_shape importing;
    importing.imports = {"KERNEL32.dll", "helper.dll", "gone.dll"};
    write_file(dir.path() / "imports/bin/App.dll", module_images::pe(importing));
    write_file(dir.path() / "imports/bin/helper.dll", module);

    struct test_case {
        std::string arguments;
        int status;
        std::string out;  // expected in stdout
        std::string err;  // expected in stderr; empty: stderr must stay empty
    };
    const std::vector<test_case> cases = {
        {"--help", 0, "Usage:", ""},
        {"-h", 0, "morvel-pack list [--json] BLOB|EXE", ""},
        {"--version", 0, "morvel-pack ", ""},
        {"pack --help", 0, "--module REL", ""},
        {"", 2, "", "morvel-pack: a command is needed"},
        {"frobnicate", 2, "", "morvel-pack: unknown command 'frobnicate'"},
        {"pack --output a.blob app", 2, "", "morvel-pack: pack needs --module"},
        {"pack --module app.dll app", 2, "", "morvel-pack: pack needs --output"},
        {"pack --module app.dll --output a.blob", 2, "", "APP_DIR"},
        {"pack --module app.dll --output a.blob --level 0 app", 2, "", "--level must be between 1 and 22"},
        {"pack --module app.dll --output a.blob --level x app", 2, "", "--level needs a whole number"},
        {"pack --module app.dll --output a.blob --threads -1 app", 2, "", "--threads needs a whole number"},
        {"pack --module app.dll --output a.blob --bogus app", 2, "", "unknown option '--bogus'"},
        {"pack --module app.dll --output a.blob app other", 2, "", "only one APP_DIR"},
        {"pack --module app.dll --output bad.blob bad", 1, "",
         "morvel-pack: cannot pack 'aux.txt': 'aux.txt' is a reserved"},
        {"pack --module nope.dll --output a.blob app", 1, "", "morvel-pack: module 'nope.dll'"},
        {"pack --module app.dll --output t.blob text", 1, "",
         "morvel-pack: module 'app.dll' is neither a Windows DLL nor a Linux shared object"},
        {"pack --no-module-check --module app.dll --output t.blob text", 0, "", ""},
        {"pack --module bin/app.dll --output i.blob imports", 1, "", "did you mean 'bin/App.dll'?"},
        {"pack --module bin/App.dll --output i.blob imports", 0, "",
         "morvel-pack: warning: 'gone.dll', needed by 'bin/App.dll', is neither in the application directory nor a "
         "known Windows system library\n"},
        // Not a terminal: packs silently.
        {"pack --module=app.dll --output=a.blob --level=1 --threads=2 app", 0, "", ""},
        {"list a.blob", 0, "           4  sub\\data.txt\n2 files, ", ""},
        {"list", 2, "", "list needs BLOB|EXE"},
        {"list a.blob", 0, "\none frame, decoded in sequence", ""},
        {"pack --frame-size none --module app.dll --output n.blob app", 0, "", ""},
        {"pack --frame-size 1M --frame-size auto --module app.dll --output n.blob app", 2, "",
         "--frame-size is given twice; it takes one value"},
        {"pack --frame-size nine --module app.dll --output n.blob app", 2, "", "--frame-size needs a size such as 64M"},
        {"verify a.blob", 0, "2 files, ", ""},
        // app.dll is a PE image of the module check's making, but no launcher.
        {"verify app/app.dll", 1, "", "morvel-pack: app/app.dll: the PE alignment is zero"},
        {"list missing.blob", 1, "", "morvel-pack: missing.blob: cannot open"},
        {"list app/app.dll", 1, "", "morvel-pack: app/app.dll: the PE alignment is zero"},
        {"exe --output a.exe app", 2, "", "exe needs --module REL (or --blob BLOB)"},
        {"exe --module app.dll app", 2, "", "exe needs --output EXE"},
        {"exe --module app.dll --blob a.blob --output a.exe", 2, "", "exe takes --blob or --module and APP_DIR"},
        {"exe --target mac --module app.dll --output a.exe app", 2, "", "--target is windows or linux, not 'mac'"},
        {"exe -q --version 1.2.3 --stub app/app.dll --module app.dll --output a.exe app", 1, "",
         "invalid version \"1.2.3\": it must be four dot-separated decimal numbers"},
        {"exe --stub app/app.dll --module app.dll --output a.exe app", 1, "",
         "no --company given, using the default \"Orsa_Solutions_LLC\""},
        {"exe -q --stub app/app.dll --module app.dll --output a.exe app", 1, "", "stub: the PE alignment is zero"},
        {"exe -q --target linux --stub app/app.dll --blob a.blob --output a.exe", 1, "",
         "stub 'app/app.dll': not a Linux executable"},
        {"exe -q --stub a.blob --company x --product y --version 1.0.0.0 --blob a.blob --output a.exe", 1, "",
         "stub 'a.blob': not a Windows executable"},
        // A cached launcher's unpack outlives the run: no per-run name.
        {"exe -q --cached --template {TEMP}/x-{pid} --stub app/app.dll --module app.dll --output a.exe app", 1, "",
         "its template must name no per-run variable; \"{TEMP}\\x-{pid}\" names {PID}"},
        {"exe -q --cached --template={HOME}/{Time_US} --stub app/app.dll --module app.dll --output a.exe app", 1, "",
         "names {TIME_US}"},
        {"exe -q --cached --template {HOME}/{VERSION}-{PAYLOAD_ID} --stub app/app.dll --module app.dll --output a.exe "
         "app",
         1, "", "stub: the PE alignment is zero"},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.arguments);
        command_result result = run_command(dir, c.arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        if (c.err.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.err.rfind("morvel-pack: ", 0), 0u) << result.err;
            EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        }
    }
    EXPECT_FALSE(fs::exists(dir.path() / "bad.blob"));
    EXPECT_EQ(read_blob(read_file(dir.path() / "t.blob")).front().content, "module");
    EXPECT_FALSE(fs::exists(dir.path() / "a.exe"));
}

TEST(Command, ListShowsADamagedBlobsPlace) {
    temp_dir dir{"pack"};
    std::string blob = wrap_blob(good_stream(), fast());
    // The trailer is little-endian and its right value is a multiple of 8, so flipping bit 0 of
    // its first byte makes it one too large. What stands before it stays good, so the trailer is
    // what the message must name.
    blob[blob.size() - 8] ^= 1;
    write_file(dir.path() / "bad.blob", blob);
    command_result result = run_command(dir, "list bad.blob");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("morvel-pack: bad.blob: the trailer at blob offset"), std::string::npos) << result.err;
}

#endif

}  // namespace
