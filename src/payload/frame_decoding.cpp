#include "payload/frame_decoding.h"

#include <cstdlib>

#include <zstd.h>

namespace {

// The frame at input[offset...]: its compressed and decoded sizes, when it is
// one that records its size.
bool frame_at(const unsigned char* input, std::size_t size, std::size_t offset, std::size_t* compressed,
              std::uint64_t* content) {
    if (size - offset < 4) return false;
    std::size_t length = ZSTD_findFrameCompressedSize(input + offset, size - offset);
    if (ZSTD_isError(length)) return false;
    unsigned long long decoded = ZSTD_getFrameContentSize(input + offset, size - offset);
    if (decoded == ZSTD_CONTENTSIZE_UNKNOWN || decoded == ZSTD_CONTENTSIZE_ERROR) return false;
    *compressed = length;
    *content = decoded;
    return true;
}

void frame_decoder_main(void* context) {
    auto* frames = static_cast<frame_decoding*>(context);
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    payload_limit_window(decoder);
    platform_monitor_enter(frames->monitor);
    for (;;) {
        frame_slot* slot = nullptr;
        while (!frames->stopping && frames->next_frame < frames->frame_count) {
            slot = &frames->slots[frames->next_frame % frames->slot_count];
            if (slot->state == frame_slot::free) break;
            slot = nullptr;
            platform_monitor_wait(frames->monitor, slot_free_or_stopping);
        }
        if (slot == nullptr) break;
        std::size_t compressed = 0;
        std::uint64_t content = 0;
        bool found = frame_at(frames->input, frames->input_size, frames->next_offset, &compressed, &content);
        const unsigned char* source = frames->input + frames->next_offset;
        slot->frame = frames->next_frame++;
        slot->state = frame_slot::decoding;
        frames->next_offset += found ? compressed : 0;
        if (!found) frames->next_frame = frames->frame_count;  // nothing after it can be found either
        if (found && slot->bytes == nullptr) {
            slot->bytes = static_cast<unsigned char*>(
                std::malloc(frames->slot_capacity > 0 ? frames->slot_capacity : 1));
        }
        platform_monitor_leave(frames->monitor);

        bool decoded = false;
        std::size_t length = 0;
        if (found && decoder != nullptr && slot->bytes != nullptr && content <= frames->slot_capacity) {
            length = ZSTD_decompressDCtx(decoder, slot->bytes, frames->slot_capacity, source, compressed);
            decoded = !ZSTD_isError(length) && length == content;
        }

        platform_monitor_enter(frames->monitor);
        slot->length = decoded ? length : 0;
        slot->state = decoded ? frame_slot::ready : frame_slot::failed;
        platform_monitor_wake(frames->monitor, frame_decoded_or_given_back);
    }
    platform_monitor_leave(frames->monitor);
    ZSTD_freeDCtx(decoder);
}

// With the lock held.
void free_if_done(frame_decoding* frames, frame_slot* slot) {
    if (!slot->read || slot->lent > 0) return;
    slot->state = frame_slot::free;
    slot->read = false;
    platform_monitor_wake(frames->monitor, slot_free_or_stopping);
}

}  // namespace

