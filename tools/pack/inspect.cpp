// Reading a blob back the way the launcher will, but suspicious of every byte:
// the frame is walked block by block so that a fault can be pinned to a blob
// offset, and the decoded stream is parsed as it comes out, so neither the blob
// nor the decoded archive is ever held in memory whole.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include "internal.h"

#include "platform/little_endian.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

namespace morvel::pack {
namespace {

constexpr std::uint32_t zstd_frame_magic = 0xFD2FB528;
// Skippable frames have sixteen magic numbers, 0x184D2A50 to 0x184D2A5F, so the low four bits are
// masked off before the comparison.
constexpr std::uint32_t skippable_magic_mask = 0xFFFFFFF0;
constexpr std::uint32_t skippable_magic = 0x184D2A50;

std::string hex_byte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

std::string mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// A module's name as one of the two systems names a library: "x.dll", or
// "x.so" with or without a version ("x.so.1").
bool ends_with_dll(std::u16string_view name) {
    if (name.size() >= 4 && fold_case(name.substr(name.size() - 4)) == u".DLL") return true;
    std::size_t so = name.rfind(u".so");
    if (so == std::u16string_view::npos) return false;
    std::u16string_view rest = name.substr(so + 3);
    return rest.empty() || (rest[0] == u'.' && rest.find_first_not_of(u".0123456789") == std::u16string_view::npos);
}

class inspection_failed {};  // unwinds to inspect() once the inspection holds its fault

// The one way in which the parser, the frame checker and the tail check report. It writes straight
// into the caller's inspection, which must outlive it, and the records and notes gathered before a
// fault stay there.
class reporter {
public:
    explicit reporter(blob_inspection& result) : result_(result) {}
    // Stores the fault and unwinds, so an inspection ends at its first fault. Callers rely on not
    // coming back: the cases of finish() have no break after it.
    [[noreturn]] void fail(blob_fault_kind fault, std::string message) {
        result_.fault = fault;
        result_.error = std::move(message);
        throw inspection_failed{};
    }
    void note(std::string message) { result_.notes.push_back(std::move(message)); }
    blob_inspection& result() { return result_; }

private:
    blob_inspection& result_;
};

// Parses the decoded archive stream incrementally.
class archive_parser {
public:
    // Keeps references to the reporter and the sink, so both must live as long as the parser.
    archive_parser(reporter& report, const detail::content_sink& content) : report_(report), content_(content) {}

    // Takes the stream in chunks cut at arbitrary places, even inside a UTF-16 unit or a size
    // field; what is half read waits in the members for the next call. The states go name, size,
    // content and back to name, until an empty name leads to done.
    void feed(const char* data, std::size_t size) {
        std::size_t i = 0;
        while (i < size) {
            switch (state_) {
                case parse_state::name:
                    take_name_byte(static_cast<unsigned char>(data[i]));
                    ++i;
                    ++offset_;
                    break;
                case parse_state::size:
                    size_bytes_[size_length_++] = static_cast<unsigned char>(data[i]);
                    ++i;
                    ++offset_;
                    if (size_length_ == 8) start_content();
                    break;
                case parse_state::content: {
                    // The minimum is taken in 64 bits, because a declared size may not fit size_t
                    // on a 32-bit host. With 10 bytes remaining and 4 left in the chunk it takes 4
                    // and stays in this state.
                    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size - i));
                    // start_content has already added the record, so the last index is the current
                    // one. A large record reaches the sink in several pieces; an empty one does
                    // not reach it at all.
                    if (content_) content_(records().size() - 1, data + i, take);
                    i += take;
                    offset_ += take;
                    remaining_ -= take;
                    if (remaining_ == 0) state_ = parse_state::name;
                    break;
                }
                case parse_state::done:
                    report_.fail(blob_fault_kind::data_after_end_marker,
                                 "data after the end marker at decoded offset " + std::to_string(offset_) +
                                     " (the end marker is at " + std::to_string(end_marker_offset_) + ")");
            }
        }
    }

