// Starting a program with a controlled environment and working directory,
// capturing its standard output and error, for whole-process tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct run_options {
    // Variables to set (a value) or remove (nullopt) in the child's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::filesystem::path working_directory;  // empty: the current one
    // The first argument as the program sees it; empty: the full path.
    std::u16string argv0;
};

struct run_result {
    std::uint32_t status = 0;
    std::uint32_t process_id = 0;
    std::string out;
    std::string err;
};

class started_process {
public:
    started_process(const std::filesystem::path& program, const std::vector<std::u16string>& arguments,
                    const run_options& options = {});
    ~started_process();
    started_process(const started_process&) = delete;
    started_process& operator=(const started_process&) = delete;

    std::uint32_t process_id() const { return process_id_; }
    // Waits for the end and collects the output.
    run_result wait();
    // Sends a signal (POSIX only).
    void send_signal(int signal_number);

private:
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
    std::uint32_t process_id_ = 0;
#ifdef _WIN32
    void* handle_ = nullptr;
    void* job_ = nullptr;
#endif
    bool waited_ = false;
};

run_result run_process(const std::filesystem::path& program, const std::vector<std::u16string>& arguments,
                       const run_options& options = {});

// The native form of the current process's environment variable, or nullopt.
std::optional<std::string> environment_value(const std::string& name);