frame_decoding* start_frame_decoders(const unsigned char* input, std::size_t input_size, std::size_t threads,
                                     std::size_t* walked) {
    // Walks the frames' headers and block headers only: every frame must
    // record its size, and more than one must follow one another.
    std::uint64_t count = 0;
    std::uint64_t largest = 0;
    std::size_t offset = 0;
    std::size_t compressed = 0;
    std::uint64_t content = 0;
    while (frame_at(input, input_size, offset, &compressed, &content)) {
        ++count;
        if (content > largest) largest = content;
        offset += compressed;
    }
    if (count < 2 || largest > payload_frames_budget) return nullptr;
    // A damaged frame stops the walk: what follows it is left to the
    // sequential decoder, which meets the damage where the archive needs it.
    // Anything else there (zero padding, trailer) is never read.

    std::size_t slots = largest == 0 ? payload_max_frame_slots
                                     : static_cast<std::size_t>(payload_frames_budget / largest);
    if (slots > payload_max_frame_slots) slots = payload_max_frame_slots;
    if (slots > count) slots = static_cast<std::size_t>(count);
    if (threads > slots) threads = slots;
    if (threads > payload_max_frame_decoders) threads = payload_max_frame_decoders;
    if (threads == 0) threads = 1;

    auto* frames = static_cast<frame_decoding*>(std::calloc(1, sizeof(frame_decoding)));
    if (frames == nullptr) return nullptr;
    frames->monitor = platform_create_monitor(frame_decoding_condition_count);
    if (frames->monitor == nullptr) {
        std::free(frames);
        return nullptr;
    }
    frames->slot_count = slots;
    frames->slot_capacity = static_cast<std::size_t>(largest);
    frames->input = input;
    frames->input_size = input_size;
    frames->frame_count = count;
    for (std::size_t i = 0; i < slots; ++i) frames->slots[i].state = frame_slot::free;
    for (std::size_t i = 0; i < threads; ++i) {
        platform_thread thread = platform_start_thread(frame_decoder_main, frames);
        if (thread == nullptr) break;
        frames->threads[frames->thread_count++] = thread;
    }
    if (frames->thread_count == 0) {
        end_frame_decoders(frames);
        return nullptr;
    }
    *walked = offset;
    return frames;
}

bool take_next_frame(frame_decoding* frames, const unsigned char** bytes, std::size_t* length) {
    platform_monitor_enter(frames->monitor);
    if (frames->next_to_read > 0) {
        // The frame handed out so far is used up: its slot may take another
        // once the writers are done with what it lent.
        frame_slot* used = &frames->slots[(frames->next_to_read - 1) % frames->slot_count];
        used->read = true;
        free_if_done(frames, used);
    }
    frame_slot* slot = &frames->slots[frames->next_to_read % frames->slot_count];
    while (!(slot->frame == frames->next_to_read &&
             (slot->state == frame_slot::ready || slot->state == frame_slot::failed))) {
        platform_monitor_wait(frames->monitor, frame_decoded_or_given_back);
    }
    bool ready = slot->state == frame_slot::ready;
    ++frames->next_to_read;
    *bytes = slot->bytes;
    *length = ready ? slot->length : 0;
    platform_monitor_leave(frames->monitor);
    return ready;
}

void* lend_from_current_frame(frame_decoding* frames) {
    frame_slot* slot = &frames->slots[(frames->next_to_read - 1) % frames->slot_count];
    platform_monitor_enter(frames->monitor);
    ++slot->lent;
    platform_monitor_leave(frames->monitor);
    return slot;
}

void give_back_frame_part(frame_decoding* frames, void* token) {
    auto* slot = static_cast<frame_slot*>(token);
    platform_monitor_enter(frames->monitor);
    if (--slot->lent == 0) platform_monitor_wake(frames->monitor, frame_decoded_or_given_back);
    free_if_done(frames, slot);
    platform_monitor_leave(frames->monitor);
}

void end_frame_decoders(frame_decoding* frames) {
    platform_monitor_enter(frames->monitor);
    frames->stopping = true;
    platform_monitor_wake(frames->monitor, slot_free_or_stopping);
    // The frames' memory goes only once the writers have given back what
    // they were lent of it (they are writing it, or have stopped and give
    // it back at once).
    for (std::size_t i = 0; i < frames->slot_count; ++i) {
        while (frames->slots[i].lent > 0) platform_monitor_wait(frames->monitor, frame_decoded_or_given_back);
    }
    platform_monitor_leave(frames->monitor);
    for (std::size_t i = 0; i < frames->thread_count; ++i) platform_join_thread(frames->threads[i]);
    for (std::size_t i = 0; i < frames->slot_count; ++i) std::free(frames->slots[i].bytes);
    platform_destroy_monitor(frames->monitor);
    std::free(frames);
}
