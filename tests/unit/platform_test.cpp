// The platform layer's failure reporting for users who see no stream: when
// the streams count as going nowhere, what is kept for the message box and
// that the box can be turned off, and (Windows) which missing library a
// failed load names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>

#include "module_images.h"
#include "platform/platform.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/module_imports.h"
#include "platform/win32/unseen_output.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

enum class stream { nothing, invalid, file };

#ifdef _WIN32

// Sets the process's standard handles for the length of a test case.
class standard_streams {
public:
    standard_streams() : out_(GetStdHandle(STD_OUTPUT_HANDLE)), err_(GetStdHandle(STD_ERROR_HANDLE)) {
        file_ = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
        wchar_t temp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, temp);
        disk_path_ = std::wstring(temp) + L"morvel-platform-test-" + std::to_wstring(GetCurrentProcessId());
        disk_ = CreateFileW(disk_path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE,
                            nullptr);
    }
    ~standard_streams() {
        SetStdHandle(STD_OUTPUT_HANDLE, out_);
        SetStdHandle(STD_ERROR_HANDLE, err_);
        CloseHandle(file_);
        CloseHandle(disk_);
    }
    void set(stream out, stream err) {
        SetStdHandle(STD_OUTPUT_HANDLE, handle(out, disk_));
        SetStdHandle(STD_ERROR_HANDLE, handle(err, file_));
    }

private:
    static HANDLE handle(stream kind, HANDLE file) {
        return kind == stream::nothing ? nullptr : kind == stream::invalid ? INVALID_HANDLE_VALUE : file;
    }
    HANDLE out_, err_, file_, disk_;
    std::wstring disk_path_;
};

void set_variable(const char* value) {
    SetEnvironmentVariableW(L"MORVEL_ONEFILE_NO_MESSAGE_BOX",
                            value == nullptr ? nullptr : std::wstring(value, value + std::strlen(value)).c_str());
}

#else

// The POSIX form: standard output and error as closed, bad or open descriptors.
class standard_streams {
public:
    standard_streams() : out_(dup(1)), err_(dup(2)) {}
    ~standard_streams() {
        dup2(out_, 1);
        dup2(err_, 2);
        close(out_);
        close(err_);
    }
    void set(stream out, stream err) {
        place(out, 1);
        place(err, 2);
    }

private:
    void place(stream kind, int fd) {
        if (kind == stream::file) {
            int null = open("/dev/null", O_WRONLY);
            if (null != fd) {  // the lowest free descriptor may be fd itself
                dup2(null, fd);
                close(null);
            }
        } else {
            close(fd);  // a closed and an invalid descriptor are the same to POSIX
        }
    }
    int out_, err_;
};

void set_variable(const char* value) {
    if (value == nullptr) {
        unsetenv("MORVEL_ONEFILE_NO_MESSAGE_BOX");
    } else {
        setenv("MORVEL_ONEFILE_NO_MESSAGE_BOX", value, 1);
    }
}

#endif

TEST(FailureDisplay, OutputGoesNowhereOnlyWhenNeitherStreamReachesAnything) {
    struct {
        stream out, err;
        bool nowhere;
    } cases[] = {
        {stream::nothing, stream::nothing, true}, {stream::invalid, stream::nothing, true},
        {stream::nothing, stream::invalid, true}, {stream::invalid, stream::invalid, true},
        {stream::file, stream::nothing, false},   {stream::nothing, stream::file, false},
        {stream::invalid, stream::file, false},   {stream::file, stream::file, false},
    };
    bool results[sizeof cases / sizeof cases[0]];
    {
        standard_streams streams;
        for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            streams.set(cases[i].out, cases[i].err);
            results[i] = platform_output_goes_nowhere();
        }
    }
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(results[i], cases[i].nowhere) << "case " << i;
    }
    EXPECT_FALSE(platform_output_goes_nowhere());  // the test's own streams, redirected by its runner
}

// What is written while the streams go nowhere is kept for the box, and
// only then. A box would wait for a click: with the variable set, showing
// must return at once.
TEST(FailureDisplay, UnseenOutputIsKeptAndTheVariableTurnsTheBoxOff) {
    const std::string first = "Error, load DLL. ([Error 126] Module not found.)\n";
    const std::string second = "Error, couldn't launch child\n";
    {
        standard_streams streams;
        streams.set(stream::nothing, stream::invalid);
        platform_write_stderr(first.data(), first.size());
        platform_write_stdout(second.data(), second.size());
        streams.set(stream::file, stream::file);
        platform_write_stderr("seen\n", 5);
    }
#ifdef _WIN32
    char kept[256];
    EXPECT_EQ(std::string(kept, win32_unseen_output(kept, sizeof kept)), first + second);
#endif
    set_variable("1");
    platform_show_unseen_output();
    set_variable(nullptr);
}

#ifdef _WIN32

