// What the packer refuses before it writes anything, as a user meets it:
// every input here packed "fine" once and failed only where the exe ran.
// Each case: the status, the message, and that nothing was left behind.
#include "exe.h"
#include "module_check.h"
#include "module_images.h"
#include "pack.h"
#include "platform/little_endian.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace morvel::pack;
namespace images = module_images;

namespace {

#if defined(MORVEL_STUB)

// Files whose names say what a failed run left: the output, or a temporary.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("out", 0) == 0 || name.find(".morvel-tmp") != std::string::npos) names.push_back(name);
    }
    return names;
}

// The library as the command calls it, with the real stub of this build.
class StubChecks : public ::testing::Test {
protected:
    void SetUp() override {
        stub_ = read_file(MORVEL_STUB);
        ASSERT_GT(stub_.size(), 4096u);
        windows_ = stub_.substr(0, 2) == "MZ";
        // The module of this build's system, and one of the other.
        write_file(dir_.path() / "app" / "app.mod", windows_ ? images::pe({}) : images::elf({}));
        write_file(dir_.path() / "other" / "app.mod", windows_ ? images::elf({}) : images::pe({}));
        pack_options fast;
        fast.compress.level = 1;
        pack_directory(dir_.path() / "other", "app.mod", dir_.path() / "other.zpk", fast);
    }

    std::string refusal(const std::string& stub, const std::function<void(exe_options&)>& change,
                        bool from_blob = false) {
        write_file(dir_.path() / "stub", stub);
        exe_options options;
        options.target = windows_ ? target_system::windows_x64 : target_system::linux_x64;
        options.stub = dir_.path() / "stub";
        options.pack.compress.level = 1;
        if (change) change(options);
        try {
            if (from_blob) {
                pack_executable({}, "", dir_.path() / "other.zpk", dir_.path() / "out.exe", options);
            } else {
                pack_executable(dir_.path() / "app", "app.mod", {}, dir_.path() / "out.exe", options);
            }
        } catch (const pack_error& error) {
            return error.what();
        }
        return "";
    }

    temp_dir dir_{"stub-checks"};
    std::string stub_;
    bool windows_ = false;
};

TEST_F(StubChecks, WhatCannotMakeAStartingExeIsRefusedAndNothingIsWritten) {
    std::string changed = stub_;
    if (windows_) {
        // FileAlignment: a loader refuses it, and growing the file by it
        // would take minutes and gigabytes.
        std::size_t optional = static_cast<unsigned char>(changed[0x3c]) + 24;
        images::put(changed, optional + 36, 0x80001000u, 4);
    } else {
        images::put(changed, 40, stub_.size() + 64, 8);  // the section headers past the end
    }
    struct test_case {
        const char* label;
        std::string stub;
        std::function<void(exe_options&)> change;
        bool from_blob;
        std::string says;
    };
    const std::vector<test_case> cases = {
        {"good", stub_, nullptr, false, ""},
        {"cut stub", stub_.substr(0, 4096), nullptr, false, "is not a complete launcher stub"},
        {"changed header", changed, nullptr, false, "is not a complete launcher stub"},
        {"unknown variable", stub_, [](exe_options& o) { o.values.unpack_template = "{NOPE}\\x"; }, false,
         "template \"{NOPE}\\x\": {NOPE} (unit 1) is no template variable"},
        {"bare folder", stub_, [](exe_options& o) { o.values.unpack_template = "{TEMP}"; }, false,
         "its last component is {TEMP} alone"},
        {"blob of the other system", stub_, nullptr, true,
         windows_ ? "holds a Linux module ('app.mod'), but the target is windows"
                  : "holds a Windows module ('app.mod'), but the target is linux"},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string said = refusal(c.stub, c.change, c.from_blob);
        if (c.says.empty()) {
            EXPECT_EQ(said, "");
            EXPECT_TRUE(fs::exists(dir_.path() / "out.exe"));
            fs::remove(dir_.path() / "out.exe");
        } else {
            EXPECT_NE(said.find(c.says), std::string::npos) << said;
        }
        EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
    }
}

