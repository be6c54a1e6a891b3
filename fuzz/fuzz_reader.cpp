// The decompressing reader: payload_open, then payload_read in sizes taken
// from the input.
//
// Input: flags:u8 count:u8, count read sizes (lengths, fuzz_support.h), then a script
// (fuzz_support.h) or, in raw mode, the blob itself.
//   flags bits 1-2   0, 1: script in raw and RLE blocks; 2: script through
//                    zstd's encoder; 3: raw blob bytes
//   flags bits 3-7   frame options (frame_options_from)
//
// Every read must hand out exactly the next bytes of the stream (the
// expanded script, or an independent decode in the reader's own 128 KiB
// calls for a raw blob), and the first read that goes past its end must end
// the run with the decode message.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "fuzz_support.h"
#include "payload/reader.h"

namespace {

// All reads together stay near the longest stream, which keeps memory flat.
constexpr std::size_t total_read_limit = fuzz::stream_limit + 65536;

payload_reader g_reader;

struct reader_run {
    const unsigned char* blob;
    std::size_t size;
    const std::vector<std::size_t>* sizes;
    const std::vector<fuzz::exact_block>* destinations;
    std::size_t reads_done;
};

void reader_body(void* context) {
    auto* run = static_cast<reader_run*>(context);
    payload_open(&g_reader, run->blob, run->size);
    for (std::size_t i = 0; i < run->sizes->size(); ++i) {
        payload_read(&g_reader, (*run->destinations)[i].data.get(), (*run->sizes)[i]);
        run->reads_done = i + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake::reset_on_return clean_up;
    fuzz::byte_reader input(data, size);
    std::uint8_t flags = input.u8();
    std::size_t count = input.u8();
    int mode = (flags >> 1) & 3;
    std::vector<std::size_t> sizes;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t n = fuzz::take_length(input);
        if (n > total_read_limit - total) n = total_read_limit - total;
        sizes.push_back(n);
        total += n;
    }

    std::string blob_bytes;
    std::string stream;
    blob_bytes = fuzz::blob_for_mode(input.rest(), flags, mode, &stream);
    fuzz::exact_block blob = fuzz::exact_copy(blob_bytes);
    fuzz::reference_stream reference = fuzz::reference_decode(blob.data.get(), blob.size, total + 1);
    if (mode == 3) {
        stream = reference.bytes;
    } else {
        // Decoded only as far as the reads go; the rest must follow suit.
        fuzz::check(reference.bytes.size() <= stream.size() &&
                        stream.compare(0, reference.bytes.size(), reference.bytes) == 0 &&
                        (reference.limit_hit || reference.bytes.size() == stream.size()),
                    "the harness built a frame that decodes wrongly");
    }
    bool stream_may_go_on = reference.limit_hit;

    std::vector<fuzz::exact_block> destinations;
    for (std::size_t n : sizes) destinations.push_back(fuzz::exact_block_of(n));

    fake::reset();
    reader_run run{blob.data.get(), blob.size, &sizes, &destinations, 0};
    fake::outcome result = fake::run_guarded(reader_body, &run);
    payload_close(&g_reader);
    fuzz::trace("reader", result);
    fuzz::check_messages();

    if (!reference.header_ok) {
        fuzz::check(result.how == fake::ending::exited && result.status == 2 &&
                        fake::stdout_text() == "Error, couldn't find attached data header.\n",
                    "a blob without the header was not refused");
        return 0;
    }

    // The reads that must succeed, and where the first failing one starts.
    std::size_t expected_done = 0;
    std::size_t offset = 0;
    while (expected_done < sizes.size() && (stream_may_go_on || sizes[expected_done] <= stream.size() - offset)) {
        offset += sizes[expected_done];
        ++expected_done;
    }
    if (expected_done == sizes.size()) {
        fuzz::check(result.how == fake::ending::returned, "a read within the stream failed");
    } else {
        fuzz::check(result.how == fake::ending::exited && result.status == 2 &&
                        fake::stdout_text() == "Error, couldn't decode attached data.\n",
                    "a read past the end of the stream did not fail with the decode message");
    }
    fuzz::check(run.reads_done == expected_done, "the failing read is not the first one past the end");

    offset = 0;
    for (std::size_t i = 0; i < run.reads_done; ++i) {
        fuzz::check(std::memcmp(destinations[i].data.get(), stream.data() + offset, sizes[i]) == 0,
                    "a read handed out bytes other than the stream's next ones");
        offset += sizes[i];
    }
    return 0;
}
