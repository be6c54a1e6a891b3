// The parent's event handler, called directly: Wine cannot deliver most
// console events, and a direct call shows exactly what each event does.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "common/text.h"
#include "e2e_support.h"
#include "launcher/events.h"
#include "launcher/run_state.h"
#include "pack.h"
#include "payload/reader.h"
#include "payload/unpack.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

platform_process start_sleeper(int milliseconds, int status) {
    static char16_t line[command_line_capacity];
    std::u16string program = core_path(e2e::fixture(SLEEPER));
    std::u16string text = u"\"" + program + u"\" " + to_u16(std::to_string(milliseconds)) + u" " +
                          to_u16(std::to_string(status));
    // Wine now and then fails a start while other tests start programs too,
    // as the test runner knows; a few attempts tell that apart.
    platform_process child = nullptr;
    for (int attempt = 0; attempt < 5 && child == nullptr; ++attempt) {
        if (attempt > 0) platform_sleep_ms(200);
        text_copy(line, command_line_capacity, text.c_str());
        child = platform_spawn(program.c_str(), line);
    }
    EXPECT_NE(child, nullptr);
    return child;
}

// The run state of a parent whose unpacking is complete and whose child
// runs, for the event handler to act on.
fs::path prepare_parent(run_state* run, const std::string& name, platform_process child) {
    // A scratch directory of its own: natively the tests run in parallel.
    fs::path dir = e2e::scratch("event-" + name);
    write_file(dir / "sub" / "file.bin", "content");
    text_copy(run->directory.path, path_capacity, core_path(dir).c_str());
    run->flags.unpack_started = true;
    run->flags.unpack_writing = false;
    run->child = child;
    answer_events_for(run);
    return dir;
}

void release(platform_process child) {
    platform_terminate_process(child, 1);
    platform_wait_process(child, platform_wait_forever);
    platform_release_child(child);
}

}  // namespace

namespace e2e {

run_state* prepare_unpack(const fs::path& directory) {
    auto* run = new run_state;
    text_copy(run->directory.path, path_capacity, core_path(directory).c_str());
    answer_events_for(run);
    return run;
}

const std::string& many_files_blob(std::uint64_t frame_size) {
    // Enough files that an event lands while they are being written.
    static const std::string stream = [] {
        std::vector<morvel::pack::archive_record> records;
        records.push_back({u"module.dll", "module"});
        for (int i = 0; i < 3000; ++i) {
            records.push_back({u"d" + to_u16(std::to_string(i % 40)) + u"\\f" + to_u16(std::to_string(i)) + u".bin",
                               std::string(20000, static_cast<char>('a' + i % 26))});
        }
        return morvel::pack::encode_archive(records);
    }();
    static std::map<std::uint64_t, std::string> blobs;
    std::string& blob = blobs[frame_size];
    if (blob.empty()) blob = morvel::pack::wrap_blob(stream, {.level = 1, .frame_size = frame_size});
    return blob;
}

}  // namespace e2e

TEST(ConsoleEvent, CleansUpOnInterruptBreakCloseLogoffAndShutdown) {
    for (int event : {0, 1, 2, 5, 6}) {
        // A child that ends by itself keeps its own status.
        platform_process child = start_sleeper(300, 9);
        run_state run;
        fs::path dir = prepare_parent(&run, "ends-" + std::to_string(event), child);
        EXPECT_FALSE(on_console_event(event));
        std::uint32_t status = 0;
        EXPECT_TRUE(platform_process_exit_status(child, &status));
        EXPECT_EQ(status, 9u) << event;
        EXPECT_FALSE(fs::exists(dir)) << event;
        release(child);
    }
}

TEST(ConsoleEvent, AChildThatDoesNotEndIsTerminatedAfterFiveSeconds) {
    for (int event : {0, 6}) {
        platform_process child = start_sleeper(60000, 9);
        run_state run;
        fs::path dir = prepare_parent(&run, "stuck-" + std::to_string(event), child);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(on_console_event(event));
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(4900));
        std::uint32_t status = 1;
        ASSERT_TRUE(platform_wait_process(child, 10000));
        EXPECT_TRUE(platform_process_exit_status(child, &status));
#ifdef _WIN32
        EXPECT_EQ(status, 0u);
#else
        EXPECT_EQ(status, 128u + 9u);  // SIGKILL: POSIX cannot choose the status
#endif
        EXPECT_FALSE(fs::exists(dir));
        release(child);
    }
}

TEST(ConsoleEvent, OtherEventsDoNothing) {
    for (int event : {3, 4, 7}) {
        platform_process child = start_sleeper(60000, 9);
        run_state run;
        fs::path dir = prepare_parent(&run, "other-" + std::to_string(event), child);
        EXPECT_FALSE(on_console_event(event));
        EXPECT_FALSE(platform_wait_process(child, 0)) << event;
        EXPECT_TRUE(fs::exists(dir / "sub" / "file.bin")) << event;
        EXPECT_FALSE(run.flags.shutting_down);
        release(child);
    }
}

TEST(ConsoleEvent, BeforeUnpackingStartedNothingIsDeleted) {
    run_state run;
    fs::path dir = prepare_parent(&run, "not-started", nullptr);
    run.flags.unpack_started = false;
    EXPECT_FALSE(on_console_event(0));
    EXPECT_TRUE(fs::exists(dir / "sub" / "file.bin"));
}

TEST(ConsoleEvent, AnEventDuringUnpackingStopsItAndLeavesNothing) {
    // One frame, and frames decoded side by side.
    const std::string* blobs[] = {&e2e::many_files_blob(), &e2e::many_files_blob(1 << 20)};
    for (const std::string* blob_of_this_round : blobs) {
        const std::string& blob = *blob_of_this_round;
        bool one_frame = blob_of_this_round == blobs[0];
        SCOPED_TRACE(one_frame ? "one frame" : "many frames");
        fs::path dir = e2e::scratch(one_frame ? "event-during-unpack" : "event-during-frames") / "run";
        run_state* run = e2e::prepare_unpack(dir);
        // Made by the run sequence before it unpacks; here by the unpack.
        run->flags.unpack_started = true;

        // The unpacking thread stands for the main thread; it stops for good
        // at the event, as the main thread would before the process ends.
        std::thread main_thread([&blob, run] {
            auto* reader = new payload_reader;
            auto* state = new unpack_state;
            // Many threads, whatever the machine.
            state->writers = write_pool_max_writers;
            state->decoders = payload_max_frame_decoders;
            payload_open(reader, reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
            unpack_archive(reader, state, launcher_role::parent, run->directory.path, &run->flags);
        });
        main_thread.detach();
        ASSERT_TRUE(e2e::wait_for_file(dir / "d5"));
        EXPECT_FALSE(on_console_event(0));
        EXPECT_FALSE(run->flags.unpack_writing);
        EXPECT_FALSE(fs::exists(dir));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(fs::exists(dir)) << "written after the delete";
    }
}
