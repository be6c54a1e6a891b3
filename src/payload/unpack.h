// Archive records and unpacking. The decoded stream is a flat list of files:
// name (UTF-16LE, zero-terminated), 64-bit little-endian size, content; a lone
// zero unit ends it. The parent writes every file below the unpack directory,
// the main thread decoding and making directories while a pool of writers
// creates and writes the files; the child reads only the first name, the
// application module's path, and starts no pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/launcher_role.h"
#include "common/stop_flags.h"
#include "common/text.h"
#include "payload/format.h"
#include "payload/directory_maker.h"
#include "payload/reader.h"
#include "payload/write_pool.h"

// Names remembered to find a second record of the same name.
inline constexpr std::size_t seen_names_capacity = 32768;

// What one unpacking needs besides the reader; owned by the run sequence for
// the life of the process (the directory memo's entries live as long).
struct unpack_state {
    // Makes the directories the files go in; its memo is kept from one
    // unpacking to the next.
    directory_maker folders;

    char16_t name[payload_name_capacity] = {};
    char16_t full_path[path_capacity] = {};

    // Hashes of the names handed to the writers (0 marks a free slot), so
    // that a name met again is written after the earlier record.
    std::uint64_t* seen_names = nullptr;
    std::size_t seen_count = 0;

    // Writers and frame decoders to start; 0 takes the count from the
    // processors.
    std::size_t writers = 0;
    std::size_t decoders = 0;
    // The hold on the unpack directory, when there is one: everything is
    // made from it (its own path is not looked up again), and neither it nor
    // anything above it is made by the climb (the maker and the writers get
    // it from here).
    const platform_directory_hold* base = nullptr;
    std::size_t base_length = 0;
    // Where the writers count the file content they have written (null:
    // nowhere); the caller's, kept across unpackings.
    std::atomic<std::uint64_t>* bytes_written = nullptr;
    payload_reader* reader = nullptr;  // of the unpacking under way
    launcher_role role = launcher_role::parent;
    stop_flags* flags = nullptr;
    // The first record's full path: the application module.
    char16_t module_path[path_capacity] = {};
    write_pool pool;
    write_job* current_job = nullptr;  // the file being decoded
};

// The parent writes every file below unpack_directory; the child reads only
// the first name. Returns the application module's path (in state; empty
// when the archive holds no file). Stops for good where flags tell of a
// shutdown, and clears unpack_writing when the parent's unpacking has ended.
const char16_t* unpack_archive(payload_reader* reader, unpack_state* state, launcher_role role,
                               const char16_t* unpack_directory, stop_flags* flags);