    // The decoded stream has ended.
    void finish() {
        // While a name or size is being read, the current record is not in the list yet, so its
        // number is count + 1. During content it is the last one listed, so its number is count.
        std::size_t count = records().size();
        switch (state_) {
            case parse_state::done: return;
            case parse_state::name:
                // An empty name with no half unit means that the stream stopped cleanly between
                // two records, which is the different fault reported below.
                if (!name_.empty() || half_unit_) {
                    report_.fail(blob_fault_kind::truncated_name,
                                 "the stream ends inside the name of record #" + std::to_string(count + 1) +
                                     " (at decoded offset " + std::to_string(record_offset_) + ")");
                }
                report_.fail(blob_fault_kind::missing_end_marker,
                             count == 0
                                 ? std::string("the decoded stream is empty: no records, no end marker")
                                 : "no end marker: the stream ends after record #" + std::to_string(count) + " " +
                                       label(records().back().name) + " at decoded offset " + std::to_string(offset_));
            case parse_state::size:
                report_.fail(blob_fault_kind::truncated_size,
                             "the stream ends inside the size field of record #" + std::to_string(count + 1) + " " +
                                 label(name_) + " (decoded offset " + std::to_string(record_offset_) + ")");
            case parse_state::content: {
                const listed_record& last = records().back();
                // The bytes that did arrive are the declared size less what remains: 100 declared
                // with 40 remaining is reported as ending after 60.
                report_.fail(blob_fault_kind::truncated_content,
                             "record #" + std::to_string(count) + " " + label(last.name) + " at decoded offset " +
                                 std::to_string(last.offset) + " declares " + std::to_string(last.size) +
                                 " content bytes, but the stream ends after " + std::to_string(last.size - remaining_));
            }
        }
    }

    std::uint64_t offset() const noexcept { return offset_; }

private:
    enum class parse_state { name, size, content, done };

    // The list lives in the inspection rather than in the parser, so a fault further on leaves the
    // records parsed so far with the caller.
    std::vector<listed_record>& records() { return report_.result().records; }

    static std::string label(std::u16string_view name) { return "'" + display_utf8(name) + "'"; }

    void take_name_byte(unsigned char byte) {
        if (!half_unit_) {
            if (name_.empty()) record_offset_ = offset_;
            low_byte_ = byte;
            half_unit_ = true;
            return;
        }
        half_unit_ = false;
        const unsigned char pair[2] = {low_byte_, byte};
        auto unit = static_cast<char16_t>(load_le16(pair));
        if (unit != 0) {
            if (name_.size() == max_name_units) {
                report_.fail(blob_fault_kind::name_too_long,
                             "the name of record #" + std::to_string(records().size() + 1) + " at decoded offset " +
                                 std::to_string(record_offset_) + " runs past " + std::to_string(max_name_units) +
                                 " UTF-16 units, the most the launcher holds");
            }
            name_ += unit;
            return;
        }
        if (name_.empty()) {
            end_marker_offset_ = record_offset_;
            if (records().empty()) {
                report_.fail(blob_fault_kind::no_records,
                             "the archive holds no records; the first one must be the "
                             "application module");
            }
            state_ = parse_state::done;
            return;
        }
        check_new_name();
        size_length_ = 0;
        state_ = parse_state::size;
    }

    void check_new_name() {
        std::string where = "record #" + std::to_string(records().size() + 1) + " " + label(name_) +
                            " at decoded offset " + std::to_string(record_offset_);
        if (auto problem = check_name(name_)) {
            report_.fail(blob_fault_kind::unsafe_name, where + ": " + problem->detail);
        }
        std::u16string folded = fold_case(name_);
        if (files_.count(folded)) {
            report_.fail(blob_fault_kind::duplicate_name,
                         where + " has the same name as an earlier record, ignoring letter case");
        }
        if (directories_.count(folded)) {
            report_.fail(blob_fault_kind::name_conflict,
                         where + " is a file, but earlier records use that name as a directory");
        }
        for (std::size_t cut = folded.find(name_separator); cut != std::u16string::npos;
             cut = folded.find(name_separator, cut + 1)) {
            std::u16string prefix = folded.substr(0, cut);
            if (files_.count(prefix)) {
                report_.fail(blob_fault_kind::name_conflict, where + " lies under " + label(name_.substr(0, cut)) +
                                                                 ", which an earlier record holds as a file");
            }
            directories_.insert(std::move(prefix));
        }
        files_.insert(std::move(folded));
        if (records().empty() && !ends_with_dll(name_)) {
            report_.note("the first record " + label(name_) +
                         " is run as the application module, but its name ends in neither .dll nor .so");
        }
    }