// The real stub's .text, changed by one byte after packing: verify sees it
// through the PE checksum (a Linux image has none to see it by).
TEST_F(StubChecks, VerifyFindsAByteChangedInText) {
    if (!windows_) GTEST_SKIP() << "a Linux executable carries no checksum";
    ASSERT_EQ(refusal(stub_, nullptr), "");
    fs::path out = dir_.path() / "out.exe";
    EXPECT_EQ(list_payload(out).problems, std::vector<std::string>{});
    std::string exe = read_file(out);
    std::size_t pe = load_le16(exe.data() + 0x3c);
    std::size_t sections = pe + 24 + load_le16(exe.data() + pe + 20);
    std::size_t text = 0;
    for (std::size_t header = sections; header + 40 <= exe.size() && exe[header] != 0; header += 40) {
        if (exe.compare(header, 5, ".text") == 0) text = load_le32(exe.data() + header + 20);
    }
    ASSERT_NE(text, 0u);
    exe[text + 100] = static_cast<char>(exe[text + 100] ^ 0x01);
    write_file(out, exe);
    std::vector<std::string> problems = list_payload(out).problems;
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].rfind("the PE checksum says 0x", 0), 0u) << problems[0];
}

#endif

// --- the command ----------------------------------------------------------------

#if !defined(_WIN32) && defined(MORVEL_PACK_COMMAND) && defined(MORVEL_STUB)

struct command_result {
    int status;
    std::string err;
};

command_result run(const fs::path& dir, const std::string& arguments, const std::string& out = "/dev/null") {
    fs::path err = dir / "stderr.txt";
    std::string line = "cd '" + dir.string() + "' && '" MORVEL_PACK_COMMAND "' " + arguments + " >'" + out + "' 2>'" +
                       err.string() + "'";
    int raw = std::system(line.c_str());  // NOLINT(cert-env33-c)
    command_result result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(err)};
    fs::remove(err);
    return result;
}

// A Windows GUI executable the packer can grow: the module check's PE image
// made a program, with the alignments a linker writes.
std::string windows_stub() {
    images::pe_shape shape;
    shape.characteristics = 0x0022;
    shape.exports = {};
    std::string image = images::pe(shape);
    images::put(image, 0x58 + 32, 0x1000, 4);  // section alignment
    images::put(image, 0x58 + 36, 0x200, 4);   // file alignment
    return image;
}

class CommandChecks : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path& root = dir_.path();
        // A Windows tool as a mingw build leaves it: a library without
        // run_code that imports one not shipped, and the C++ runtime without
        // the threads library it needs.
        images::pe_shape tool;
        tool.imports = {"KERNEL32.dll", "libcalc.dll", "libstdc++-6.dll"};
        images::pe_shape calc;
        calc.exports = {"calc_add"};
        calc.imports = {"msvcrt.dll", "libfoo.dll"};
        images::pe_shape cxx;
        cxx.exports = {"_ZSt4cout"};
        cxx.imports = {"libwinpthread-1.dll", "KERNEL32.dll"};
        write_file(root / "win/mytool.dll", images::pe(tool));
        write_file(root / "win/libcalc.dll", images::pe(calc));
        write_file(root / "win/libstdc++-6.dll", images::pe(cxx));
        write_file(root / "win/data.txt", "not an image, and no library");
        write_file(root / "lin/app.so", images::elf({}));
        write_file(root / "stub", read_file(MORVEL_STUB));
        write_file(root / "pe-stub", windows_stub());
        std::string cut = read_file(MORVEL_STUB).substr(0, 4096);
        write_file(root / "cut-stub", cut);
        std::string aligned = windows_stub();
        images::put(aligned, 0x58 + 36, 0x80001000u, 4);
        write_file(root / "aligned-stub", aligned);
        fs::create_directories(root / "outdir");
        ASSERT_EQ(run(root, "pack -q --level 1 --module app.so --output lin.zpk lin").status, 0);
        std::string damaged = read_file(root / "lin.zpk");
        damaged.back() = static_cast<char>(damaged.back() ^ 1);
        write_file(root / "damaged.zpk", damaged);
    }

    temp_dir dir_{"command-checks"};
};

