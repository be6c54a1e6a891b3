// Tests of the packer's module check: what it refuses, what it reads from a
// module, that damaged headers give a refusal and nothing worse, and which
// imports it reports as missing.
#include "module_check.h"
#include "pack.h"
#include "module_images.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <random>

namespace fs = std::filesystem;
using namespace morvel::pack;
namespace images = module_images;

namespace {

// The refusal's text, or "" when the module is accepted.
std::string refusal(const std::string& bytes, std::optional<target_system> target = std::nullopt) {
    try {
        read_module(bytes, target);
        return "";
    } catch (const module_refusal& error) {
        return error.what();
    }
}

// The default shape passes the check, and the callback alters a few fields of it. What it leaves
// alone stays valid, so a refusal can be traced to the one thing that was changed.
images::pe_shape pe_with(const std::function<void(images::pe_shape&)>& change) {
    images::pe_shape shape;
    change(shape);
    return shape;
}

images::elf_shape elf_with(const std::function<void(images::elf_shape&)>& change) {
    images::elf_shape shape;
    change(shape);
    return shape;
}

TEST(ModuleCheck, ReadsWhatTheLauncherNeeds) {
    module_info pe = read_module(images::pe(pe_with([](images::pe_shape& m) {
        m.exports = {"helper", "run_code"};
        m.imports = {"KERNEL32.dll", "lib.dll"};
    })));
    EXPECT_EQ(pe.target, target_system::windows_x64);
    EXPECT_EQ(pe.imports, (std::vector<std::string>{"KERNEL32.dll", "lib.dll"}));

    module_info elf = read_module(images::elf(elf_with([](images::elf_shape& m) {
        m.symbols = {{"helper"}, {"run_code"}};
        m.needed = {"libprobe.so", "libc.so.6"};
        m.runpath = "$ORIGIN:$ORIGIN/../lib";
    })));
    EXPECT_EQ(elf.target, target_system::linux_x64);
    EXPECT_EQ(elf.imports, (std::vector<std::string>{"libprobe.so", "libc.so.6"}));
    EXPECT_EQ(elf.run_paths, (std::vector<std::string>{"$ORIGIN", "$ORIGIN/../lib"}));
}

TEST(ModuleCheck, RefusesWhatTheLauncherCannotRun) {
    struct test_case {
        const char* label;
        std::string bytes;
        std::optional<target_system> target;
        std::string says;  // "" for accepted
    };
    const std::vector<test_case> cases = {
        {"good DLL", images::pe({}), std::nullopt, ""},
        {"good DLL for Windows", images::pe({}), target_system::windows_x64, ""},
        {"good shared object", images::elf({}), std::nullopt, ""},
        {"good shared object for Linux", images::elf({}), target_system::linux_x64, ""},
        {"text", "module", std::nullopt, "is neither a Windows DLL nor a Linux shared object"},
        {"empty", "", std::nullopt, "is neither a Windows DLL nor a Linux shared object"},
        {"DLL for Linux", images::pe({}), target_system::linux_x64, "is a Windows module, but the target is linux"},
        {"shared object for Windows", images::elf({}), target_system::windows_x64,
         "is a Linux module, but the target is windows"},
        {"program", images::pe(pe_with([](images::pe_shape& m) { m.characteristics = 0x0022; })), std::nullopt,
         "is a program, not a DLL, for x86-64"},
        {"32-bit DLL", images::pe(pe_with([](images::pe_shape& m) { m.machine = 0x14c; })), std::nullopt,
         "is a 32-bit x86 DLL; the launcher is x86-64"},
        {"ARM64 DLL", images::pe(pe_with([](images::pe_shape& m) { m.machine = 0xaa64; })), std::nullopt, "ARM64 DLL"},
        {"DLL without run_code", images::pe(pe_with([](images::pe_shape& m) {
             m.exports = {"run_codes", "run"};
         })),
         std::nullopt, "exports no run_code"},
        {"DLL without exports", images::pe(pe_with([](images::pe_shape& m) { m.exports = {}; })), std::nullopt,
         "exports no run_code"},
        {"MS-DOS program", std::string("MZ") + std::string(200, '\0'), std::nullopt, "without a PE header"},
        {"ELF program", images::elf(elf_with([](images::elf_shape& m) { m.type = 2; })), std::nullopt,
         "is a program (an ELF executable)"},
        {"ELF object file", images::elf(elf_with([](images::elf_shape& m) { m.type = 1; })), std::nullopt,
         "is an object file"},
        {"position-independent program", images::elf(elf_with([](images::elf_shape& m) { m.flags_1 = 0x08000001; })),
         std::nullopt, "is a position-independent program"},
        {"32-bit ELF", images::elf(elf_with([](images::elf_shape& m) { m.elf_class = 1; })), std::nullopt,
         "32-bit ELF"},
        {"ARM64 ELF", images::elf(elf_with([](images::elf_shape& m) { m.machine = 183; })), std::nullopt,
         "ELF file for ARM64"},
        {"shared object without run_code", images::elf(elf_with([](images::elf_shape& m) { m.symbols = {{"run"}}; })),
         std::nullopt, "exports no run_code in its dynamic symbols"},
        {"run_code only imported", images::elf(elf_with([](images::elf_shape& m) {
             m.symbols = {{"run_code", 0x12, 0, 0}};
         })),
         std::nullopt, "exports no run_code"},
        {"run_code hidden", images::elf(elf_with([](images::elf_shape& m) {
             m.symbols = {{"run_code", 0x12, 2, 7}};
         })),
         std::nullopt, "exports no run_code"},
        {"run_code local", images::elf(elf_with([](images::elf_shape& m) {
             m.symbols = {{"run_code", 0x02, 0, 7}};
         })),
         std::nullopt, "exports no run_code"},
        {"run_code a variable", images::elf(elf_with([](images::elf_shape& m) {
             m.symbols = {{"run_code", 0x11, 0, 7}};
         })),
         std::nullopt, "exports no run_code"},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string got = refusal(c.bytes, c.target);
        if (c.says.empty()) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_NE(got.find(c.says), std::string::npos) << got;
        }
    }
}