    void start_content() {
        listed_record record;
        record.name = std::move(name_);
        record.size = load_le64(size_bytes_);
        record.offset = record_offset_;
        name_.clear();
        remaining_ = record.size;
        records().push_back(std::move(record));
        state_ = remaining_ == 0 ? parse_state::name : parse_state::content;
    }

    reporter& report_;
    const detail::content_sink& content_;
    parse_state state_ = parse_state::name;
    // Counts decoded bytes across the frames, since one parser serves them in turn. It is what
    // messages call the decoded offset.
    std::uint64_t offset_ = 0;
    std::uint64_t record_offset_ = 0;
    std::uint64_t end_marker_offset_ = 0;
    std::u16string name_;
    bool half_unit_ = false;
    unsigned char low_byte_ = 0;
    unsigned char size_bytes_[8] = {};
    std::size_t size_length_ = 0;
    std::uint64_t remaining_ = 0;
    // Both sets hold folded names; the directories come from the file names, as the archive has no
    // records for them.
    std::set<std::u16string> files_;
    std::set<std::u16string> directories_;
};

struct decoder_deleter {
    void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

class frame_checker {
public:
    // One checker serves one frame, with its own decoder and its own `complete_`. The parser is
    // shared between the frames, so a record may begin in one frame and end in the next.
    frame_checker(detail::byte_source& source, reporter& report, archive_parser& parser, frame_info& info,
                  std::uint64_t number)
        : source_(source), report_(report), parser_(parser), info_(info), number_(number), dctx_(ZSTD_createDCtx()),
          out_(ZSTD_DStreamOutSize()) {
        // ZSTD_createDCtx returns null when it cannot allocate.
        if (!dctx_) throw std::bad_alloc();
        // What the launcher's decoder accepts with zstd's default limits.
        ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax, static_cast<int>(blob_window_log));
    }

