// The parent's writers: a few threads that create, write and close the
// unpacked files while the main thread goes on decoding. The main thread
// hands each file over as a job, then its content in pieces; a fixed number
// of pieces is in flight at most, so memory stays the same whatever the
// number of threads. Every file is written by one writer, in order; a
// failure or a shutdown stops them all at their next step.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/stop_flags.h"
#include "common/text.h"
#include "platform/platform.h"

inline constexpr std::size_t write_piece_capacity = 131072;
// 4 MiB of decoded bytes in flight.
inline constexpr std::size_t write_pieces_in_flight = 32;
inline constexpr std::size_t write_pool_max_writers = 8;
// A create and a close cost about as much as writing this many bytes.
inline constexpr std::uint64_t write_file_cost = 65536;
// A writer that waits for content is woken once this many bytes are queued
// for it, or its file is complete, or the main thread runs out of pieces:
// waking a thread costs about as much as writing a piece, and a wake for
// every piece made that cost the main thread's.
inline constexpr std::size_t write_bytes_per_wake = 8 * write_piece_capacity;
// Decoded bytes that the reader lends in place (frames decoded side by side,
// or its output buffers) go over in pieces of up to this many, uncopied.
inline constexpr std::size_t write_lent_piece_capacity = std::size_t{1} << 20;
// A file at least this large is handed to a waiting writer at once, so that
// it is created while its content is being decoded.
inline constexpr std::uint64_t write_early_create_size = std::uint64_t{1} << 20;

struct write_piece {
    write_piece* next;
    std::size_t length;
    const unsigned char* data;  // bytes, or the reader's own memory when lent
    void* lent;                 // the reader's token for lent bytes, else null
    bool urgent;                // lent bytes that the reader may be waiting for
    unsigned char bytes[write_piece_capacity];
};

// Gives lent bytes back to their owner once they are written (or dropped);
// called from the writers' threads, without the pool's lock.
using write_give_back_lent = void (*)(void* owner, void* token);

struct file_writer;

struct write_job {
    write_job* next;  // in its writer's queue
    file_writer* writer;
    write_piece* first_piece;
    write_piece* last_piece;
    bool complete;     // every piece has been handed over
    char16_t path[1];  // the full path, allocated to its length
};

enum class write_failure { none, create, write };

struct write_pool;

struct file_writer {
    write_pool* pool;
    platform_thread thread;
    write_job* head;
    write_job* tail;
    // What its queue costs: the bytes not yet written, and a fixed amount per
    // file for the create and the close.
    std::uint64_t queued_cost;
    bool waiting;              // asleep on its condition
    std::size_t bytes_unseen;  // handed over since it was last woken
};

struct write_pool {
    const stop_flags* flags = nullptr;  // the run's
    // The unpack directory's hold and the length of its path: files are
    // made from it (platform_create_file_below).
    const platform_directory_hold* base = nullptr;
    std::size_t base_length = 0;
    platform_monitor monitor = nullptr;
    file_writer writers[write_pool_max_writers] = {};
    std::size_t writer_count = 0;  // started so far
    std::size_t writer_limit = 0;  // the most that may be started
    write_piece* free_pieces = nullptr;
    std::size_t pieces_made = 0;
    std::size_t jobs_open = 0;  // handed over and not yet closed
    bool main_waiting = false;  // the main thread sleeps on its condition
    bool finished = false;      // no more jobs will come
    bool stopping = false;      // a failure or a shutdown: stop at the next step
    write_failure failure = write_failure::none;
    std::uint32_t failure_code = 0;
    char16_t failed_path[path_capacity] = {};
    write_give_back_lent give_back_lent = nullptr;
    void* lent_owner = nullptr;
    // Where the file content written is counted, for the start-up progress
    // (null: nowhere). Read by others without the lock.
    std::atomic<std::uint64_t>* bytes_written = nullptr;
};

// One writer on a machine of one or two processors, else one per processor
// beside the decoding one, at most write_pool_max_writers.
std::size_t write_pool_writer_count(std::uint32_t processors);

bool write_pool_started(const write_pool* pool);

// Starts the first writer; up to `writers` start as the files need them.
// They stop too at a shutdown that flags tell of; false when not even one
// could be started.
bool write_pool_start(write_pool* pool, std::size_t writers, const stop_flags* flags);

// Hands a file over; with after_earlier_files, only once every file handed
// over before it is closed (a name that may have been seen before is then
// written in record order). Null when the pool is stopping, or when the job
// cannot be allocated (out_of_memory is then set).
write_job* write_pool_begin_file(write_pool* pool, const char16_t* path, std::uint64_t size, bool after_earlier_files,
                                 bool* out_of_memory);

// A piece to fill, waiting for one while all are in flight. Null when the
// pool is stopping, or when none can be allocated (out_of_memory set).
write_piece* write_pool_take_piece(write_pool* pool, bool* out_of_memory);

// Hands a filled piece (length set) over to the job's writer.
void write_pool_hand_over(write_pool* pool, write_job* job, write_piece* piece);
// Where lent pieces go back (set after the pool has started).
void write_pool_lend_from(write_pool* pool, write_give_back_lent give_back, void* owner);
// Gives back a piece that will not be filled.
void write_pool_give_back(write_pool* pool, write_piece* piece);
// Marks the job's content complete.
void write_pool_end_file(write_pool* pool, write_job* job);

// Lets the writers finish every job, or stops them at their next step; then
// waits for them to end (no file is open afterwards) and frees the pieces.
void write_pool_finish(write_pool* pool);
void write_pool_stop(write_pool* pool);

// Reports the pool's failure, if it had one (never returns then).
void write_pool_report_failure(const write_pool* pool);