// Overwrites `count` bytes at `at` with a little-endian value.
std::string patched(std::string bytes, std::size_t at, std::uint64_t value, unsigned count) {
    // The string is a copy, so the caller's good image stays whole and calls can be nested to
    // damage two places.
    images::put(bytes, at, value, count);
    return bytes;
}

TEST(ModuleCheck, DamagedHeadersAreRefusedCleanly) {
    const std::string pe = images::pe(pe_with([](images::pe_shape& m) { m.imports = {"a.dll", "b.dll"}; }));
    const std::string elf = images::elf(elf_with([](images::elf_shape& m) { m.needed = {"liba.so", "libb.so"}; }));
    // These repeat the layout built in module_images.h and must change with it. The section table
    // follows the 240-byte optional header, at 0x58 + 240 = 0x148. File offset 0x200 holds RVA
    // 0x1000, so 0x200 + 32 below is the export directory's name table field.
    constexpr std::size_t optional_header = 0x58, section_table = 0x58 + 240, elf_section_table_field = 40;
    const std::size_t elf_table = elf.size() - 4 * 64;  // the section headers come last
    struct test_case {
        const char* label;
        std::string bytes;
    };
    // Values such as 0xfffffff0 lie near the top of their field, where a test like offset + size
    // <= file size can wrap around and seem to hold. The extended count case needs two patches: a
    // section count of 0 makes the reader take the count from the size field of section header 0.
    const std::vector<test_case> cases = {
        {"PE header past the end", patched(pe, 0x3c, 0xfffffff0, 4)},
        {"section count past the table", patched(pe, 0x46, 0xffff, 2)},
        {"optional header too short", patched(pe, 0x54, 16, 2)},
        {"PE32 optional header", patched(pe, optional_header, 0x10b, 2)},
        {"more directories than room", patched(pe, optional_header + 108, 1000, 4)},
        {"section data past the end", patched(pe, section_table + 20, 0x7fffffff, 4)},
        {"section size past the end", patched(pe, section_table + 16, 0xffffffff, 4)},
        {"export directory outside every section", patched(pe, optional_header + 112, 0x900000, 4)},
        {"export names beyond the file", patched(pe, 0x200 + 24, 0x40000000, 4)},
        {"export name table outside", patched(pe, 0x200 + 32, 0xfffffffc, 4)},
        {"import directory outside", patched(pe, optional_header + 120, 0xfffffff0, 4)},
        {"import name unterminated",
         [&] {
             // b.dll is the last string of the image, so this turns its five letters and the
             // terminator into six letters b. The file ends before a zero byte is found, and its
             // length is unchanged.
             std::string bytes = pe;
             std::size_t name = bytes.rfind("b.dll");
             bytes.replace(name, bytes.size() - name, std::string(bytes.size() - name, 'b'));
             return bytes;
         }()},
        {"ELF section table past the end", patched(elf, elf_section_table_field, 0xffffffffffff0000ull, 8)},
        {"ELF section count past the end", patched(elf, 60, 0xffff, 2)},
        {"ELF section entry size", patched(elf, 58, 40, 2)},
        {"ELF extended count huge", patched(patched(elf, 60, 0, 2), elf_table + 32, 0xffffffffffull, 8)},
        {"dynamic symbols past the end", patched(elf, elf_table + 2 * 64 + 32, 0x7fffffffffffull, 8)},
        {"dynamic symbol entry size", patched(elf, elf_table + 2 * 64 + 56, 16, 8)},
        {"string table link out of range", patched(elf, elf_table + 3 * 64 + 40, 99, 4)},
        {"string table past the end", patched(elf, elf_table + 1 * 64 + 24, 0xfffffffff0ull, 8)},
        {"needed name outside its table",
         [&] {
             std::string bytes = elf;
             // The default shape has a run path and no flags entry, so four entries of 16 bytes
             // stand before the section headers. The first is liba's, and its value, 8 bytes after
             // the tag, becomes a string offset far past the string table.
             std::size_t dynamic = bytes.size() - 4 * 64 - 16 * 4;  // liba, libb, runpath, end
             images::put(bytes, dynamic + 8, 0xffffff, 8);
             return bytes;
         }()},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_NE(refusal(c.bytes).find("is damaged: "), std::string::npos) << refusal(c.bytes);
    }

    // Every shorter file is refused too, whichever header the cut goes through.
    for (const std::string* whole : {&pe, &elf}) {
        // The text is left open because it depends on the cut: at length 0 even the signature is
        // gone and the file is neither format, while later cuts leave a recognizable but broken
        // module.
        for (std::size_t length = 0; length < whole->size(); ++length) {
            SCOPED_TRACE(length);
            EXPECT_NE(refusal(whole->substr(0, length)), "");
        }
    }
}