    // Checks the frame that starts at `start` and must end by `area_end`;
    // returns the offset just past it.
    std::uint64_t run(std::uint64_t start, std::uint64_t area_end) {
        frame_info& info = info_;
        frame_label_ = "frame #" + std::to_string(number_) + " at blob offset " + std::to_string(start);
        std::uint64_t header_size = read_header(start, area_end);
        block_.resize(static_cast<std::size_t>(header_size));
        source_.read(start, block_.data(), block_.size());
        decode(block_.data(), block_.size(), "the frame header at blob offset " + std::to_string(start));
        std::uint64_t pos = start + header_size;
        while (true) {
            if (area_end - pos < 3) {
                report_.fail(blob_fault_kind::truncated_frame,
                             "the frame breaks off inside the header of block #" + std::to_string(info.blocks + 1) +
                                 " at blob offset " + std::to_string(pos) + "; only " + std::to_string(area_end - pos) +
                                 " bytes remain before the trailer");
            }
            unsigned char head[3];
            source_.read(pos, head, 3);
            auto field = static_cast<std::uint32_t>(load_le(head, 3));
            bool last = field & 1;
            unsigned type = (field >> 1) & 3;
            std::uint32_t declared = field >> 3;
            ++info.blocks;
            std::string where = "block #" + std::to_string(info.blocks) + " at blob offset " + std::to_string(pos) +
                                " in " + frame_label_;
            if (type == 3) report_.fail(blob_fault_kind::reserved_block, where + " has the reserved block type 3");
            std::uint64_t payload = type == 1 ? 1 : declared;  // an RLE block stores one byte
            if (area_end - pos - 3 < payload) {
                report_.fail(blob_fault_kind::truncated_frame,
                             where + " declares " + std::to_string(payload) + " bytes, but only " +
                                 std::to_string(area_end - pos - 3) +
                                 " remain before the trailer (is the blob truncated?)");
            }
            block_.resize(3 + payload);
            source_.read(pos, block_.data(), block_.size());
            decode(block_.data(), block_.size(), where);
            pos += 3 + payload;
            if (last) break;
        }
        if (info.checksum) {
            if (area_end - pos < 4) {
                report_.fail(blob_fault_kind::truncated_frame, "the frame's checksum at blob offset " +
                                                                   std::to_string(pos) + " is cut off by the trailer");
            }
            block_.resize(4);
            source_.read(pos, block_.data(), 4);
            decode(block_.data(), 4, "the checksum at blob offset " + std::to_string(pos) + " of " + frame_label_);
            pos += 4;
        }
        drain(pos);
        info.frame_size = pos - start;
        return pos;
    }

private:
    std::uint64_t read_header(std::uint64_t start, std::uint64_t area_end) {
        frame_info& info = info_;
        std::size_t available = static_cast<std::size_t>(
            std::min<std::uint64_t>(area_end - start, ZSTD_FRAMEHEADERSIZE_MAX));
        unsigned char bytes[ZSTD_FRAMEHEADERSIZE_MAX] = {};
        source_.read(start, bytes, available);
        std::string where = " at blob offset " + std::to_string(start);
        if (available < 4 || load_le32(bytes) != zstd_frame_magic) {
            if (available >= 4 && (load_le32(bytes) & skippable_magic_mask) == skippable_magic) {
                report_.fail(blob_fault_kind::skippable_frame,
                             "a skippable frame" + where + " where the launcher expects its zstd frame");
            }
            report_.fail(blob_fault_kind::not_a_frame,
                         "no zstd frame" + where + " (the frame magic 28 B5 2F FD is missing)");
        }
        ZSTD_frameHeader header{};
        std::size_t result = ZSTD_getFrameHeader(&header, bytes, available);
        if (ZSTD_isError(result)) {
            if (ZSTD_getErrorCode(result) == ZSTD_error_frameParameter_windowTooLarge) {
                report_.fail(blob_fault_kind::window_too_large,
                             "the frame header" + where + " declares a window larger than the launcher decodes");
            }
            report_.fail(blob_fault_kind::bad_frame_header,
                         "bad frame header" + where + ": " + ZSTD_getErrorName(result));
        }
        if (result > 0) {
            report_.fail(blob_fault_kind::bad_frame_header,
                         "the frame header" + where + " needs " + std::to_string(result) + " bytes, but only " +
                             std::to_string(available) + " remain before the trailer");
        }
        info.header_size = header.headerSize;
        info.window_size = header.windowSize;
        info.checksum = header.checksumFlag != 0;
        info.dictionary_id = header.dictID;
        if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) info.content_size = header.frameContentSize;

