#include "support/process_runner.h"

#include <atomic>
#include <map>
#include <stdexcept>

#include "command_line/command_line.h"
#include "common/text.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves it to the program to declare this variable itself.
extern char** environ;
#endif

namespace {

// The process id keeps test processes that run side by side apart, and the counter keeps the calls
// within one process apart. The first start in process 4100 gets 4100-0.out and 4100-1.err, as
// each call takes a number.
std::filesystem::path capture_path(const char* stream) {
    static std::atomic<int> counter{0};
    auto dir = std::filesystem::path(MORVEL_TEST_TMP) / "captures";
    std::filesystem::create_directories(dir);
#ifdef _WIN32
    auto pid = GetCurrentProcessId();
#else
    auto pid = getpid();
#endif
    return dir / (std::to_string(pid) + "-" + std::to_string(counter++) + "." + stream);
}

#ifdef _WIN32
// Windows compares variable names without regard to case. With this order in the map, an option
// for PATH replaces an inherited Path instead of adding a second entry.
struct less_ignoring_case {
    bool operator()(const std::u16string& a, const std::u16string& b) const {
        return _wcsicmp(reinterpret_cast<const wchar_t*>(a.c_str()), reinterpret_cast<const wchar_t*>(b.c_str())) < 0;
    }
};
#endif

}  // namespace

// A variable that read_env counts as unset, an empty one included, gives nullopt.
std::optional<std::string> environment_value(const std::string& name) {
    auto value = read_env(name.c_str());
    if (!value) return std::nullopt;
    return to_utf8(*value);
}

started_process::started_process(const std::filesystem::path& program, const std::vector<std::u16string>& arguments,
                                 const run_options& options)
    : out_path_(capture_path("out")), err_path_(capture_path("err")) {
#ifdef _WIN32
    std::u16string line;
    std::u16string first = options.argv0.empty() ? program.u16string() : options.argv0;
    static char16_t quoted[command_line_capacity];
    quoted[0] = 0;
    quote_argument(quoted, first.c_str());
    for (const auto& argument : arguments) {
        text_append_unit(quoted, command_line_capacity, u' ');
        quote_argument(quoted, argument.c_str());
    }
    line = quoted;

    std::map<std::u16string, std::u16string, less_ignoring_case> variables;
    wchar_t* block = GetEnvironmentStringsW();
    for (wchar_t* entry = block; *entry != 0; entry += wcslen(entry) + 1) {
        std::u16string text(reinterpret_cast<char16_t*>(entry));
        std::size_t equals = text.find(u'=', 1);
        if (equals != std::u16string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(block);
    for (const auto& [name, value] : options.environment) {
        if (value) {
            variables[to_u16(name)] = to_u16(*value);
        } else {
            variables.erase(to_u16(name));
        }
    }
    std::u16string environment_block;
    for (const auto& [name, value] : variables) {
        environment_block += name;
        environment_block += u'=';
        environment_block += value;
        environment_block += u'\0';
    }
    environment_block += u'\0';

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(out_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(err_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION created = {};
    std::wstring application = program.wstring();
    std::wstring directory = options.working_directory.wstring();
    // Wine now and then fails a start while other tests start programs too;
    // a few attempts tell that apart from a program that cannot start.
    BOOL ok = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
        if (attempt > 0) Sleep(200);
        ok = CreateProcessW(options.argv0.empty() ? application.c_str() : nullptr,
                            reinterpret_cast<wchar_t*>(line.data()), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                            environment_block.data(), directory.empty() ? nullptr : directory.c_str(), &startup,
                            &created);
        if (!ok) error = GetLastError();
    }
    CloseHandle(out);
    CloseHandle(err);
    CloseHandle(in);
    if (!ok) throw std::runtime_error("cannot start " + program.string() + " (error " + std::to_string(error) + ")");
    // In a job of its own, so that a test that gives up on the launcher
    // ends its child too.
    job_ = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    AssignProcessToJobObject(job_, created.hProcess);
    CloseHandle(created.hThread);
    handle_ = created.hProcess;
    process_id_ = created.dwProcessId;
#else
    std::vector<std::string> argument_texts;
    argument_texts.push_back(options.argv0.empty() ? program.string() : to_utf8(options.argv0));
    for (const auto& argument : arguments) argument_texts.push_back(to_utf8(argument));
    std::vector<char*> argv;
    for (auto& text : argument_texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::size_t equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : options.environment) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> environment_texts;
    for (const auto& [name, value] : variables)
        environment_texts.push_back(std::string(name).append("=").append(value));
    std::vector<char*> envp;
    for (auto& text : environment_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string directory = options.working_directory.string();
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // In a process group of its own, so that a test that gives up on the
    // launcher ends its child too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    std::string path = program.string();
    int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::runtime_error("cannot start " + path);
    process_id_ = static_cast<std::uint32_t>(pid);
#endif
}

// To be called once, as the capture files are gone afterwards.
run_result started_process::wait() {
    run_result result;
    result.process_id = process_id_;
#ifdef _WIN32
    WaitForSingleObject(handle_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(handle_, &code);
    result.status = code;
#else
    int status = 0;
    waitpid(static_cast<pid_t>(process_id_), &status, 0);
    // An exit with 3 gives 3; an end by signal 9 gives 128 + 9 = 137, as shells report it.
    result.status = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                                      : 128u + static_cast<std::uint32_t>(WTERMSIG(status));
#endif
    // Set as soon as the process is collected: on POSIX its id may now be reused, and the
    // destructor must not signal a stranger.
    waited_ = true;
    result.out = read_file(out_path_);
    result.err = read_file(err_path_);
    // A process the program left behind may still hold a capture open on Windows; a failed
    // deletion must not fail the test.
    std::error_code ignored;
    std::filesystem::remove(out_path_, ignored);
    std::filesystem::remove(err_path_, ignored);
    return result;
}

// Reaches the started process alone, not its group; does nothing on Windows.
void started_process::send_signal([[maybe_unused]] int signal_number) {
#ifndef _WIN32
    kill(static_cast<pid_t>(process_id_), signal_number);
#endif
}

started_process::~started_process() {
    if (!waited_) {
#ifdef _WIN32
        TerminateJobObject(job_, 1);
        WaitForSingleObject(handle_, INFINITE);
#else
        // The negative id addresses the whole group, and the waitpid after it keeps the killed
        // child from staying a zombie.
        kill(-static_cast<pid_t>(process_id_), SIGKILL);
        waitpid(static_cast<pid_t>(process_id_), nullptr, 0);
#endif
    }
#ifdef _WIN32
    CloseHandle(handle_);
    if (job_ != nullptr) CloseHandle(job_);
#endif
}

run_result run_process(const std::filesystem::path& program, const std::vector<std::u16string>& arguments,
                       const run_options& options) {
    started_process process(program, arguments, options);
    return process.wait();
}