TEST_F(CommandChecks, EachFaultIsRefusedBeforeAnythingIsWritten) {
    const std::string linux_exe = "exe -q --stub stub --module app.so --output out ";
    struct test_case {
        std::string arguments;
        int status;
        std::string err;  // in standard error
    };
    const std::vector<test_case> cases = {
        // Imports: warned, or with --strict refused, with the chain.
        {"pack -q --strict --level 1 --module mytool.dll --output out.zpk win", 1,
         "morvel-pack: error: 'libfoo.dll', needed by 'libcalc.dll', needed by 'mytool.dll', is neither in the "
         "application directory nor a known Windows system library\n"},
        {"pack -q --strict --level 1 --module mytool.dll --output out.zpk win", 1,
         "morvel-pack: error: 'libwinpthread-1.dll', needed by 'libstdc++-6.dll', needed by 'mytool.dll', is neither "
         "in the application directory nor a known Windows system library; it is part of the MinGW-w64 runtime"},
        {"pack -q --strict --level 1 --module mytool.dll --output out.zpk win", 1,
         "morvel-pack: 2 warnings, and --strict makes every warning an error\n"},
        {"exe -q --strict --stub stub --blob damaged.zpk --output out", 1,
         "morvel-pack: error: damaged.zpk does not read back, carried as it is: the trailer"},
        // Module and target.
        {"exe -q --target linux --stub stub --module mytool.dll --output out win", 1,
         "morvel-pack: module 'mytool.dll' is a Windows module, but the target is linux\n"},
        {"exe -q --target windows --stub pe-stub --blob lin.zpk --output out.exe", 1,
         "morvel-pack: blob 'lin.zpk' holds a Linux module ('app.so'), but the target is windows\n"},
        // Stubs.
        {"exe -q --stub cut-stub --module app.so --output out lin", 1,
         "morvel-pack: stub 'cut-stub' is not a complete launcher stub: its section headers run past the end of "
         "the file\n"},
        {"exe -q --stub aligned-stub --blob lin.zpk --target windows --output out.exe", 1,
         "morvel-pack: stub 'aligned-stub' is not a complete launcher stub: its alignments (file 2147487744, "
         "sections 4096) are none a Windows loader accepts\n"},
        // Templates.
        {linux_exe + "--template '{NOPE}\\x' lin", 1,
         "morvel-pack: template \"{NOPE}\\x\": {NOPE} (unit 1) is no template variable; the variables are {TEMP} "},
        {linux_exe + "--template '{TEMP}/ab{PIDcd' lin", 1,
         "morvel-pack: template \"{TEMP}\\ab{PIDcd\": the '{' (unit 10) is never closed"},
        {linux_exe + "--template '{TEMP}/x{{PID}}' lin", 1,
         "morvel-pack: template \"{TEMP}\\x{{PID}}\": the '{' (unit 10) opens a name inside another name\n"},
        {linux_exe + "--template '{TEMP}/x}{PID}' lin", 1,
         "morvel-pack: template \"{TEMP}\\x}{PID}\": the '}' (unit 9) closes no name\n"},
        {linux_exe + "--template 'relative\\dir{PID}' lin", 1,
         "morvel-pack: template \"relative\\dir{PID}\" is not absolute: it must begin with a folder variable "
         "({TEMP}, {HOME}, {CACHE_DIR}, {PROGRAM_DIR}) or a drive or root"},
        {linux_exe + "--template '{TEMP}/a/../.run{PID}' lin", 1,
         "morvel-pack: template \"{TEMP}\\a\\..\\.run{PID}\": a '..' component (unit 10) leaves the folder"},
        {linux_exe + "--template '{TEMP}/a<b{PID}' lin", 1,
         "morvel-pack: template \"{TEMP}\\a<b{PID}\": '<' (unit 9) is a character Windows forbids in names\n"},
        {linux_exe + "--template '{TEMP}/nul.txt/{PID}' lin", 1, "'nul.txt' (unit 8) is a name Windows reserves"},
        {linux_exe + "--cached --product 'Ä/B:C' lin", 1,
         "morvel-pack: the product \"Ä/B:C\", which the template \"{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}-"
         "{PAYLOAD_ID}\" uses as {PRODUCT}, holds a path separator ('/')"},
        {linux_exe + "--cached --product 'A:B' lin", 1, "uses as {PRODUCT}, holds ':', a character Windows forbids"},
        {linux_exe + "--cached --company Con lin", 1, "the company \"Con\", which the template"},
        {linux_exe + "--template '{TEMP}' lin", 1,
         "morvel-pack: template \"{TEMP}\": its last component is {TEMP} alone, so the run directory would be a "
         "folder the launcher did not make"},
        {linux_exe + "--template '{HOME}/' lin", 1, "morvel-pack: template \"{HOME}\\\" ends in a separator"},
        // Outputs, named as the user gave them.
        {"exe -q --stub stub --module app.so --output outdir lin", 1, "morvel-pack: output 'outdir' is a directory\n"},
        {"exe -q --stub stub --module app.so --output nowhere/out lin", 1,
         "morvel-pack: output 'nowhere/out' lies in a folder that does not exist"},
        {"exe -q --stub stub --module app.so --output lin/out lin", 1,
         "morvel-pack: output 'lin/out' lies inside the application directory\n"},
        {"exe -q --stub stub --module app.so --output stub lin", 1, "morvel-pack: output 'stub' is the stub itself\n"},
        {"pack -q --module app.so --output outdir lin", 1, "morvel-pack: output 'outdir' is a directory\n"},
    };
    const std::vector<std::string> before = {"outdir"};
    std::string stub = read_file(dir_.path() / "stub");
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.arguments);
        command_result result = run(dir_.path(), c.arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        EXPECT_EQ(leftovers(dir_.path()), before);
        EXPECT_EQ(read_file(dir_.path() / "stub"), stub);
    }
}