        if (header.windowSize > blob_window_size) {
            report_.fail(blob_fault_kind::window_too_large,
                         "the frame" + where + " declares a window of " + mib(header.windowSize) +
                             "; the launcher decodes windows up to " + mib(blob_window_size));
        }
        if (header.dictID != 0) {
            report_.fail(blob_fault_kind::dictionary, "the frame" + where + " needs dictionary " +
                                                          std::to_string(header.dictID) + "; the launcher has none");
        }
        // A frame that records its size may have a window to fit it.
        if (header.windowSize != blob_window_size && !info.content_size) {
            report_.note("the frame declares a window of " + std::to_string(header.windowSize) + " bytes instead of " +
                         mib(blob_window_size) + " (decodable, but not what this packer writes)");
        }
        if (!info.checksum) {
            report_.note(
                "a frame carries no content checksum, so damage to it may go unnoticed "
                "(decodable, but this packer writes one)");
        }
        return header.headerSize;
    }

    // Pushes one piece of the frame through the decoder and passes the output on to the parser
    // after each step, so memory use stays at one output buffer however much a block expands.
    void decode(const void* data, std::size_t size, const std::string& where) {
        ZSTD_inBuffer in{data, size, 0};
        while (true) {
            ZSTD_outBuffer out{out_.data(), out_.size(), 0};
            std::size_t result = ZSTD_decompressStream(dctx_.get(), &out, &in);
            if (ZSTD_isError(result)) {
                // The parser's offset tells how much was decoded before this piece failed.
                report_.fail(blob_fault_kind::corrupt_frame, "the decoder rejects " + where + " (decoded offset " +
                                                                 std::to_string(parser_.offset()) +
                                                                 "): " + ZSTD_getErrorName(result));
            }
            parser_.feed(out_.data(), out.pos);
            // Zero means that the frame is decoded and flushed in full, so drain() will have
            // nothing left to do.
            if (result == 0) {
                complete_ = true;
                return;
            }
            // Using up the input is not enough to stop: a full output buffer may mean that more
            // output is waiting. A buffer with room left shows that the decoder has nothing more
            // to give for now.
            if (in.pos == in.size && out.pos < out.size) return;
        }
    }

    // Calls the decoder with no input until it reports the end of the frame. If decode() has
    // already seen the end, the loop does not start.
    void drain(std::uint64_t frame_end) {
        while (!complete_) {
            ZSTD_inBuffer in{nullptr, 0, 0};
            ZSTD_outBuffer out{out_.data(), out_.size(), 0};
            std::size_t result = ZSTD_decompressStream(dctx_.get(), &out, &in);
            if (ZSTD_isError(result)) {
                report_.fail(blob_fault_kind::corrupt_frame,
                             "the decoder rejects the end of the frame at blob offset " + std::to_string(frame_end) +
                                 ": " + ZSTD_getErrorName(result));
            }
            parser_.feed(out_.data(), out.pos);
            if (result == 0) return;
            // No input and no output means no progress, so without this exit the loop would run
            // forever.
            if (out.pos == 0) {
                report_.fail(blob_fault_kind::corrupt_frame,
                             "the decoder does not see the frame end where its last block "
                             "ends, at blob offset " +
                                 std::to_string(frame_end));
            }
        }
    }

    detail::byte_source& source_;
    reporter& report_;
    archive_parser& parser_;
    frame_info& info_;
    std::uint64_t number_;
    std::string frame_label_;
    std::unique_ptr<ZSTD_DCtx, decoder_deleter> dctx_;
    std::vector<char> out_;
    std::vector<char> block_;
    bool complete_ = false;
};

void check_tail(detail::byte_source& source, reporter& report, std::uint64_t frame_end) {
    std::uint64_t size = source.size();
    std::uint64_t trailer_at = size - blob_trailer_size;
    std::uint64_t gap = trailer_at - frame_end;
    report.result().frame.padding = gap;
    if (gap >= 4) {
        unsigned char magic[4];
        source.read(frame_end, magic, 4);
        std::uint32_t value = load_le32(magic);
        if (value == zstd_frame_magic || (value & skippable_magic_mask) == skippable_magic) {
            report.fail(blob_fault_kind::second_frame, "a skippable frame starts at blob offset " +
                                                           std::to_string(frame_end) +
                                                           "; the launcher reads zstd frames only");
        }
    }
    if (gap >= blob_alignment) {
        report.fail(blob_fault_kind::padding_too_long,
                    std::to_string(gap) + " bytes lie between the end of the frame (blob offset " +
                        std::to_string(frame_end) + ") and the trailer; padding is at most " +
                        std::to_string(blob_alignment - 1));
    }
    unsigned char padding[blob_alignment] = {};
    source.read(frame_end, padding, static_cast<std::size_t>(gap));
    for (std::size_t i = 0; i < gap; ++i) {
        if (padding[i] != 0) {
            report.fail(blob_fault_kind::nonzero_padding, "padding byte " + hex_byte(padding[i]) + " at blob offset " +
                                                              std::to_string(frame_end + i) + " is not zero");
        }
    }
    if (trailer_at % blob_alignment != 0) {
        report.fail(blob_fault_kind::misaligned, "header, frame and padding end at blob offset " +
                                                     std::to_string(trailer_at) + ", which is not a multiple of 8");
    }
    unsigned char trailer[blob_trailer_size];
    source.read(trailer_at, trailer, blob_trailer_size);
    std::uint64_t value = load_le64(trailer);
    if (value != trailer_at) {
        report.fail(blob_fault_kind::bad_trailer, "the trailer at blob offset " + std::to_string(trailer_at) +
                                                      " holds " + std::to_string(value) + "; for a blob of " +
                                                      std::to_string(size) + " bytes it must hold " +
                                                      std::to_string(trailer_at));
    }
}

