#include "payload/write_pool.h"

#include <cstdlib>

#include "common/report.h"
#include "common/text.h"

namespace {

// Condition 0 is the main thread's; writer i waits on condition 1 + i.
constexpr std::size_t main_thread_condition = 0;

std::size_t condition_of(const file_writer* writer) {
    return 1 + static_cast<std::size_t>(writer - writer->pool->writers);
}

// Wakes are only made for threads that sleep: a wake costs a system call and
// a switch, and most hand-overs find their writer busy. Every change a
// sleeper waits for is made with the lock held, so none is missed.
void wake_main_thread(write_pool* pool) {
    if (pool->main_waiting) platform_monitor_wake(pool->monitor, main_thread_condition);
}

void wake_writer(file_writer* writer) {
    writer->bytes_unseen = 0;
    if (writer->waiting) platform_monitor_wake(writer->pool->monitor, condition_of(writer));
}

void main_thread_wait(write_pool* pool) {
    pool->main_waiting = true;
    platform_monitor_wait(pool->monitor, main_thread_condition);
    pool->main_waiting = false;
}

void writer_wait(file_writer* writer) {
    writer->waiting = true;
    platform_monitor_wait(writer->pool->monitor, condition_of(writer));
    writer->waiting = false;
}

void wake_everyone(write_pool* pool) {
    for (std::size_t i = 0; i <= pool->writer_count; ++i) platform_monitor_wake(pool->monitor, i);
}

void free_pieces(write_piece* piece) {
    while (piece != nullptr) {
        write_piece* next = piece->next;
        std::free(piece);
        piece = next;
    }
}

// With the lock held.
bool should_stop(write_pool* pool) {
    if (!pool->stopping && pool->flags->shutting_down) {
        pool->stopping = true;
        wake_everyone(pool);
    }
    return pool->stopping;
}

// With the lock held. The first failure is the one reported; the others
// stop as it does, and no writer starts a step after it.
void record_failure(write_pool* pool, write_job* job, write_failure failure, std::uint32_t code) {
    if (pool->failure == write_failure::none) {
        pool->failure = failure;
        pool->failure_code = code;
        text_copy(pool->failed_path, path_capacity, job->path);
    }
    pool->stopping = true;
    wake_everyone(pool);
}

// Lent bytes go back to the reader as soon as they are written or dropped,
// so that it may reuse the memory they are in. The reader's lock may be
// taken inside the pool's, never the other way round.
void give_back_lent(write_pool* pool, write_piece* piece) {
    if (piece->lent != nullptr) pool->give_back_lent(pool->lent_owner, piece->lent);
    piece->lent = nullptr;
}

// After the writers have ended: the job's pieces go back to the free list.
void recycle_pieces(write_pool* pool, write_job* job) {
    while (job->first_piece != nullptr) {
        write_piece* piece = job->first_piece;
        give_back_lent(pool, piece);
        job->first_piece = piece->next;
        piece->next = pool->free_pieces;
        pool->free_pieces = piece;
    }
    job->last_piece = nullptr;
}

// Writes the job's content as it comes. With the lock held on entry and on
// return; false when the writer must stop (the file is closed either way).
bool write_job_content(file_writer* writer, write_job* job, platform_file file) {
    write_pool* pool = writer->pool;
    for (;;) {
        while (job->first_piece == nullptr && !job->complete && !should_stop(pool)) writer_wait(writer);
        if (should_stop(pool)) break;
        if (job->first_piece == nullptr) {
            platform_monitor_leave(pool->monitor);
            platform_close_file(file);
            platform_monitor_enter(pool->monitor);
            return true;
        }
        write_piece* piece = job->first_piece;
        job->first_piece = piece->next;
        if (job->first_piece == nullptr) job->last_piece = nullptr;
        platform_monitor_leave(pool->monitor);

        bool written = platform_write_file(file, piece->data, static_cast<std::uint32_t>(piece->length));
        std::uint32_t code = written ? 0 : platform_last_error();
        give_back_lent(pool, piece);

        platform_monitor_enter(pool->monitor);
        writer->queued_cost -= piece->length;
        if (written && pool->bytes_written != nullptr)
            pool->bytes_written->fetch_add(piece->length, std::memory_order_relaxed);
        piece->next = pool->free_pieces;
        pool->free_pieces = piece;
        wake_main_thread(pool);
        if (!written) {
            record_failure(pool, job, write_failure::write, code);
            break;
        }
    }
    platform_monitor_leave(pool->monitor);
    platform_close_file(file);
    platform_monitor_enter(pool->monitor);
    return false;
}

void writer_main(void* context) {
    auto* writer = static_cast<file_writer*>(context);
    write_pool* pool = writer->pool;
    platform_monitor_enter(pool->monitor);
    for (;;) {
        while (writer->head == nullptr && !pool->finished && !should_stop(pool)) writer_wait(writer);
        if (should_stop(pool) || writer->head == nullptr) break;
        write_job* job = writer->head;
        platform_monitor_leave(pool->monitor);

        platform_file file = platform_create_file_below(pool->base, job->path, pool->base_length);
        std::uint32_t code = file == nullptr ? platform_last_error() : 0;

        platform_monitor_enter(pool->monitor);
        if (file == nullptr) {
            record_failure(pool, job, write_failure::create, code);
            break;
        }
        if (!write_job_content(writer, job, file)) break;
        writer->head = job->next;
        if (writer->head == nullptr) writer->tail = nullptr;
        --pool->jobs_open;
        writer->queued_cost -= write_file_cost;
        wake_main_thread(pool);
        std::free(job);
    }
    // A writer that stops leaves its queue unwritten: what the reader lent to
    // it goes back now, or the reader might wait for that memory for good
    // while the main thread waits for the reader.
    for (write_job* job = writer->head; job != nullptr; job = job->next) {
        for (write_piece* piece = job->first_piece; piece != nullptr; piece = piece->next) give_back_lent(pool, piece);
    }
    platform_monitor_leave(pool->monitor);
}

// After the writers have ended: every job still queued, and the pieces.
void release(write_pool* pool) {
    for (std::size_t i = 0; i < pool->writer_count; ++i) {
        write_job* job = pool->writers[i].head;
        while (job != nullptr) {
            write_job* next = job->next;
            recycle_pieces(pool, job);
            std::free(job);
            job = next;
        }
        pool->writers[i].head = pool->writers[i].tail = nullptr;
    }
    free_pieces(pool->free_pieces);
    pool->free_pieces = nullptr;
    platform_destroy_monitor(pool->monitor);
    pool->monitor = nullptr;
    pool->writer_count = 0;
}

void end_writers(write_pool* pool, bool stop) {
    if (!write_pool_started(pool)) return;
    platform_monitor_enter(pool->monitor);
    pool->finished = true;
    if (stop) pool->stopping = true;
    wake_everyone(pool);
    platform_monitor_leave(pool->monitor);
    for (std::size_t i = 0; i < pool->writer_count; ++i) platform_join_thread(pool->writers[i].thread);
    release(pool);
}

}  // namespace