TEST_F(CommandChecks, TheTargetFollowsTheModuleAndWarningsDoNotStopAPack) {
    command_result linux_exe = run(dir_.path(), "exe -q --level 1 --stub stub --module app.so --output out lin");
    EXPECT_EQ(linux_exe.status, 0) << linux_exe.err;
    EXPECT_EQ(read_file(dir_.path() / "out").substr(0, 4),
              "\x7f"
              "ELF");
    // Warned, not refused; the quiet run still names the defaults it used.
    EXPECT_NE(linux_exe.err.find("no --company given, using the default"), std::string::npos) << linux_exe.err;

    command_result windows = run(dir_.path(), "pack -q --level 1 --module mytool.dll --output out.zpk win");
    EXPECT_EQ(windows.status, 0) << windows.err;
    EXPECT_NE(windows.err.find("morvel-pack: warning: 'libfoo.dll', needed by 'libcalc.dll'"), std::string::npos)
        << windows.err;
    EXPECT_EQ(windows.err.find("data.txt"), std::string::npos) << windows.err;
}

TEST_F(CommandChecks, AKilledPackersTemporaryIsRemovedByTheNextRun) {
    // One of a process that is gone (no pid is that high), one of a running one.
    fs::path stale = dir_.path() / ".out.4000000000-0123456789abcdef.morvel-tmp";
    fs::path live = dir_.path() / (".out." + std::to_string(getpid()) + "-0123456789abcdef.morvel-tmp");
    fs::path other = dir_.path() / ".other.4000000000-0123456789abcdef.morvel-tmp";
    for (const fs::path& path : {stale, live, other}) write_file(path, "partial");
    command_result result = run(dir_.path(), "exe -q --level 1 --stub stub --module app.so --output out lin");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
}