class memory_source final : public detail::byte_source {
public:
    // Keeps a view without copying, so the bytes must outlive the source.
    explicit memory_source(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    void read(std::uint64_t offset, void* out, std::size_t size) override {
        // Written as a subtraction because offset + size could wrap. inspect() turns the exception
        // into an io fault.
        if (offset > bytes_.size() || bytes_.size() - offset < size) throw std::out_of_range("read past the blob");
        std::memcpy(out, bytes_.data() + offset, size);
    }

private:
    std::string_view bytes_;
};

class file_source final : public detail::byte_source {
public:
    explicit file_source(const std::filesystem::path& path) : path_(path) {
        // Cleared first, so that describe() cannot attach the reason of some earlier failure.
        errno = 0;
        file_.open(path, std::ios::binary);
        if (!file_) throw std::runtime_error(describe("cannot open"));
        file_.seekg(0, std::ios::end);
        // The size is taken once, by seeking to the end. If the file shrinks afterwards, read()
        // fails with an error rather than returning short data.
        std::streamoff end = file_.tellg();
        if (end < 0) throw std::runtime_error(describe("cannot read"));
        size_ = static_cast<std::uint64_t>(end);
    }
    std::uint64_t size() const override { return size_; }
    void read(std::uint64_t offset, void* out, std::size_t size) override {
        if (offset > size_ || size_ - offset < size) throw std::out_of_range("read past the blob");
        // A gap of zero padding bytes leads to such a read; it returns before the file is touched.
        if (size == 0) return;
        errno = 0;
        file_.seekg(static_cast<std::streamoff>(offset));
        file_.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
        if (!file_) throw std::runtime_error(describe("cannot read"));
    }

private:
    std::string describe(const char* what) const {
        std::string message = std::string(what) + " '" + detail::path_to_utf8(path_) + "'";
        if (errno != 0) message += std::string(": ") + std::strerror(errno);
        return message;
    }

    std::filesystem::path path_;
    std::ifstream file_;
    std::uint64_t size_ = 0;
};

}  // namespace

namespace detail {

blob_inspection inspect(byte_source& source, const content_sink& content) {
    blob_inspection result;
    reporter report(result);
    try {
        result.blob_bytes = source.size();
        if (result.blob_bytes < blob_magic.size()) {
            report.fail(blob_fault_kind::too_short, "the blob is " + std::to_string(result.blob_bytes) +
                                                        " bytes long, shorter than its 3-byte header");
        }
        char magic[3];
        source.read(0, magic, 3);
        if (std::string_view(magic, 3) != blob_magic) {
            report.fail(blob_fault_kind::bad_magic, "bad header at blob offset 0: expected \"ZPK\", found " +
                                                        hex_byte(static_cast<unsigned char>(magic[0])) + " " +
                                                        hex_byte(static_cast<unsigned char>(magic[1])) + " " +
                                                        hex_byte(static_cast<unsigned char>(magic[2])));
        }
        if (result.blob_bytes < blob_magic.size() + blob_trailer_size) {
            report.fail(blob_fault_kind::too_short, "the blob is " + std::to_string(result.blob_bytes) +
                                                        " bytes long, too short for a frame and the 8-byte trailer");
        }
        std::uint64_t area_end = result.blob_bytes - blob_trailer_size;
        archive_parser parser(report, content);
        frame_info& first = result.frame;
        std::uint64_t frame_end = frame_checker(source, report, parser, first, 1).run(blob_magic.size(), area_end);
        first.frames = 1;
        // Independent frames back to back, each checked like the first.
        while (area_end - frame_end >= 4) {
            unsigned char magic_bytes[4];
            source.read(frame_end, magic_bytes, 4);
            if (load_le32(magic_bytes) != zstd_frame_magic) break;
            frame_info next;
            frame_end = frame_checker(source, report, parser, next, ++first.frames).run(frame_end, area_end);
            first.largest_content = std::max(first.largest_content, next.content_size.value_or(0));
        }
        first.largest_content = std::max(first.largest_content, first.content_size.value_or(0));
        first.frame_size = frame_end - blob_magic.size();
        if (first.frames == 1 && first.content_size) {
            report.note("the frame header records the content size (" + std::to_string(*first.content_size) +
                        " bytes); this packer leaves it out of a blob of one frame");
        }
        {
            // The same note for many frames once is enough.
            std::vector<std::string>& notes = result.notes;
            std::vector<std::string> unique;
            for (std::string& note : notes) {
                if (std::find(unique.begin(), unique.end(), note) == unique.end()) unique.push_back(std::move(note));
            }
            notes = std::move(unique);
        }
        result.decoded_bytes = parser.offset();
        parser.finish();
        check_tail(source, report, frame_end);
    } catch (const inspection_failed&) {
        // The fault is recorded in `result`.
    } catch (const std::exception& error) {
        result.fault = blob_fault_kind::io;
        result.error = error.what();
    }
    return result;
}

}  // namespace detail