std::size_t write_pool_writer_count(std::uint32_t processors) {
    if (processors <= 2) return 1;
    return processors - 1 < write_pool_max_writers ? processors - 1 : write_pool_max_writers;
}

bool write_pool_started(const write_pool* pool) { return pool->monitor != nullptr; }

namespace {

// Before the first writer runs, or with the lock held: the writers read the
// count only under it.
bool start_writer(write_pool* pool) {
    file_writer* writer = &pool->writers[pool->writer_count];
    *writer = file_writer{pool, nullptr, nullptr, nullptr, 0, false, 0};
    writer->thread = platform_start_thread(writer_main, writer);
    if (writer->thread == nullptr) return false;
    ++pool->writer_count;
    return true;
}

}  // namespace

// One writer at first; the others start as files come while every writer
// has work, so that a payload of a few files starts no thread it does not
// use (each start and join is a wait for a processor on a busy machine).
bool write_pool_start(write_pool* pool, std::size_t writers, const stop_flags* flags) {
    *pool = write_pool{};
    pool->flags = flags;
    if (writers > write_pool_max_writers) writers = write_pool_max_writers;
    if (writers == 0) writers = 1;
    pool->writer_limit = writers;
    pool->monitor = platform_create_monitor(1 + writers);
    if (pool->monitor == nullptr) return false;
    if (!start_writer(pool)) {
        platform_destroy_monitor(pool->monitor);
        pool->monitor = nullptr;
        return false;
    }
    return true;
}