// A JSON value as list --json writes it, read back by a parser of its own:
// what a script would see.
struct json_value {
    enum kind_t { null, boolean, number, string, array, object } kind = null;
    bool truth = false;
    double count = 0;
    std::string text;
    std::vector<json_value> items;  // an object's values too, in the order of its keys
    std::vector<std::string> keys;

    const json_value& operator[](const std::string& key) const {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key) return items[i];
        }
        static const json_value missing;
        ADD_FAILURE() << "no key " << key;
        return missing;
    }
};

class json_reader {
public:
    explicit json_reader(std::string_view text) : text_(text) {}

    json_value document() {
        json_value value = read();
        skip();
        if (at_ != text_.size()) throw std::runtime_error("text after the value");
        return value;
    }

private:
    void skip() {
        while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr) ++at_;
    }
    char next() {
        if (at_ >= text_.size()) throw std::runtime_error("cut short");
        return text_[at_++];
    }
    void expect(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) throw std::runtime_error("bad word");
        at_ += word.size();
    }
    std::string read_string() {
        std::string out;
        if (next() != '"') throw std::runtime_error("no string");
        for (char c = next(); c != '"'; c = next()) {
            if (static_cast<unsigned char>(c) < 0x20) throw std::runtime_error("raw control character");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            char e = next();
            if (e == 'u') {
                unsigned code = std::stoul(std::string(text_.substr(at_, 4)), nullptr, 16);
                at_ += 4;
                if (code >= 0x80) throw std::runtime_error("only ASCII escapes are written");
                out.push_back(static_cast<char>(code));
            } else {
                const char* from = "\"\\/bfnrt";
                const char* to = "\"\\/\b\f\n\r\t";
                const char* found = std::strchr(from, e);
                if (found == nullptr) throw std::runtime_error("bad escape");
                out.push_back(to[found - from]);
            }
        }
        return out;
    }
    json_value read() {
        skip();
        json_value value;
        char c = at_ < text_.size() ? text_[at_] : '\0';
        if (c == '{') {
            value.kind = json_value::object;
            ++at_;
            skip();
            if (text_[at_] == '}') {
                ++at_;
                return value;
            }
            for (;;) {
                skip();
                std::string key = read_string();
                skip();
                if (next() != ':') throw std::runtime_error("no colon");
                value.keys.push_back(key);
                value.items.push_back(read());
                skip();
                char end = next();
                if (end == '}') return value;
                if (end != ',') throw std::runtime_error("no comma in object");
            }
        }
        if (c == '[') {
            value.kind = json_value::array;
            ++at_;
            skip();
            if (text_[at_] == ']') {
                ++at_;
                return value;
            }
            for (;;) {
                value.items.push_back(read());
                skip();
                char end = next();
                if (end == ']') return value;
                if (end != ',') throw std::runtime_error("no comma in array");
            }
        }
        if (c == '"') {
            value.kind = json_value::string;
            value.text = read_string();
        } else if (c == 't' || c == 'f') {
            value.kind = json_value::boolean;
            value.truth = c == 't';
            expect(c == 't' ? "true" : "false");
        } else if (c == 'n') {
            expect("null");
        } else {
            std::size_t used = 0;
            value.kind = json_value::number;
            value.count = std::stod(std::string(text_.substr(at_)), &used);
            at_ += used;
        }
        return value;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

command_result run_out(const fs::path& dir, const std::string& arguments, std::string& out) {
    fs::path file = dir / "stdout.txt";
    command_result result = run(dir, arguments, file.string());
    out = read_file(file);
    fs::remove(file);
    return result;
}

std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        EXPECT_FALSE(entry.is_symlink()) << entry.path();
        if (entry.is_regular_file()) files[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
    }
    return files;
}

