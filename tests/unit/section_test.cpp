// The payload section a launcher reads from its own image, as the packer
// writes it, and every way a damaged one must be refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "exe.h"
#include "payload/section.h"
#include "platform/little_endian.h"

namespace {

namespace pack = morvel::pack;

// A null string becomes visible text, because building a std::u16string from a null pointer is
// undefined; a value that was not set then shows up as a failed comparison instead of a crash.
std::u16string text(const char16_t* value) { return value == nullptr ? u"(null)" : std::u16string(value); }

// The section lives in an 8-byte aligned buffer, as in a mapped image.
struct aligned_section {
    // Rounds up to whole 8-byte words and adds one more, so storage has an element even for empty
    // input: 70 bytes give 77 / 8 + 1 = 10 words, 80 bytes. The words past the copied bytes are
    // zero.
    explicit aligned_section(const std::string& bytes) : storage((bytes.size() + 7) / 8 + 1) {
        std::memcpy(storage.data(), bytes.data(), bytes.size());
        size = bytes.size();
    }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(storage.data()); }
    std::vector<std::uint64_t> storage;
    // The exact byte count without the zero padding; tests pass this to the reader, not the
    // storage's length.
    std::size_t size = 0;
};

TEST(exe_payload_section, ReadsWhatThePackerWrites) {
    pack::exe_build_values values;
    // The braces must come back as they went in: reading a section does not expand them. The Ω and
    // ü below check the way from narrow strings to UTF-16.
    values.unpack_template = "{CACHE_DIR}\\Ωmega\\.run{PID}";
    values.company = "Smith & \"Sons\"";
    values.product = "Zürich Viewer";
    values.version = "65535.0.7.12";
    std::string blob = "ZPK and whatever follows";
    aligned_section section(pack::make_payload_section(values, blob));

    payload_section contents = {};
    ASSERT_TRUE(payload_section_read(section.data(), section.size, &contents));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(contents.blob), contents.blob_size), blob);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(contents.blob) % 16, 0u);
    EXPECT_EQ(text(contents.values.unpack_template), u"{CACHE_DIR}\\Ωmega\\.run{PID}");
    EXPECT_EQ(text(contents.values.company), u"Smith & \"Sons\"");
    EXPECT_EQ(text(contents.values.product), u"Zürich Viewer");
    EXPECT_EQ(text(contents.values.version), u"65535.0.7.12");

    // The packer's own reader must accept the same section. Its input is a temporary that is gone
    // after this statement, and the checks below use the blob's size, not its bytes.
    pack::exe_payload_section back = pack::read_payload_section(pack::make_payload_section(values, blob));
    EXPECT_EQ(back.values.product, values.product);
    EXPECT_EQ(back.blob_size, blob.size());
}

TEST(exe_payload_section, ACachedBuildCarriesItsPayloadIdAndMarker) {
    pack::exe_build_values values;
    values.unpack_template = std::string(pack::default_cached_template);
    values.cached = true;
    payload_section contents[2] = {};
    std::string blobs[2] = {"ZPK one payload", "ZPK another payload"};
    for (int i = 0; i < 2; ++i) {
        aligned_section section(pack::make_payload_section(values, blobs[i]));
        ASSERT_TRUE(payload_section_read(section.data(), section.size, &contents[i]));
        EXPECT_TRUE(contents[i].values.cached);
        EXPECT_EQ(contents[i].values.payload_id, pack::payload_id_of(blobs[i]));
        char expected[64];
        // The id is padded to 16 hex digits, so the marker's length does not depend on its value.
        // All of it is ASCII, which lets the next check widen it char by char to UTF-16.
        std::snprintf(expected, sizeof expected, "morvel-onefile cache %016llx\n",
                      static_cast<unsigned long long>(pack::payload_id_of(blobs[i])));
        EXPECT_EQ(text(contents[i].values.cache_marker), std::u16string(expected, expected + std::strlen(expected)));
        EXPECT_TRUE(pack::read_payload_section(pack::make_payload_section(values, blobs[i])).values.cached);
    }
    // Must come before contents[0] is read into again. The loop's section buffers are gone by now,
    // so this compares the ids, which are plain numbers.
    EXPECT_NE(contents[0].values.payload_id, contents[1].values.payload_id);

    // A per-run build carries no marker.
    aligned_section plain(pack::make_payload_section(pack::exe_build_values{}, blobs[0]));
    // contents[0] still holds the cached build from the loop, so the read has to clear both the
    // flag and the marker.
    ASSERT_TRUE(payload_section_read(plain.data(), plain.size, &contents[0]));
    EXPECT_FALSE(contents[0].values.cached);
    EXPECT_EQ(contents[0].values.cache_marker, nullptr);
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) { store_le(bytes.data() + at, value, 4); }

void put_u64(std::string& bytes, std::size_t at, std::uint64_t value) { store_le(bytes.data() + at, value, 8); }

std::uint32_t get_u32(const std::string& bytes, std::size_t at) { return load_le32(bytes.data() + at); }

constexpr std::size_t short_header = payload_section_short_header_size;
constexpr std::size_t text_slot(std::size_t i) { return payload_section_texts_at + 4 * i; }

// A section as packers wrote it before the header held the unpacked size:
// 64 bytes of header, everything after it 8 bytes earlier.
std::string without_unpacked_size(std::string section) {
    constexpr std::size_t shift = payload_section_header_size - short_header;
    section.erase(short_header, shift);
    put_u32(section, payload_section_header_size_at, short_header);
    for (std::size_t at : {payload_section_blob_offset_at, text_slot(0), text_slot(1), text_slot(2), text_slot(3)}) {
        put_u32(section, at, static_cast<std::uint32_t>(get_u32(section, at) - shift));
    }
    return section;
}