blob_inspection inspect_blob(std::string_view blob) {
    memory_source source(blob);
    return detail::inspect(source, {});
}

blob_inspection inspect_blob(std::string_view blob, std::string& module_head, std::size_t head_size) {
    module_head.clear();
    memory_source source(blob);
    return detail::inspect(source, [&](std::size_t record, const char* data, std::size_t size) {
        if (record != 0 || module_head.size() >= head_size) return;
        module_head.append(data, std::min(size, head_size - module_head.size()));
    });
}

blob_inspection inspect_blob(
    std::string_view blob, const std::function<void(std::size_t record, const char* data, std::size_t size)>& content) {
    memory_source source(blob);
    return detail::inspect(source, content);
}

blob_inspection inspect_blob_file(const std::filesystem::path& path) {
    try {
        // The constructor opens the file and may throw outside inspect(), so this handler gives
        // that failure the same form as a read error.
        file_source source(path);
        return detail::inspect(source, {});
    } catch (const std::exception& error) {
        blob_inspection result;
        result.fault = blob_fault_kind::io;
        result.error = error.what();
        return result;
    }
}

// Unlike the inspections, this holds the decoded contents in memory and throws on a fault, so no
// partly read archive is returned.
std::vector<archive_record> read_blob(std::string_view blob) {
    std::vector<std::string> contents;
    memory_source source(blob);
    blob_inspection inspection = detail::inspect(source, [&](std::size_t record, const char* data, std::size_t size) {
        // Growing by index leaves empty strings for records without content, since the sink is not
        // called for them. Later pieces of the same record are appended.
        if (contents.size() <= record) contents.resize(record + 1);
        contents[record].append(data, size);
    });
    if (!inspection.ok()) throw std::runtime_error(inspection.error);
    std::vector<archive_record> records;
    records.reserve(inspection.records.size());
    for (std::size_t i = 0; i < inspection.records.size(); ++i) {
        // Empty records at the end of the archive leave `contents` shorter than the record list,
        // hence the test.
        records.push_back(
            {std::move(inspection.records[i].name), i < contents.size() ? std::move(contents[i]) : std::string()});
    }
    return records;
}

const char* fault_name(blob_fault_kind fault) {
    switch (fault) {
#define MORVEL_PACK_FAULT_NAME(name) \
    case blob_fault_kind::name: return #name;
        // Expands to one case per fault in the list, so the text equals the enumerator's spelling
        // and a fault added to the list gets its name without a change here.
        MORVEL_PACK_FAULTS(MORVEL_PACK_FAULT_NAME)
#undef MORVEL_PACK_FAULT_NAME
    }
    // Reached for a value outside the list, such as a number cast to the enum.
    return "unknown";
}

}  // namespace morvel::pack