TEST_F(CommandChecks, ListJsonHasTheDocumentedKeys) {
    write_file(dir_.path() / "json/app.so", images::elf({}));
    write_file(dir_.path() / "json/sub/n\xc3\xa4me with spaces.txt", "12345");
    ASSERT_EQ(run(dir_.path(),
                  "exe -q --level 1 --stub stub -m app.so -o out --company 'Ex \"Q\"' --product P "
                  "--version 2.0.0.1 --cached --template '{CACHE_DIR}/{PRODUCT}/{PAYLOAD_ID}' json")
                  .status,
              0);
    std::string out;
    ASSERT_EQ(run_out(dir_.path(), "list --json out", out).status, 0);
    json_value listing = json_reader(out).document();
    EXPECT_EQ(listing["format"].count, 1);
    EXPECT_EQ(listing["kind"].text, "executable");
    EXPECT_EQ(listing["target"].text, "linux");
    EXPECT_EQ(listing["company"].text, "Ex \"Q\"");
    EXPECT_EQ(listing["product"].text, "P");
    EXPECT_EQ(listing["version"].text, "2.0.0.1");
    EXPECT_EQ(listing["template"].text, "{CACHE_DIR}\\{PRODUCT}\\{PAYLOAD_ID}");
    EXPECT_TRUE(listing["cached"].truth);
    EXPECT_EQ(listing["payload_id"].text.size(), 16u);
    EXPECT_EQ(listing["frames"].count, 1);
    EXPECT_TRUE(listing["ok"].truth);
    EXPECT_EQ(listing["errors"].items.size(), 0u);
    ASSERT_EQ(listing["files"].items.size(), 2u);
    EXPECT_EQ(listing["files"].items[0]["name"].text, "app.so");
    EXPECT_EQ(listing["files"].items[1]["name"].text, "sub\\n\xc3\xa4me with spaces.txt");
    EXPECT_EQ(listing["files"].items[1]["size"].count, 5);
    // The text form names the same id and template.
    ASSERT_EQ(run_out(dir_.path(), "list out", out).status, 0);
    EXPECT_NE(out.find("payload id " + listing["payload_id"].text), std::string::npos) << out;
    EXPECT_NE(out.find("template \"{CACHE_DIR}\\{PRODUCT}\\{PAYLOAD_ID}\""), std::string::npos) << out;

    // A blob: no launcher's values, the id an exe of it would carry.
    ASSERT_EQ(run_out(dir_.path(), "list --json lin.zpk", out).status, 0);
    json_value blob = json_reader(out).document();
    EXPECT_EQ(blob["kind"].text, "blob");
    EXPECT_EQ(blob["target"].kind, json_value::null);
    EXPECT_EQ(blob["template"].kind, json_value::null);
    EXPECT_EQ(blob["payload_id"].text.size(), 16u);
}

TEST_F(CommandChecks, ExtractReproducesTheTreeAndRefusesAnUnsafeBlob) {
    const fs::path& root = dir_.path();
    write_file(root / "tree/app.so", images::elf({}));
    write_file(root / "tree/data/deep/er/f\xc3\xbcnf.bin", std::string("\0\1\2\3 binary", 11));
    write_file(root / "tree/data/empty.txt", "");
    write_file(root / "tree/z.txt", std::string(300000, 'z'));
    ASSERT_EQ(run(root, "exe -q --level 1 --stub stub -m app.so -o out tree").status, 0);
    command_result done = run(root, "extract out got");
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(tree_of(root / "got"), tree_of(root / "tree"));
    // Into an existing directory only when it is empty.
    command_result again = run(root, "extract out got");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("morvel-pack: 'got' is not empty"), std::string::npos) << again.err;

    // A blob whose second name climbs out: refused whole, nothing written.
    std::string stream;
    append_record(stream, u"app.so", images::elf({}));
    append_record(stream, u"..\\escaped.txt", "out");
    append_end_marker(stream);
    write_file(root / "unsafe.zpk", wrap_blob(stream, {1, 1, 0, 0, true}));
    command_result unsafe = run(root, "extract unsafe.zpk unsafe");
    EXPECT_EQ(unsafe.status, 1);
    EXPECT_NE(unsafe.err.find("morvel-pack: unsafe.zpk: record #2"), std::string::npos) << unsafe.err;
    EXPECT_FALSE(fs::exists(root / "unsafe"));
    EXPECT_FALSE(fs::exists(root / "escaped.txt"));

    // A link where a directory would go is not followed.
    fs::create_directories(root / "linked");
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", root / "linked/data");
    command_result linked = run(root, "extract out linked");
    EXPECT_EQ(linked.status, 1);
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

