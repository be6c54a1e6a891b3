#include "payload/unpack.h"

#include <cstdlib>

#include "common/report.h"
#include "paths/template.h"
#include "payload/fnv1a.h"
#include "payload/format.h"
#include "platform/little_endian.h"

// Lent output buffers: one being decoded into, one being read, and one for
// each piece the writers may hold.
static_assert(payload_output_buffer_count >= write_pieces_in_flight + 2, "a lent output buffer is always free");

namespace {

// Every way the main thread leaves the unpack while writers may run goes
// through here. What was handed over is written first, as a single thread
// would have written it before it met the fault, and a writer's failure,
// being earlier in record order, is the one reported; a shutdown stops the
// writers at once. Either way they have ended, and hold no file open, before
// the run ends or parks.
[[noreturn]] void stop_writers_then(unpack_state* state, void (*end)()) {
    if (state->current_job != nullptr) write_pool_end_file(&state->pool, state->current_job);
    state->current_job = nullptr;
    if (state->flags->shutting_down) {
        write_pool_stop(&state->pool);
    } else {
        write_pool_finish(&state->pool);
    }
    // The frame decoders too, so that no thread of the unpack outlives it.
    if (state->reader != nullptr) payload_close(state->reader);
    // The parent parks for the event handler, which is deleting what was
    // written and then ends the process; the child has no handler.
    if (state->flags->shutting_down && state->role == launcher_role::parent) {
        stop_main_thread_for_shutdown(state->flags);
    }
    write_pool_report_failure(&state->pool);
    end();
    platform_terminate_now(immediate_termination_status);
}

[[noreturn]] void out_of_memory() { report_error("Error, couldn't allocate memory."); }

// The pool stopped: a writer failed, or a shutdown.
[[noreturn]] void stop_for_the_pool(unpack_state* state) { stop_writers_then(state, terminate_run); }

// Where an event handler has asked the run to stop, the main thread stops
// here, before it hands anything more to the writers. Only the parent, which
// has the handler, gets this far into an archive: stop_writers_then parks it.
void stop_here_if_shutting_down(unpack_state* state) {
    if (state->flags->shutting_down) stop_writers_then(state, terminate_run);
}

void read_or_stop(payload_reader* reader, unpack_state* state, void* destination, std::size_t n) {
    if (!payload_fill(reader, destination, n)) stop_writers_then(state, report_decode_failure);
}

char16_t read_unit(payload_reader* reader, unpack_state* state) {
    unsigned char bytes[2];
    read_or_stop(reader, state, bytes, 2);
    return static_cast<char16_t>(load_le16(bytes));
}

std::uint64_t read_size(payload_reader* reader, unpack_state* state) {
    unsigned char bytes[8];
    read_or_stop(reader, state, bytes, 8);
    return load_le64(bytes);
}

// Reads the rest of a name whose first unit is already known.
void read_name(payload_reader* reader, unpack_state* state, char16_t first) {
    std::size_t length = 0;
    for (char16_t unit = first; unit != 0; unit = read_unit(reader, state)) {
        if (length + 1 >= payload_name_capacity) stop_writers_then(state, terminate_run);
        state->name[length++] = unit;
    }
    state->name[length] = 0;
}

// The name as a Windows file system might compare it: letters in one case,
// '/' as '\', dots and spaces (which it may trim) and every non-ASCII unit
// (which it may fold) left out of the hash. Two names it holds equal always
// hash equal; others only rarely, and that costs just a wait.
std::uint64_t name_hash(const char16_t* name) {
    std::uint64_t hash = fnv1a_start;
    for (const char16_t* unit = name; *unit != 0; ++unit) {
        char16_t folded = *unit;
        if (folded == u'.' || folded == u' ') continue;
        if (folded >= 0x80) folded = 0x80;
        if (folded >= u'a' && folded <= u'z') folded = static_cast<char16_t>(folded - 32);
        if (folded == u'/') folded = u'\\';
        hash = fnv1a_step(hash, folded);
    }
    return hash == 0 ? 1 : hash;
}

// True when the name may have been handed over before (or the table is
// full, so that this cannot be ruled out); remembers it otherwise.
bool seen_before(unpack_state* state, const char16_t* name) {
    if (state->seen_count >= seen_names_capacity / 4 * 3) return true;
    std::uint64_t hash = name_hash(name);
    std::size_t slot = static_cast<std::size_t>(hash) & (seen_names_capacity - 1);
    while (state->seen_names[slot] != 0) {
        if (state->seen_names[slot] == hash) return true;
        slot = (slot + 1) & (seen_names_capacity - 1);
    }
    state->seen_names[slot] = hash;
    ++state->seen_count;
    return false;
}

void start_writers(unpack_state* state) {
    if (state->seen_names == nullptr) {
        state->seen_names = static_cast<std::uint64_t*>(std::calloc(seen_names_capacity, sizeof(std::uint64_t)));
        if (state->seen_names == nullptr) out_of_memory();
    }
    std::size_t writers = state->writers != 0 ? state->writers : write_pool_writer_count(platform_processor_count());
    if (!write_pool_start(&state->pool, writers, state->flags)) out_of_memory();
    // The writers run already and read it under the lock.
    platform_monitor_enter(state->pool.monitor);
    state->pool.bytes_written = state->bytes_written;
    platform_monitor_leave(state->pool.monitor);
    write_pool_lend_from(&state->pool, payload_give_back, state->reader);
}

void hand_over_file(payload_reader* reader, unpack_state* state, std::uint64_t size) {
    write_pool* pool = &state->pool;
    bool no_memory = false;
    bool repeated = seen_before(state, state->name);
    write_job* job = write_pool_begin_file(pool, state->full_path, size, repeated, &no_memory);
    if (job == nullptr) {
        if (no_memory) stop_writers_then(state, out_of_memory);
        stop_for_the_pool(state);
    }
    state->current_job = job;
    while (size > 0) {
        write_piece* piece = write_pool_take_piece(pool, &no_memory);
        if (piece == nullptr) {
            if (no_memory) stop_writers_then(state, out_of_memory);
            stop_for_the_pool(state);
        }
        std::size_t lend = size < write_lent_piece_capacity ? static_cast<std::size_t>(size)
                                                            : write_lent_piece_capacity;
        if (!payload_lend(reader, lend, &piece->data, &piece->length, &piece->lent, &piece->urgent)) {
            piece->length = size < write_piece_capacity ? static_cast<std::size_t>(size) : write_piece_capacity;
            if (!payload_fill(reader, piece->bytes, piece->length)) {
                write_pool_give_back(pool, piece);
                stop_writers_then(state, report_decode_failure);
            }
        }
        size -= piece->length;
        write_pool_hand_over(pool, job, piece);
        stop_here_if_shutting_down(state);
    }
    write_pool_end_file(pool, job);
    state->current_job = nullptr;
}

void release_seen_names(unpack_state* state) {
    std::free(state->seen_names);
    state->seen_names = nullptr;
    state->seen_count = 0;
}

}  // namespace

