// Path-template expansion against a model of what paths/template.h promises.
//
// Input: flags:u8 capacity:u16le, then six text fields (fuzz_support.h):
// the template, then the values of MORVEL_ONEFILE_PARENT, _RANDOM, _TIME_US
// and _START, then argv[0].
//   flags bits 0-3   which of the four variables are set (to their field,
//                    possibly empty)
//   flags bit 4      the folder lookups fail
//   flags bit 5      the temporary directory lookup fails
//   flags bit 6      no argument vector at all
//   capacity         the low 13 bits
//
// The model: a literal unit without room fails, an unknown name fails, a
// failing folder lookup fails, a value without room (or a malformed parent
// id, or a missing argv[0]) ends the run; shared values come from the
// environment when set there, and otherwise are made and stored first.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fake_platform.h"
#include "fuzz_support.h"
#include "paths/template.h"
#include "paths/template_syntax.h"
#include "support/test_build_values.h"

namespace {

constexpr const char16_t* parent_name = u"MORVEL_ONEFILE_PARENT";
constexpr const char16_t* random_name = u"MORVEL_ONEFILE_RANDOM";
constexpr const char16_t* time_us_name = u"MORVEL_ONEFILE_TIME_US";
constexpr const char16_t* start_name = u"MORVEL_ONEFILE_START";

// One decoded test case. It configures the fake platform and is also copied into the model, so
// both sides see the same settings. An unset optional means the variable does not exist, while a
// set but empty one means it exists with no text.
struct inputs {
    std::u16string text;
    std::optional<std::u16string> parent, random, time_us, start;
    std::optional<std::u16string> argv0;
    bool folders_fail = false;
    bool temp_fails = false;
    std::size_t capacity = 0;
};

// A failure is the core returning false. A termination is the core not returning at all and ending
// with status 70.
enum class verdict { success, failure, termination };

// The output is compared only for success. After the other verdicts it holds whatever was expanded
// before the stop.
struct prediction {
    verdict result = verdict::success;
    std::u16string output;
};

std::u16string decimal(std::uint64_t value) {
    std::u16string text;
    for (char digit : std::to_string(value)) text.push_back(static_cast<char16_t>(digit));
    return text;
}

// Folds A to Z only, by adding 32, so 'P' (80) becomes 'p' (112). Other units pass unchanged,
// which keeps the result independent of any locale.
std::u16string lower_ascii(std::u16string_view text) {
    std::u16string lowered(text);
    for (char16_t& unit : lowered) {
        if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit + 32);
    }
    return lowered;
}

// Treats a variable that is set but empty like one that is not set, so the callers fall back to a
// made value in both cases.
std::optional<std::u16string> present(const std::optional<std::u16string>& value) {
    if (value && !value->empty()) return value;
    return std::nullopt;
}