TEST(exe_payload_section, CarriesTheStartUpValuesAndReadsSectionsWithoutThem) {
    pack::exe_build_values values;
    values.console = true;
    values.no_progress = true;
    values.unpacked_bytes = 0x123456789ull;
    const std::string blob = "ZPK and whatever follows";
    const std::string section = pack::make_payload_section(values, blob);
    aligned_section placed(section);
    payload_section contents = {};
    ASSERT_TRUE(payload_section_read(placed.data(), placed.size, &contents));
    EXPECT_TRUE(contents.values.console);
    EXPECT_TRUE(contents.values.no_progress);
    EXPECT_EQ(contents.values.unpacked_bytes, 0x123456789ull);
    pack::exe_payload_section back = pack::read_payload_section(section);
    EXPECT_TRUE(back.values.console && back.values.no_progress);
    EXPECT_EQ(back.values.unpacked_bytes, 0x123456789ull);

    // The default build shows progress and is no console program.
    aligned_section plain(pack::make_payload_section(pack::exe_build_values{}, blob));
    ASSERT_TRUE(payload_section_read(plain.data(), plain.size, &contents));
    EXPECT_FALSE(contents.values.console || contents.values.no_progress);

    // An older section: the same values, a total that is not known.
    const std::string older = without_unpacked_size(section);
    aligned_section old_placed(older);
    ASSERT_TRUE(payload_section_read(old_placed.data(), old_placed.size, &contents));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(contents.blob), contents.blob_size), blob);
    EXPECT_EQ(text(contents.values.product), u"Orsa_Solutions");
    EXPECT_EQ(contents.values.unpacked_bytes, 0u);
    EXPECT_TRUE(contents.values.console);
    EXPECT_EQ(pack::read_payload_section(older).values.unpacked_bytes, 0u);
}

TEST(exe_payload_section, RefusesEverythingThatDoesNotHoldTogether) {
    const std::string good = pack::make_payload_section(pack::exe_build_values{}, "ZPK....");
    struct damage {
        const char* what;
        std::function<void(std::string&)> apply;
    };
    const damage cases[] = {
        {"the stub's bare placeholder",
         [](std::string& s) {
             s.assign(payload_section_name, sizeof payload_section_name);
             s.resize(short_header, '\0');
         }},
        {"shorter than the header", [](std::string& s) { s.resize(short_header - 1); }},
        {"another name", [](std::string& s) { s[1] = 'M'; }},
        {"another format", [](std::string& s) { put_u32(s, payload_section_format_at, 2); }},
        {"another header size", [](std::string& s) { put_u32(s, payload_section_header_size_at, 48); }},
        {"blob before the header ends", [](std::string& s) { put_u32(s, payload_section_blob_offset_at, 8); }},
        {"blob past the end",
         [](std::string& s) { put_u32(s, payload_section_blob_size_at, static_cast<std::uint32_t>(s.size())); }},
        {"blob size wrapping around",
         [](std::string& s) { put_u64(s, payload_section_blob_size_at, 0xFFFFFFFFFFFFFFFF); }},
        {"text inside the header", [](std::string& s) { put_u32(s, text_slot(0), 16); }},
        {"text at an odd offset", [](std::string& s) { put_u32(s, text_slot(1), 65); }},
        {"text past the end", [](std::string& s) { put_u32(s, text_slot(2), static_cast<std::uint32_t>(s.size())); }},
        {"text without its end",
         [](std::string& s) {
             s.resize(short_header + 6);
             s.replace(short_header, 6, "a\0b\0c\0", 6);
             for (std::size_t i = 0; i < payload_section_text_count; ++i) put_u32(s, text_slot(i), short_header);
             put_u32(s, payload_section_header_size_at, short_header);
             put_u64(s, payload_section_blob_offset_at, short_header);
             put_u64(s, payload_section_blob_size_at, 0);
         }},
    };
    for (const damage& c : cases) {
        std::string bytes = good;
        c.apply(bytes);
        aligned_section section(bytes);
        payload_section contents = {};
        EXPECT_FALSE(payload_section_read(section.data(), section.size, &contents)) << c.what;
        EXPECT_THROW(pack::read_payload_section(bytes), std::runtime_error) << c.what;
    }
    EXPECT_FALSE(payload_section_read(nullptr, 0, nullptr));
}

TEST(PackVersion, TakesFourNumbersUpTo65535) {
    EXPECT_EQ(pack::parse_version("1.1.33.0"), (std::array<std::uint16_t, 4>{1, 1, 33, 0}));
    // Leading zeros neither make a number octal nor count towards its limit: 010 is 10, and
    // 00065535 still fits.
    EXPECT_EQ(pack::parse_version("010.0.08.00065535"), (std::array<std::uint16_t, 4>{10, 0, 8, 65535}));
    // 65536 is one past the limit, and the twenty nines exceed even 64 bits, so a parser that let
    // the value wrap could take them for a small number.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1..3.4", "1.2.3.4.", "a.1.2.3", "65536.0.0.0",
                            "1.2.3.99999999999999999999", " 1.2.3.4", "1.2.3.-4"}) {
        EXPECT_THROW(pack::parse_version(bad), pack::pack_error) << bad;
    }
}

}  // namespace
