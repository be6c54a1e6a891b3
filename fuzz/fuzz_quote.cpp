// Quoting arguments into a command line and splitting it back.
//
// Input: mode:u8, then text fields (fuzz_support.h).
//   mode bit 0 clear: each field is an argument after a fixed program path;
//     the line is built as start_child builds it (quote_argument, one space
//     between) and split_windows_command_line must give the list back.
//   mode bit 0 set: the fields, joined by spaces, are a command line as
//     anyone might write it; its split must agree with an independent
//     reading of the rules in command_line/command_line.h, and quoting that
//     split again must give the same list back.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "command_line/command_line.h"
#include "common/text.h"
#include "fake_platform.h"
#include "fuzz_support.h"

namespace {

// The program path as the parent puts it first: never empty, never quoted.
constexpr const char16_t* program_path = u"C:\\Program Files\\Fuzz\\launcher.exe";

char16_t g_line[command_line_capacity];

using argument_list = std::vector<std::u16string>;

struct quote_run {
    const std::vector<const char16_t*>* arguments;
};

void quote_body(void* context) {
    auto* run = static_cast<quote_run*>(context);
    g_line[0] = 0;
    for (std::size_t i = 0; i < run->arguments->size(); ++i) {
        if (i > 0) text_append_unit(g_line, command_line_capacity, u' ');
        quote_argument(g_line, (*run->arguments)[i]);
    }
}

struct split_run {
    const char16_t* line;
    char16_t** arguments;
    int count;
};

void split_body(void* context) {
    auto* run = static_cast<split_run*>(context);
    run->arguments = split_windows_command_line(run->line, &run->count);
}

// The rules, read independently: a state machine over the line.
argument_list reference_split(std::u16string_view line) {
    argument_list arguments;
    std::size_t i = 0;
    const std::size_t n = line.size();
    for (;;) {
        while (i < n && (line[i] == u' ' || line[i] == u'\t')) ++i;
        if (i == n) break;
        std::u16string argument;
        bool quoted = false;
        while (i < n) {
            char16_t unit = line[i];
            if (!quoted && (unit == u' ' || unit == u'\t')) break;
            if (unit == u'\\') {
                std::size_t run = 0;
                while (i < n && line[i] == u'\\') {
                    ++run;
                    ++i;
                }
                if (i < n && line[i] == u'"') {
                    argument.append(run / 2, u'\\');
                    if (run % 2 == 1) {
                        argument.push_back(u'"');
                        ++i;
                    }
                } else {
                    argument.append(run, u'\\');
                }
            } else if (unit == u'"') {
                if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    argument.push_back(u'"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument.push_back(unit);
                ++i;
            }
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

// Splits with the core; nullopt when it ended the run.
std::optional<argument_list> core_split(const char16_t* line) {
    split_run run{line, nullptr, 0};
    fake::begin_tracking_core_allocations();
    fake::outcome result = fake::run_guarded(split_body, &run);
    fake::stop_tracking_core_allocations();
    fuzz::trace("split", result);
    if (result.how != fake::ending::returned) {
        fake::release_core_allocations();
        return std::nullopt;
    }
    fuzz::check(run.count >= 0 && run.arguments != nullptr, "split gave no vector");
    fuzz::check(run.arguments[run.count] == nullptr, "the split vector does not end with a null");
    argument_list arguments;
    for (int i = 0; i < run.count; ++i) arguments.emplace_back(run.arguments[i]);
    if (!fake::release_core_allocations()) {
        if (run.count > 0) std::free(run.arguments[0]);  // the start of the units block
        std::free(run.arguments);
    }
    return arguments;
}

// Quotes the list into g_line; false when the core ended the run.
bool core_quote(const argument_list& list) {
    std::vector<const char16_t*> pointers;
    for (const auto& argument : list) pointers.push_back(argument.c_str());
    quote_run run{&pointers};
    fake::outcome result = fake::run_guarded(quote_body, &run);
    fuzz::trace("quote", result);
    if (result.how == fake::ending::returned) return true;
    fuzz::check(result.how == fake::ending::terminated && result.status == 70,
                "quoting ended other than by terminating");
    // Each unit quotes to at most two, plus a pair of quotes and a space per
    // argument: only a list near the line's capacity may end the run.
    std::size_t most = 0;
    for (const auto& argument : list) most += 2 * argument.size() + 3;
    fuzz::check(most >= command_line_capacity, "quoting a list far below the capacity ended the run");
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake::reset_on_return clean_up;
    fuzz::byte_reader input(data, size);
    std::uint8_t mode = input.u8();
    argument_list fields;
    while (!input.empty()) fields.push_back(fuzz::take_text(input));
    fake::reset();

    if ((mode & 1) == 0) {
        argument_list list{program_path};
        list.insert(list.end(), fields.begin(), fields.end());
        if (!core_quote(list)) return 0;
        auto back = core_split(g_line);
        fuzz::check(back.has_value(), "splitting a quoted line ended the run");
        fuzz::check(*back == list, "the split of the quoted line differs from the list");
        fuzz::check(reference_split(g_line) == list, "the quoted line does not read back under the rules");
        return 0;
    }

    std::u16string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line.push_back(u' ');
        line += fields[i];
    }
    auto split = core_split(line.c_str());
    fuzz::check(split.has_value(), "splitting a line ended the run");
    fuzz::check(*split == reference_split(line), "the split differs from the rules");
    if (split->empty() || !core_quote(*split)) return 0;
    auto again = core_split(g_line);
    fuzz::check(again.has_value() && *again == *split, "quoting a split list does not give it back");
    return 0;
}