// Whatever the bytes, the check returns or refuses: it never reads outside
// the file (the sanitizer builds watch that) and never throws anything else.
TEST(ModuleCheck, RandomDamageNeverEscapes) {
    // The C++ standard fixes this generator's sequence for a given seed, so a failing round comes
    // back on the next run.
    std::mt19937 random(13);
    for (const std::string& whole : {images::pe({}), images::elf({})}) {
        for (int round = 0; round < 3000; ++round) {
            std::string bytes = whole;
            int changes = 1 + static_cast<int>(random() % 4);
            for (int i = 0; i < changes; ++i) {
                std::size_t at = random() % bytes.size();
                // About one change in three writes a 32-bit value from 0xfffff000 to 0xffffffff,
                // which overflows easily when a size is added; single random bytes would rarely
                // form one. The position is held to size - 4 because put would otherwise lengthen
                // the file.
                if (random() % 3 == 0) {
                    images::put(bytes, std::min(at, bytes.size() - 4), 0xffffffffu - random() % 4096, 4);
                } else {
                    bytes[at] = static_cast<char>(random());
                }
            }
            try {
                read_module(bytes);
            } catch (const module_refusal&) {}
        }
    }
}

// --- imports -------------------------------------------------------------------

class Imports : public ::testing::Test {
protected:
    // A plan of files (the first is the module), each with its bytes.
    std::vector<planned_file> plan(const std::vector<std::pair<std::string, std::string>>& files) {
        std::vector<planned_file> planned;
        for (const auto& [name, content] : files) {
            fs::path source = root_.path() / utf8_path(name);
            write_file(source, content);
            std::u16string stored = *utf8_to_utf16(name);
            std::replace(stored.begin(), stored.end(), u'/', u'\\');
            planned.push_back({stored, source, content.size(), name});
        }
        return planned;
    }