TEST_F(CommandChecks, VerifyFailsOnAChangedByte) {
    const fs::path& root = dir_.path();
    ASSERT_EQ(run(root, "exe -q --level 1 --stub pe-stub -m mytool.dll -o out.exe win").status, 0);
    std::string out;
    command_result good = run_out(root, "verify out.exe", out);
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_NE(out.find("4 files, "), std::string::npos) << out;
    std::string exe = read_file(root / "out.exe");
    for (std::size_t at : {std::size_t{0x210}, std::size_t{0x30}}) {  // the stub's section data; the DOS header
        SCOPED_TRACE(at);
        std::string changed = exe;
        changed[at] = static_cast<char>(changed[at] ^ 0x40);
        write_file(root / "changed.exe", changed);
        command_result bad = run_out(root, "verify changed.exe", out);
        EXPECT_EQ(bad.status, 1);
        EXPECT_NE(bad.err.find("morvel-pack: changed.exe: the PE checksum says 0x"), std::string::npos) << bad.err;
        EXPECT_EQ(run_out(root, "list changed.exe", out).status, 0);  // list only notes it
    }
}

TEST_F(CommandChecks, WhereFillsInThisMachinesFolders) {
    const fs::path& root = dir_.path();
    ASSERT_EQ(run(root, "exe -q --level 1 --stub stub -m app.so -o out --template '{TEMP}/App/{COMPANY}/.run{PID}' lin")
                  .status,
              0);
    std::string out;
    command_result where = run_out(root, "where out", out);
    // The command runs through a shell that got TMPDIR from this process.
    const char* temp = std::getenv("TMPDIR");
    std::string folder = temp != nullptr && temp[0] == '/' ? temp : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    EXPECT_EQ(where.status, 0) << where.err;
    EXPECT_EQ(out, folder + "/App/Orsa_Solutions_LLC/.run{PID}\n");
}

TEST_F(CommandChecks, CommandLineConventions) {
    const fs::path& root = dir_.path();
    std::string out;
    command_result bare = run(root, "");
    EXPECT_EQ(bare.status, 2);
    std::size_t exe = bare.err.find("\n  exe ");
    EXPECT_NE(exe, std::string::npos) << bare.err;
    for (const char* command : {"\n  pack ", "\n  list ", "\n  verify ", "\n  extract ", "\n  where "}) {
        EXPECT_GT(bare.err.find(command), exe) << command;
    }
    for (const char* command : {"exe", "pack", "list", "verify", "extract", "where"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(run_out(root, std::string(command) + " --help", out).status, 0);
        EXPECT_EQ(out.rfind(std::string("morvel-pack ") + command, 0), 0u) << out;
        EXPECT_NE(out.find("Example:\n    morvel-pack " + std::string(command)), std::string::npos) << out;
    }
    struct test_case {
        std::string arguments;
        int status;
        std::string err;
    };
    const std::vector<test_case> cases = {
        {"--version extra", 2, "morvel-pack: --version takes nothing after it, but 'extra' follows\n"},
        {"pack -q -m app.so -o a.zpk -o b.zpk lin", 2, "morvel-pack: --output is given twice; it takes one value\n"},
        {"exe -q --stub stub -m app.so --module=app.so -o out lin", 2, "morvel-pack: --module is given twice"},
        {"exe -q --stub stub --stub stub -m app.so -o out lin", 2, "morvel-pack: --stub is given twice"},
        {"extract out", 2, "morvel-pack: extract needs EXE|BLOB and DIR\n"},
        {"list a b", 2, "morvel-pack: list takes BLOB|EXE, but 'b' follows\n"},
        {"pack -q -m app.so -o short.zpk lin", 0, ""},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.arguments);
        command_result result = run(root, c.arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.err.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        }
    }
}

#endif

}  // namespace