class MissingImport : public ::testing::Test {
protected:
    MissingImport() {
        wchar_t temp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, temp);
        root_ = fs::path(temp) / ("morvel-imports-" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "extra");
    }
    ~MissingImport() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    void dll(const std::string& relative, std::vector<std::string> imports) {
        module_images::pe_shape shape;
        shape.imports = std::move(imports);
        std::ofstream(root_ / relative, std::ios::binary) << module_images::pe(shape);
    }

    std::string describe(const std::string& module) {
        char out[512];
        std::u16string path = (root_ / module).make_preferred().u16string();
        std::u16string extra = (root_ / "extra").make_preferred().u16string();
        std::size_t length = win32_describe_missing_import(path.c_str(), extra.c_str(), out, sizeof out);
        return std::string(out, length);
    }

    fs::path root_;
};

TEST_F(MissingImport, NamesTheFirstLibraryTheLoaderWouldNotFind) {
    dll("bin/helper.dll", {"KERNEL32.dll", "gone.dll"});
    dll("bin/sound.dll", {"msvcrt.dll"});
    dll("extra/shared.dll", {"USER32.dll"});
    std::ofstream(root_ / "bin/damaged.dll", std::ios::binary) << "MZ not really";
    struct {
        std::vector<std::string> imports;
        std::string says;
    } cases[] = {
        {{"KERNEL32.dll", "api-ms-win-crt-runtime-l1-1-0.dll", "sound.dll", "SHARED.DLL"}, ""},
        {{"KERNEL32.dll", "nothere.dll", "later.dll"}, "Missing library 'nothere.dll'."},
        {{"sound.dll", "helper.dll"}, "Missing library 'gone.dll', needed by 'helper.dll'."},
        {{"damaged.dll"}, ""},  // present; what is wrong with it is not this message's business
        {{}, ""},
    };
    for (const auto& c : cases) {
        dll("bin/app.dll", c.imports);
        EXPECT_EQ(describe("bin/app.dll"), c.says) << c.says;
    }
    EXPECT_EQ(describe("bin/no-such.dll"), "");
    EXPECT_EQ(describe("bin/damaged.dll"), "");
}

// The file on disk is as untrusted as the rest: cut short, it names the
// missing library or nothing; scribbled on, at most a name without control
// characters (what its damaged table says); and it never reads outside the
// file.
TEST_F(MissingImport, DamagedFilesNameNothingOrWhatTheTableSays) {
    module_images::pe_shape shape;
    shape.imports = {"KERNEL32.dll", "gone.dll"};
    const std::string whole = module_images::pe(shape);
    const std::string named = "Missing library 'gone.dll'.";
    auto describe_bytes = [&](const std::string& bytes) {
        std::ofstream(root_ / "bin/app.dll", std::ios::binary | std::ios::trunc) << bytes;
        return describe("bin/app.dll");
    };
    for (std::size_t length = 0; length < whole.size(); ++length) {
        std::string said = describe_bytes(whole.substr(0, length));
        EXPECT_TRUE(said.empty() || said == named) << length << ": " << said;
    }
    const std::regex printable_name("Missing library '[^\\x01-\\x1f\\x7f]+'\\.");
    std::mt19937 random(126);
    for (int round = 0; round < 300; ++round) {
        std::string bytes = whole;
        for (int i = 0; i < 3; ++i) {
            std::size_t at = random() % (bytes.size() - 4);
            module_images::put(bytes, at, random() % 2 ? random() : 0xffffffffu - random() % 64, 4);
        }
        std::string said = describe_bytes(bytes);
        EXPECT_TRUE(said.empty() || std::regex_match(said, printable_name)) << said;
    }
    EXPECT_EQ(describe_bytes(whole), named);
}

#endif

}  // namespace

// A tree large enough to be removed on several threads: files of many sizes
// in nested folders, read-only files and (POSIX) a read-only folder and links
// that lead outside. Everything inside goes; nothing outside is touched.
TEST(TreeRemoval, RemovesAManyFileTreeSideBySideAndFollowsNoLink) {
    temp_dir scratch("removal");
    fs::path tree = scratch.path() / "tree";
    fs::path outside = scratch.path() / "outside";
    fs::create_directories(outside);
    write_file(outside / "precious", "keep me");
    std::mt19937 random(5);
    for (int i = 0; i < 400; ++i) {
        fs::path folder = tree / ("d" + std::to_string(i % 7)) / ("e" + std::to_string(i % 3));
        fs::create_directories(folder);
        write_file(folder / ("f" + std::to_string(i)), std::string(random() % (i == 0 ? (8u << 20) : 70000u), 'x'));
    }
    fs::permissions(tree / "d1" / "e1" / "f1", fs::perms::owner_read, fs::perm_options::replace);
#ifdef _WIN32
    SetFileAttributesW((tree / "d2" / "e2" / "f2").c_str(), FILE_ATTRIBUTE_READONLY);
#else
    fs::create_symlink(outside / "precious", tree / "d3" / "file-link");
    fs::create_directory_symlink(outside, tree / "d3" / "folder-link");
    fs::create_directories(tree / "locked");
    write_file(tree / "locked" / "inside", "x");
    fs::permissions(tree / "locked", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
#endif
    platform_delete_tree(core_path(tree).c_str());
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(read_file(outside / "precious"), "keep me");
}
