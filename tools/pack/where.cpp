// morvel-pack where: the unpack directory of a launcher on this machine, by
// the template table the launcher expands and the folders it would look up.
#include "exe.h"
#include "platform.h"

#include "paths/template_syntax.h"

namespace morvel::pack {

// Walks the template once, copying plain units and putting a value in place of each variable.
// Nothing is created, and the program need not exist, since absolute only joins a relative path to
// the current directory. Throws bad_option for a template that cannot be expanded and io for a
// missing folder.
std::string where_unpacks(const exe_build_values& values, const std::filesystem::path& exe) {
    std::optional<std::u16string> text = utf8_to_utf16(values.unpack_template);
    if (!text) throw pack_error(pack_error_kind::bad_option, "", "the template is not valid UTF-8");
    std::string program = platform::name_for_display(std::filesystem::absolute(exe));
    // Looked up only when the template names the folder, so a machine without a home folder still
    // gets an answer for a template that uses just {TEMP}.
    auto folder = [&](platform::user_folder which, const char* name) {
        std::optional<std::string> path = platform::folder_path(which);
        if (!path) {
            throw pack_error(pack_error_kind::io, "",
                             std::string("this machine has no ") + name + " folder, so the launcher would not start");
        }
        return *path;
    };
    std::string out;
    for (std::size_t at = 0; at < text->size(); ++at) {
        char16_t unit = (*text)[at];
        if (unit != u'{') {
            out += display_utf8(std::u16string(1, unit == u'\\' || unit == u'/' ? name_separator : unit));
            continue;
        }
        std::size_t close = text->find(u'}', at);
        if (close == std::u16string::npos) break;  // the launcher drops an unclosed rest
        // The lookup takes the name without its braces, the message below with them: for "{TEMP}"
        // at 0 the closing brace is at 5, which gives four units from 1 here and all six for the
        // message.
        const template_variable* variable = find_template_variable(text->data() + at + 1, close - at - 1);
        std::string name = display_utf8(text->substr(at, close - at + 1));
        if (variable == nullptr) {
            throw pack_error(pack_error_kind::bad_option, "",
                             "the template \"" + values.unpack_template + "\" names " + name +
                                 ", which is no variable: the launcher fails at its start");
        }
        switch (variable->id) {
            case template_variable_id::temp: out += folder(platform::user_folder::temp, "temporary"); break;
            case template_variable_id::home: out += folder(platform::user_folder::home, "home"); break;
            case template_variable_id::cache_dir: out += folder(platform::user_folder::cache, "cache"); break;
            case template_variable_id::program: out += program; break;
            case template_variable_id::program_base: {
                // ".exe" in any case, as the launcher cuts it.
                std::string base = program;
                std::string tail = base.size() >= 4 ? base.substr(base.size() - 4) : "";
                // Only the copied tail is lowered, so the rest of the path keeps its case:
                // "C:\Tools\App.EXE" becomes "C:\Tools\App". The length test above keeps the
                // subtraction from wrapping on a very short path.
                for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
                if (tail == ".exe") base.resize(base.size() - 4);
                out += base;
                break;
            }
            case template_variable_id::program_dir:
                out += platform::name_for_display(std::filesystem::absolute(exe).parent_path());
                break;
            case template_variable_id::company: out += values.company; break;
            case template_variable_id::product: out += values.product; break;
            case template_variable_id::version: out += values.version; break;
            case template_variable_id::payload_id: out += hex_payload_id(values.payload_id); break;
            case template_variable_id::pid:
            case template_variable_id::random:
            case template_variable_id::time:
            case template_variable_id::time_us:
                out += "{" + display_utf8(variable->name) + "}";  // per run: differs at every start
                break;
        }
        // Continues at the closing brace, which the loop's own step then passes.
        at = close;
    }
    // In this machine's own form: one separator throughout.
    std::string separator = platform::name_for_display(std::filesystem::path("a") / "b").substr(1, 1);
    // Runs over the finished text, so separators that came in with folders and values are changed
    // as well: "/tmp\app" becomes "/tmp/app" on POSIX. Going byte by byte is enough, because no
    // byte of a multi-byte UTF-8 character equals either separator.
    for (char& c : out) {
        if (c == '\\' || c == '/') c = separator[0];
    }
    return out;
}

}  // namespace morvel::pack