const char16_t* unpack_archive(payload_reader* reader, unpack_state* state, launcher_role role,
                               const char16_t* unpack_directory, stop_flags* flags) {
    // Nothing of an earlier unpacking with the same state (tests run many)
    // but the directory memo.
    state->reader = reader;
    state->role = role;
    state->flags = flags;
    state->module_path[0] = 0;
    state->pool = write_pool{};
    state->base_length = text_length(unpack_directory);
    state->pool.base = state->base;
    state->pool.base_length = state->base_length;
    state->folders.base = state->base;
    state->folders.base_length = state->base_length;
    state->current_job = nullptr;
    release_seen_names(state);
    if (role == launcher_role::parent) {
        std::size_t decoders = state->decoders;
        if (decoders == 0) {
            std::uint32_t processors = platform_processor_count();
            decoders = processors > 1 ? processors - 1 : 1;
        }
        payload_decode_frames_in_parallel(reader, decoders);
        // Without its buffers the reader copies into the writers' pieces
        // instead, and the decoder checks the checksums itself.
        payload_lend_output_in_place(reader);
    }
    for (;;) {
        char16_t first = read_unit(reader, state);
        if (first == 0) break;
        read_name(reader, state, first);

        // A full path that does not fit ends the run at once (through the
        // writers' stop: they may still be writing).
        if (text_length(unpack_directory) + 1 + text_length(state->name) >= path_capacity) {
            stop_writers_then(state, terminate_run);
        }
        text_copy(state->full_path, path_capacity, unpack_directory);
        text_append_unit(state->full_path, path_capacity, u'\\');
        text_append(state->full_path, path_capacity, state->name);

        if (state->module_path[0] == 0) {
            text_copy(state->module_path, path_capacity, state->full_path);
            if (role == launcher_role::child) return state->module_path;
        }

        std::uint64_t size = read_size(reader, state);
        stop_here_if_shutting_down(state);
        // Directories first, so that a writer finds them made.
        make_containing_directories(&state->folders, state->full_path);
        if (!write_pool_started(&state->pool)) start_writers(state);
        hand_over_file(reader, state, size);
    }
    // A child that meets the end marker first has no module; the run sequence
    // reports that. Its reader, like the module, stays until the process ends.
    if (role == launcher_role::child) return state->module_path;
    write_pool_finish(&state->pool);
    if (state->pool.failure != write_failure::none || state->flags->shutting_down) stop_for_the_pool(state);
    release_seen_names(state);
    payload_close(reader);
    state->reader = nullptr;
    flags->unpack_writing = false;
    return state->module_path;
}