bool is_base64url(const std::u16string& text) {
    if (text.size() != 11) return false;
    for (char16_t unit : text) {
        bool ok = (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') || (unit >= u'0' && unit <= u'9') ||
                  unit == u'-' || unit == u'_';
        if (!ok) return false;
    }
    return true;
}

class model {
public:
    // fresh_random: the value the core made for RANDOM, read back from the
    // environment after the run (it depends on a stack address).
    model(const inputs& in, std::optional<std::u16string> fresh_random)
        : in_(in), fresh_random_(std::move(fresh_random)) {}

    prediction run() {
        prediction p;
        p.result = expand();
        p.output = out_;
        return p;
    }

    // Meaningful only after run(), which sets it when a template reaches {random} without a usable
    // value in the environment.
    bool used_fresh_random() const { return used_fresh_random_; }

private:
    struct stop {
        verdict result;
    };

    verdict expand() {
        if (in_.capacity == 0) return verdict::termination;
        std::u16string name;
        bool in_name = false;
        for (char16_t unit : in_.text) {
            if (unit == u'{') {
                in_name = true;
                name.clear();
            } else if (unit == u'}' && in_name) {
                in_name = false;
                verdict v = variable(name);
                if (v != verdict::success) return v;
            } else if (in_name) {
                name.push_back(unit);
            } else {
                if (out_.size() + 1 >= in_.capacity) return verdict::failure;
                out_.push_back(unit);
            }
        }
        // '/' and '\\' alike: the expansion holds '\\' only.
        for (char16_t& unit : out_) {
            if (unit == u'/') unit = u'\\';
        }
        return verdict::success;
    }

    // A value must fit with its terminator, or the run ends.
    bool put(const std::u16string& value) {
        // With capacity 8 and 3 units written, a value of 4 fits exactly (3 + 4 + 1 = 8) and one
        // of 5 is refused whole.
        if (out_.size() + value.size() + 1 > in_.capacity) return false;
        out_ += value;
        return true;
    }

    void strip_backslashes() {
        while (!out_.empty() && (out_.back() == u'\\' || out_.back() == u'/')) out_.pop_back();
    }

    verdict variable(const std::u16string& raw_name) {
        if (raw_name.size() > fuzz::name_unit_limit) return verdict::failure;
        std::u16string name = lower_ascii(raw_name);
        if (name == u"temp") {
            std::u16string temp = fake::temp_folder;
            // A folder that does not fit, or none, fails: without it the
            // path would name another place.
            if (in_.temp_fails || out_.size() + temp.size() + 1 > in_.capacity) return verdict::failure;
            out_ += temp;
            strip_backslashes();
            return verdict::success;
        }
        if (name == u"program" || name == u"program_base" || name == u"program_dir") {
            if (!in_.argv0) return verdict::termination;
            std::size_t start = out_.size();
            if (!put(*in_.argv0)) return verdict::termination;
            if (name == u"program_base" && in_.argv0->size() >= 4 &&
                lower_ascii(out_.substr(out_.size() - 4)) == u".exe") {
                out_.resize(out_.size() - 4);
            }
            if (name == u"program_dir") {
                std::size_t cut = out_.find_last_of(u"\\/");
                if (cut != std::u16string::npos && cut >= start) out_.resize(cut);
            }
            return verdict::success;
        }
        if (name == u"pid") {
            if (auto parent = present(in_.parent)) {
                for (char16_t unit : *parent) {
                    if (unit < u'0' || unit > u'9') return verdict::termination;
                }
                return put(*parent) ? verdict::success : verdict::termination;
            }
            return put(decimal(fake::process_id)) ? verdict::success : verdict::termination;
        }
        if (name == u"home" || name == u"cache_dir") {
            if (in_.folders_fail) return verdict::failure;
            if (!put(name == u"home" ? fake::profile_folder : fake::local_app_data_folder)) return verdict::termination;
            strip_backslashes();
            return verdict::success;
        }
        if (name == u"company") return put(test_build_values.company) ? verdict::success : verdict::termination;
        if (name == u"product") return put(test_build_values.product) ? verdict::success : verdict::termination;
        if (name == u"version" || name == u"file_version" || name == u"product_version") {
            return put(test_build_values.version) ? verdict::success : verdict::termination;
        }
        if (name == u"random") {
            std::optional<std::u16string> value = present(shared_random());
            fuzz::check(value.has_value(), "RANDOM was made but not stored");
            return put(*value) ? verdict::success : verdict::termination;
        }
        if (name == u"time_us") {
            if (!present(in_.time_us)) in_.time_us = microseconds_text();
            return put(*in_.time_us) ? verdict::success : verdict::termination;
        }
        if (name == u"time") {
            if (!present(in_.start)) in_.start = decimal(fake::system_time);
            return put(*in_.start) ? verdict::success : verdict::termination;
        }
        return verdict::failure;
    }

    std::optional<std::u16string> shared_random() {
        if (present(in_.random)) return in_.random;
        used_fresh_random_ = true;
        in_.random = fresh_random_;
        return in_.random;
    }

    static std::u16string microseconds_text() {
        // Drops the last digit, keeps the six digits before it and pads with zeros: a time of
        // 50000123 gives 5000012, then 12, then "000012".
        std::u16string digits = decimal(fake::system_time / 10 % 1000000);
        return std::u16string(6 - digits.size(), u'0') + digits;
    }

    inputs in_;
    std::optional<std::u16string> fresh_random_;
    std::u16string out_;
    bool used_fresh_random_ = false;
};

// Carries the arguments and the result through the single void pointer that run_guarded passes to
// the body.
struct template_run {
    char16_t* output;
    const char16_t* text;
    std::size_t capacity;
    bool result;
};

void template_body(void* context) {
    auto* run = static_cast<template_run*>(context);
    run->result = expand_target_template(run->output, run->text, run->capacity, &test_build_values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake::reset_on_return clean_up;
    fuzz::byte_reader input(data, size);
    std::uint8_t flags = input.u8();
    inputs in;
    in.capacity = input.u16() & 0x1FFF;
    in.text = fuzz::take_text(input);
    std::optional<std::u16string>* variables[] = {&in.parent, &in.random, &in.time_us, &in.start};
    for (int i = 0; i < 4; ++i) {
        std::u16string value = fuzz::take_text(input);
        if (flags & (1 << i)) *variables[i] = value;
    }
    std::u16string argv0 = fuzz::take_text(input);
    if ((flags & 0x40) == 0) in.argv0 = argv0;
    in.folders_fail = (flags & 0x10) != 0;
    in.temp_fails = (flags & 0x20) != 0;

    // The packer's check reads any text without leaving it; what it lets
    // through has every name closed.
    template_problem problem{};
    if (check_template(in.text.c_str(), {u"c", u"p", u"1.0.0.0"}, &problem)) {
        int open = 0;
        for (char16_t unit : in.text) {
            if (unit == u'{') ++open;
            if (unit == u'}') --open;
            if (open < 0 || open > 1) std::abort();
        }
        if (open != 0) std::abort();
    }

    fake::reset();
    fake::settings().folders_fail = in.folders_fail;
    fake::settings().temp_fails = in.temp_fails;
    const char16_t* names[] = {parent_name, random_name, time_us_name, start_name};
    for (int i = 0; i < 4; ++i) {
        if (*variables[i]) fake::set_env(names[i], **variables[i]);
    }
    if (in.argv0) fake::set_arguments({*in.argv0});

    // Exactly the capacity, so that AddressSanitizer sees any write past it.
    // Filled with non-zero units, so that a missing terminator cannot hide.
    fuzz::exact_block output = fuzz::exact_block_of(in.capacity * sizeof(char16_t));
    std::memset(output.data.get(), 0x5A, output.size);
    template_run run{reinterpret_cast<char16_t*>(output.data.get()), in.text.c_str(), in.capacity, false};
    fake::begin_tracking_core_allocations();
    fake::outcome result = fake::run_guarded(template_body, &run);
    fake::release_core_allocations();
    fuzz::trace("template", result);
    fuzz::check_messages();
    fuzz::check(fake::stdout_text().empty() && fake::stderr_text().empty(), "expansion wrote a message");
    fuzz::check(result.how == fake::ending::returned || result.how == fake::ending::terminated,
                "expansion ended other than by returning or terminating");
    if (result.how == fake::ending::terminated) fuzz::check(result.status == 70, "a termination status other than 70");

    model expected(in, fake::env(random_name));
    prediction p = expected.run();
    if (expected.used_fresh_random()) {
        fuzz::check(is_base64url(*fake::env(random_name)), "a fresh RANDOM that is not 11 base64url characters");
    }

    if (result.how == fake::ending::terminated) {
        fuzz::check(p.result == verdict::termination, "expansion terminated where it should not");
        return 0;
    }
    fuzz::check(p.result != verdict::termination, "expansion returned where it should have terminated");
    std::size_t length = 0;
    while (length < in.capacity && run.output[length] != 0) ++length;
    fuzz::check(length < in.capacity, "the output is not terminated within its capacity");
    if (!run.result) {
        fuzz::check(p.result == verdict::failure, "expansion failed where it should succeed");
        return 0;
    }
    fuzz::check(p.result == verdict::success, "expansion succeeded where it should fail");
    fuzz::check(std::u16string(run.output, length) == p.output, "the expanded text differs from the model");

    // Shared values used by a successful expansion are in the environment
    // for the next expansion and the child.
    if (in.text.find(u'{') == std::u16string::npos) return 0;
    auto stored = [](const char16_t* name) { return present(fake::env(name)); };
    std::u16string lowered = lower_ascii(in.text);
    if (lowered.find(u"{time_us}") != std::u16string::npos) {
        fuzz::check(stored(time_us_name).has_value(), "TIME_US was used but is not in the environment");
    }
    if (lowered.find(u"{time}") != std::u16string::npos) {
        fuzz::check(stored(start_name).has_value(), "TIME was used but START is not in the environment");
    }
    return 0;
}
