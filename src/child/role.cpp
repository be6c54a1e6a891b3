#include "child/role.h"

#include "common/text.h"
#include "paths/environment.h"
#include "paths/own_path.h"
#include "platform/platform.h"

bool parse_process_id(const char16_t* text, std::uint32_t* id) {
    const char16_t* unit = text;
    while (*unit == u' ' || *unit == u'\t' || *unit == u'\n' || *unit == u'\v' || *unit == u'\f' || *unit == u'\r') {
        ++unit;
    }
    bool negative = false;
    if (*unit == u'+' || *unit == u'-') negative = *unit++ == u'-';
    if (*unit < u'0' || *unit > u'9') return false;
    std::uint64_t value = 0;
    for (; *unit >= u'0' && *unit <= u'9'; ++unit) {
        value = value * 10 + static_cast<std::uint64_t>(*unit - u'0');
        if (value > 0xFFFFFFFFu) return false;
    }
    if (*unit != 0) return false;
    auto magnitude = static_cast<std::uint32_t>(value);
    *id = negative ? 0u - magnitude : magnitude;
    return true;
}

namespace {

// The named process cannot be looked at (a restricted environment). When it
// is the one that created this process, this is a launcher's child that
// could not check its parent: as a parent it would unpack again and start
// another such child, and so on without end. Anything else is a parent.
launcher_role role_when_unverifiable(std::uint32_t named) {
    return named != 0 && named == platform_creator_process_id() ? launcher_role::child : launcher_role::parent;
}

}  // namespace

launcher_role decide_role() {
    const char16_t* value = env_get(MORVEL_ENV_PARENT);
    std::uint32_t id = 0;
    if (value == nullptr || !parse_process_id(value, &id)) return launcher_role::parent;

    platform_process process = platform_open_process(id);
    if (process == nullptr) return role_when_unverifiable(id);
    // As large as the launcher's own path cache, so that every path the
    // launcher can hold for itself fits here too and a child is recognised.
    static char16_t candidate[own_path_capacity];
    launcher_role role = role_when_unverifiable(id);
    if (platform_process_image_path(process, candidate, own_path_capacity)) {
        // The same path as the launcher's own names the same file; only
        // other spellings need the final and short forms, which cost a child
        // under Wine several milliseconds.
        if (text_equal(candidate, resolve_own_path(false))) {
            role = launcher_role::child;
        } else {
            comparable_path_form(candidate, own_path_capacity);
            role = text_equal(candidate, resolve_own_path(true)) ? launcher_role::child : launcher_role::parent;
        }
    }
    platform_close_process(process);
    return role;
}
