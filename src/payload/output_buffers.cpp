#include "payload/output_buffers.h"

#include <cstdlib>

// ZSTD_getFrameHeader
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace {

// The checksum thread is woken once this many parts are queued for it (a
// wake costs the reader more than hashing a part costs the thread), at a
// frame's end, and when the reader waits for a buffer.
constexpr std::size_t parts_per_hasher_wake = 8;

// With the lock held: the reader waits for a buffer to come back or for a
// hash. The checksum thread may be what it waits for: woken first when it
// sleeps on queued parts.
void reader_wait(output_buffers* buffers) {
    if (buffers->hasher_waiting && buffers->part_count > 0) {
        platform_monitor_wake(buffers->monitor, parts_queued_or_stopping);
    }
    buffers->waiting = true;
    platform_monitor_wait(buffers->monitor, buffer_back_or_part_hashed);
    buffers->waiting = false;
}

void hasher_main(void* context) {
    auto* buffers = static_cast<output_buffers*>(context);
    platform_monitor_enter(buffers->monitor);
    for (;;) {
        while (buffers->part_count == 0 && !buffers->stopping) {
            buffers->hasher_waiting = true;
            platform_monitor_wait(buffers->monitor, parts_queued_or_stopping);
            buffers->hasher_waiting = false;
        }
        if (buffers->stopping) break;
        hash_part part = buffers->parts[buffers->first_part];
        platform_monitor_leave(buffers->monitor);
        checksum_update(&buffers->sum, part.bytes, part.length);
        platform_monitor_enter(buffers->monitor);
        buffers->first_part = (buffers->first_part + 1) % payload_output_buffer_count;
        --buffers->part_count;
        --part.buffer->lent;
        if (buffers->waiting) platform_monitor_wake(buffers->monitor, buffer_back_or_part_hashed);
    }
    platform_monitor_leave(buffers->monitor);
}

}  // namespace

output_buffers* start_output_buffers(unsigned char* first) {
    auto* buffers = static_cast<output_buffers*>(std::calloc(1, sizeof(output_buffers)));
    if (buffers == nullptr) return nullptr;
    buffers->others = static_cast<unsigned char*>(
        std::malloc((payload_output_buffer_count - 1) * payload_output_capacity));
    buffers->monitor = platform_create_monitor(output_buffers_condition_count);
    if (buffers->others == nullptr || buffers->monitor == nullptr) {
        if (buffers->monitor != nullptr) platform_destroy_monitor(buffers->monitor);
        std::free(buffers->others);
        std::free(buffers);
        return nullptr;
    }
    buffers->buffers[0].bytes = first;
    for (std::size_t i = 1; i < payload_output_buffer_count; ++i) {
        buffers->buffers[i].bytes = buffers->others + (i - 1) * payload_output_capacity;
    }
    checksum_reset(&buffers->sum);
    return buffers;
}

// With the current one first: its bytes are likely still in the cache. The
// writers' pieces hold all buffers but two at most, so a wait is one for the
// checksum thread.
unsigned char* free_output_buffer(output_buffers* buffers) {
    platform_monitor_enter(buffers->monitor);
    for (;;) {
        for (std::size_t k = 0; k < payload_output_buffer_count; ++k) {
            std::size_t i = (buffers->current + k) % payload_output_buffer_count;
            if (buffers->buffers[i].lent == 0) {
                buffers->current = i;
                platform_monitor_leave(buffers->monitor);
                return buffers->buffers[i].bytes;
            }
        }
        reader_wait(buffers);
    }
}

bool frame_has_checksum(const unsigned char* input, std::size_t size, std::size_t start) {
    ZSTD_frameHeader header;
    return ZSTD_getFrameHeader(&header, input + start, size - start) == 0 && header.frameType == ZSTD_frame &&
           header.checksumFlag != 0;
}

// On the checksum thread, started the first time; on the reader's own thread
// when the frame ends in this call and nothing is queued (a small frame, or
// the thread has caught up: it is idle then), or when no thread can be had.
void hash_output(output_buffers* buffers, std::size_t length, bool frame_ends) {
    output_buffer* buffer = &buffers->buffers[buffers->current];
    if (buffers->hasher == nullptr && !buffers->no_hasher && !frame_ends) {
        buffers->hasher = platform_start_thread(hasher_main, buffers);
        buffers->no_hasher = buffers->hasher == nullptr;
    }
    if (buffers->hasher != nullptr) {
        platform_monitor_enter(buffers->monitor);
        if (!frame_ends || buffers->part_count > 0) {
            std::size_t last = (buffers->first_part + buffers->part_count) % payload_output_buffer_count;
            buffers->parts[last] = hash_part{buffer->bytes, length, buffer};
            ++buffers->part_count;
            ++buffer->lent;
            if (buffers->hasher_waiting && (buffers->part_count >= parts_per_hasher_wake || frame_ends)) {
                platform_monitor_wake(buffers->monitor, parts_queued_or_stopping);
            }
            platform_monitor_leave(buffers->monitor);
            return;
        }
        platform_monitor_leave(buffers->monitor);
    }
    checksum_update(&buffers->sum, buffer->bytes, length);
}

bool frame_checksum_matches(output_buffers* buffers, const unsigned char* input, std::size_t end) {
    platform_monitor_enter(buffers->monitor);
    while (buffers->part_count > 0) reader_wait(buffers);
    platform_monitor_leave(buffers->monitor);
    bool matches = checksum_matches_stored(&buffers->sum, input + end - 4);
    checksum_reset(&buffers->sum);
    return matches;
}

void* lend_from_current_buffer(output_buffers* buffers) {
    output_buffer* buffer = &buffers->buffers[buffers->current];
    platform_monitor_enter(buffers->monitor);
    ++buffer->lent;
    platform_monitor_leave(buffers->monitor);
    return buffer;
}

bool give_back_buffer_part(output_buffers* buffers, void* token) {
    for (output_buffer& buffer : buffers->buffers) {
        if (token != &buffer) continue;
        platform_monitor_enter(buffers->monitor);
        if (--buffer.lent == 0 && buffers->waiting) platform_monitor_wake(buffers->monitor, buffer_back_or_part_hashed);
        platform_monitor_leave(buffers->monitor);
        return true;
    }
    return false;
}

void end_output_buffers(output_buffers* buffers) {
    if (buffers == nullptr) return;
    if (buffers->hasher != nullptr) {
        platform_monitor_enter(buffers->monitor);
        buffers->stopping = true;
        platform_monitor_wake(buffers->monitor, parts_queued_or_stopping);
        platform_monitor_leave(buffers->monitor);
        platform_join_thread(buffers->hasher);
    }
    platform_monitor_enter(buffers->monitor);
    // What the checksum thread left unhashed is no longer needed.
    for (; buffers->part_count > 0; --buffers->part_count) {
        --buffers->parts[buffers->first_part].buffer->lent;
        buffers->first_part = (buffers->first_part + 1) % payload_output_buffer_count;
    }
    for (const output_buffer& buffer : buffers->buffers) {
        while (buffer.lent > 0) reader_wait(buffers);
    }
    platform_monitor_leave(buffers->monitor);
    platform_destroy_monitor(buffers->monitor);
    std::free(buffers->others);
    std::free(buffers);
}