    static std::vector<std::string> described(const std::vector<missing_import>& missing) {
        std::vector<std::string> lines;
        for (const missing_import& m : missing)
            lines.push_back(m.name + " <- " + m.needed_by + (m.hint.empty() ? "" : " | " + m.hint));
        return lines;
    }

    temp_dir root_{"imports"};
};

TEST_F(Imports, WindowsLooksBesideTheModuleAtTheTopAndInTheSystem) {
    auto dll = [](std::vector<std::string> imports) {
        images::pe_shape shape;
        shape.imports = std::move(imports);
        return images::pe(shape);
    };
    std::vector<planned_file> files = plan({
        {"bin/app.dll", dll({"KERNEL32.dll", "api-ms-win-crt-runtime-l1-1-0.dll", "USER32.DLL", "lib.dll", "TOP.DLL",
                             "missing.dll", "VCRUNTIME140.dll", "tucked.dll", "Missing.DLL"})},
        {"bin/Lib.dll", dll({"deep.dll", "msvcrt.dll", "lib.dll"})},
        {"top.dll", dll({"lib.dll", "top-missing.dll"})},  // the module's directory serves its libraries too
        {"plugins/tucked.dll", dll({})},
    });
    module_info module = check_module(files[0].source, std::nullopt, files[0].display);
    EXPECT_EQ(
        described(missing_imports(files, module)),
        (std::vector<std::string>{
            "missing.dll <- bin/app.dll",
            ("VCRUNTIME140.dll <- bin/app.dll | it is part of the Visual C++ runtime, which a fresh Windows lacks: "
             "put it in the application directory or link the runtime statically"),
            "tucked.dll <- bin/app.dll | 'plugins/tucked.dll' is not where the loader looks for it",
            "deep.dll <- bin/Lib.dll",
            "top-missing.dll <- top.dll",
        }));
}