write_job* write_pool_begin_file(write_pool* pool, const char16_t* path, std::uint64_t size, bool after_earlier_files,
                                 bool* out_of_memory) {
    std::size_t length = text_length(path);
    auto* job = static_cast<write_job*>(std::malloc(sizeof(write_job) + length * sizeof(char16_t)));
    if (job == nullptr) {
        *out_of_memory = true;
        return nullptr;
    }
    *job = write_job{nullptr, nullptr, nullptr, nullptr, false, {0}};
    for (std::size_t i = 0; i <= length; ++i) job->path[i] = path[i];

    platform_monitor_enter(pool->monitor);
    while (after_earlier_files && pool->jobs_open > 0 && !should_stop(pool)) main_thread_wait(pool);
    if (should_stop(pool)) {
        platform_monitor_leave(pool->monitor);
        std::free(job);
        return nullptr;
    }
    // To the writer with the least left to write, or to a new one when every
    // writer has work.
    file_writer* chosen = &pool->writers[0];
    for (std::size_t i = 1; i < pool->writer_count; ++i) {
        if (pool->writers[i].queued_cost < chosen->queued_cost) chosen = &pool->writers[i];
    }
    if (chosen->queued_cost > 0 && pool->writer_count < pool->writer_limit && start_writer(pool)) {
        chosen = &pool->writers[pool->writer_count - 1];
    }
    job->writer = chosen;
    chosen->queued_cost += size + write_file_cost;
    if (chosen->tail == nullptr) {
        chosen->head = job;
    } else {
        chosen->tail->next = job;
    }
    chosen->tail = job;
    ++pool->jobs_open;
    if (size >= write_early_create_size) wake_writer(chosen);
    platform_monitor_leave(pool->monitor);
    return job;
}

write_piece* write_pool_take_piece(write_pool* pool, bool* out_of_memory) {
    platform_monitor_enter(pool->monitor);
    while (pool->free_pieces == nullptr && pool->pieces_made == write_pieces_in_flight && !should_stop(pool)) {
        // Every piece is in flight: the writers must see the ones they have
        // not been woken for, or none would come back.
        for (std::size_t i = 0; i < pool->writer_count; ++i) {
            if (pool->writers[i].bytes_unseen > 0) wake_writer(&pool->writers[i]);
        }
        main_thread_wait(pool);
    }
    write_piece* piece = nullptr;
    if (!should_stop(pool)) {
        if (pool->free_pieces != nullptr) {
            piece = pool->free_pieces;
            pool->free_pieces = piece->next;
        } else {
            piece = static_cast<write_piece*>(std::malloc(sizeof(write_piece)));
            if (piece == nullptr) {
                *out_of_memory = true;
            } else {
                ++pool->pieces_made;
            }
        }
    }
    platform_monitor_leave(pool->monitor);
    if (piece != nullptr) {
        piece->next = nullptr;
        piece->length = 0;
        piece->data = piece->bytes;
        piece->lent = nullptr;
        piece->urgent = false;
    }
    return piece;
}

void write_pool_hand_over(write_pool* pool, write_job* job, write_piece* piece) {
    platform_monitor_enter(pool->monitor);
    // A stopping pool writes nothing more, and its writers may have ended:
    // lent bytes go back at once, or nobody would give them back while the
    // reader waits for them.
    if (should_stop(pool)) give_back_lent(pool, piece);
    piece->next = nullptr;
    if (job->last_piece == nullptr) {
        job->first_piece = piece;
    } else {
        job->last_piece->next = piece;
    }
    job->last_piece = piece;
    // Urgent bytes hold the reader's memory, which it may be waiting for to
    // decode more: their writer is woken at once (their pieces are large).
    job->writer->bytes_unseen += piece->length;
    if (job->writer->bytes_unseen >= write_bytes_per_wake || piece->urgent) wake_writer(job->writer);
    platform_monitor_leave(pool->monitor);
}

void write_pool_lend_from(write_pool* pool, write_give_back_lent give_back, void* owner) {
    pool->give_back_lent = give_back;
    pool->lent_owner = owner;
}

void write_pool_give_back(write_pool* pool, write_piece* piece) {
    give_back_lent(pool, piece);
    platform_monitor_enter(pool->monitor);
    piece->next = pool->free_pieces;
    pool->free_pieces = piece;
    platform_monitor_leave(pool->monitor);
}

void write_pool_end_file(write_pool* pool, write_job* job) {
    platform_monitor_enter(pool->monitor);
    job->complete = true;
    wake_writer(job->writer);
    platform_monitor_leave(pool->monitor);
}

void write_pool_finish(write_pool* pool) { end_writers(pool, false); }

void write_pool_stop(write_pool* pool) { end_writers(pool, true); }

void write_pool_report_failure(const write_pool* pool) {
    switch (pool->failure) {
        case write_failure::create: report_path_error("Error, failed to open '", pool->failed_path, "' for writing.\n");
        case write_failure::write:
            report_system_error("Error, couldn't unpack file to target path.", pool->failure_code);
        case write_failure::none: break;
    }
}