// Libraries as they are built: no run_code, imports of their own, reached
// through others; the report names the whole chain up to the module.
TEST_F(Imports, LibrariesAreReadAsLibrariesAndReportedWithTheirChain) {
    auto dll = [](std::vector<std::string> imports) {
        images::pe_shape shape;
        shape.exports = {"calc_add"};
        shape.imports = std::move(imports);
        return images::pe(shape);
    };
    images::pe_shape tool;
    tool.imports = {"KERNEL32.dll", "libcalc.dll", "libstdc++-6.dll", "notes.dll", "broken.dll", "libelf.dll"};
    std::string broken = dll({});
    broken.resize(0x210);  // its section's data cut off
    std::vector<planned_file> files = plan({
        {"mytool.dll", images::pe(tool)},
        {"libcalc.dll", dll({"msvcrt.dll", "libfoo.dll"})},
        {"libstdc++-6.dll", dll({"libgcc_s_seh-1.dll", "libwinpthread-1.dll", "KERNEL32.dll"})},
        {"libgcc_s_seh-1.dll", dll({"libwinpthread-1.dll"})},
        {"notes.dll", "plain text that the loader will refuse itself"},
        {"broken.dll", broken},
        {"libelf.dll", images::elf({})},
    });
    module_info module = check_module(files[0].source, target_system::windows_x64, files[0].display);
    std::vector<std::string> lines;
    for (const missing_import& missing : missing_imports(files, module)) {
        lines.push_back(describe_missing(missing, target_system::windows_x64));
    }
    const std::string mingw_hint =
        "; it is part of the MinGW-w64 runtime, which Windows does not have: link it statically (-static-libgcc "
        "-static-libstdc++, or -static for all of it) or put it in the application directory";
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("'broken.dll', needed by 'mytool.dll', is damaged: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "'libelf.dll', needed by 'mytool.dll', is a Linux library, which a windows loader cannot load");
    EXPECT_EQ(lines[2],
              "'libfoo.dll', needed by 'libcalc.dll', needed by 'mytool.dll', is neither in the application "
              "directory nor a known Windows system library");
    EXPECT_EQ(lines[3],
              "'libwinpthread-1.dll', needed by 'libstdc++-6.dll', needed by 'mytool.dll', is neither in the "
              "application directory nor a known Windows system library" +
                  mingw_hint);
}

TEST_F(Imports, LinuxFollowsTheRunPathAndTheSystemsLibraries) {
    auto so = [](std::vector<std::string> needed, std::string runpath) {
        images::elf_shape shape;
        shape.needed = std::move(needed);
        shape.runpath = std::move(runpath);
        return images::elf(shape);
    };
    std::vector<planned_file> files = plan({
        {"bin/app.so", so({"libc.so.6", "libstdc++.so.6", "libnear.so", "libshared.so", "libCase.so",
                           "libnowhere-7f3a.so", "libz-nowhere.so.1"},
                          "$ORIGIN:${ORIGIN}/../lib")},
        {"bin/libnear.so", so({"libfar.so"}, "")},
        {"bin/libfar.so", so({}, "")},
        {"bin/libcase.so", so({}, "")},
        {"lib/libshared.so", so({"libm.so.6"}, "$ORIGIN")},
    });
    module_info module = check_module(files[0].source, target_system::linux_x64, files[0].display);
    EXPECT_EQ(described(missing_imports(files, module)),
              (std::vector<std::string>{
                  "libCase.so <- bin/app.so | did you mean 'bin/libcase.so'?",
                  "libnowhere-7f3a.so <- bin/app.so",
                  "libz-nowhere.so.1 <- bin/app.so",
                  "libfar.so <- bin/libnear.so | it is beside 'bin/libnear.so', but that file's run path does not "
                  "name $ORIGIN, so the loader does not look there (link with -Wl,-rpath,'$ORIGIN')",
              }));
}

TEST_F(Imports, LinuxLibrariesAreReadAsLibrariesToo) {
    auto so = [](std::vector<std::string> needed, std::vector<images::elf_symbol> symbols) {
        images::elf_shape shape;
        shape.needed = std::move(needed);
        shape.symbols = std::move(symbols);
        return images::elf(shape);
    };
    std::vector<planned_file> files = plan({
        {"mytool.so", so({"libcalc.so", "libc.so.6", "libpe.so"}, {{"run_code"}})},
        {"libcalc.so", so({"libfoo-7f3a.so", "libm.so.6"}, {{"calc_add"}})},
        {"libpe.so", images::pe({})},
    });
    module_info module = check_module(files[0].source, target_system::linux_x64, files[0].display);
    std::vector<std::string> lines;
    for (const missing_import& missing : missing_imports(files, module)) {
        lines.push_back(describe_missing(missing, target_system::linux_x64));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "'libpe.so', needed by 'mytool.so', is a Windows DLL, which a linux loader cannot load",
                         "'libfoo-7f3a.so', needed by 'libcalc.so', needed by 'mytool.so', is neither in the "
                         "application directory nor a known system library",
                     }));
}

TEST(ModuleCheck, SystemLibraryListsFollowTheirLoaders) {
    EXPECT_TRUE(is_known_system_library(target_system::windows_x64, "KERNEL32.DLL"));
    EXPECT_TRUE(is_known_system_library(target_system::windows_x64, "API-MS-WIN-core-synch-l1-2-0.dll"));
    EXPECT_TRUE(is_known_system_library(target_system::windows_x64, "ext-ms-win-ntuser-window-l1-1-0.dll"));
    EXPECT_FALSE(is_known_system_library(target_system::windows_x64, "vcruntime140.dll"));
    EXPECT_FALSE(is_known_system_library(target_system::windows_x64, "libc.so.6"));
    EXPECT_TRUE(is_known_system_library(target_system::linux_x64, "libstdc++.so.6"));
    EXPECT_FALSE(is_known_system_library(target_system::linux_x64, "LIBC.SO.6"));  // the Linux loader minds case
}

TEST(ModuleCheck, FileThatCannotBeReadIsAnInputError) {
    try {
        // The kind io tells this error from a refusal of the content, and the message shows the
        // display name gone.dll, not the path that was tried.
        check_module(fs::temp_directory_path() / "morvel-no-such-module.dll", std::nullopt, "gone.dll");
        ADD_FAILURE() << "accepted";
    } catch (const pack_error& error) {
        EXPECT_EQ(error.kind(), pack_error_kind::io);
        EXPECT_NE(std::string(error.what()).find("module 'gone.dll': cannot open"), std::string::npos) << error.what();
    }
}

}  // namespace
