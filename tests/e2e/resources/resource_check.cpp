// Checks the Windows resources of an exe: the version information, the
// application manifest and the icon group, as Windows itself reads them.
//
//   resource_check <exe> <company> <product> <version> [options]
//
//   --description=S        FileDescription must be S (default: any non-empty)
//   --copyright=S          LegalCopyright must be S; an empty S means absent
//   --original-filename=S  OriginalFilename must be S (default: any non-empty)
//   --internal-name=S      InternalName must be S (default: any non-empty)
//   --pe-checksum=set      the header's PE checksum must be set and be what the
//                          system computes for the file (imagehlp)
//
// Arguments are UTF-8 on the command line (wmain with -municode). Prints one
// line per failed check and exits 1 if there was any, 2 on bad usage.
#include <windows.h>
#include <imagehlp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cwchar>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Only check() changes these two counters. A failed check does not stop the run, so one run
// reports as many problems as it can, and wmain turns a nonzero failure count into exit status 1
// at the end.
int g_failures = 0;
int g_checks = 0;

// Converts in two calls: the first measures, the second fills a string of that size. The length is
// passed explicitly, so no terminator is counted or stored.
std::string to_utf8(const std::wstring& text) {
    // The Windows call treats a source length of 0 as an error, so empty text has to be answered
    // before it.
    if (text.empty()) {
        return {};
    }
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                   nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// Callers build the message before the call, so the text is assembled even when the check passes.
// Execution goes on after a failure; a caller that cannot continue must return by itself.
void check(bool ok, const std::string& what) {
    ++g_checks;
    if (!ok) {
        ++g_failures;
        std::printf("FAIL: %s\n", what.c_str());
    }
}

void check_equal(const std::string& what, const std::string& expected, const std::string& actual) {
    check(expected == actual, what + ": expected \"" + expected + "\", got \"" + actual + "\"");
}

// Sixteen bytes are enough: unsigned long has 32 bits on Windows, so the longest result is "0x"
// plus eight digits and the terminator, 11 bytes.
std::string hex(unsigned long value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%lx", value);
    return buffer;
}

std::optional<std::vector<WORD>> parse_version(const std::wstring& text) {
    std::vector<WORD> parts;
    size_t start = 0;
    while (parts.size() < 4) {
        size_t end = text.find(L'.', start);
        std::wstring part = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        // The five-digit limit is tested before the conversion, which keeps the value at 99999 or
        // less and so clear of overflow in wcstoul. It also refuses long zero-padded parts such as
        // "000001".
        if (part.empty() || part.size() > 5 ||
            !std::all_of(part.begin(), part.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
            return std::nullopt;
        }
        unsigned long value = std::wcstoul(part.c_str(), nullptr, 10);
        // Five digits can still exceed a WORD: 65535 passes and 65536 is refused here, before the
        // cast below could turn it into 0.
        if (value > 0xFFFF) {
            return std::nullopt;
        }
        parts.push_back(static_cast<WORD>(value));
        // Without a further dot the text is used up. "1.2.3" leaves the loop here with three parts
        // and is refused by the size test below.
        if (end == std::wstring::npos) {
            break;
        }
        start = end + 1;
    }
    if (parts.size() != 4 || text.find(L'.', start) != std::wstring::npos) {
        return std::nullopt;
    }
    return parts;
}

// --- version information ----------------------------------------------------

struct expected_values {
    // The exe path is used three ways: by the version functions, by CreateActCtxW and by
    // LoadLibraryExW. It is kept as wide text because these are the wide-character forms of the
    // calls.
    std::wstring exe;
    std::wstring company;
    std::wstring product;
    std::wstring version;
    // Holds the numbers of the version text, most significant first. wmain fills it from
    // parse_version before any check runs, and check_version_info indexes 0 to 3 without testing
    // the size.
    std::vector<WORD> version_parts;
    // These optionals have three states: unset asks for the default treatment, an empty string
    // asks that the entry be absent, and other text must match exactly.
    std::optional<std::wstring> description;
    std::optional<std::wstring> copyright;
    std::optional<std::wstring> original_filename;
    std::optional<std::wstring> internal_name;
    bool pe_checksum = false;
};

void check_version_info(const expected_values& expected) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(expected.exe.c_str(), &ignored);
    check(size != 0, "version info: GetFileVersionInfoSizeW failed, error " + std::to_string(GetLastError()));
    if (size == 0) {
        return;
    }
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(expected.exe.c_str(), 0, size, block.data())) {
        check(false, "version info: GetFileVersionInfoW failed, error " + std::to_string(GetLastError()));
        return;
    }

    void* data = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", &data, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
        check(false, "version info: no VS_FIXEDFILEINFO");
    } else {
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(data);
        const auto& v = expected.version_parts;
        DWORD ms = MAKELONG(v[1], v[0]);
        DWORD ls = MAKELONG(v[3], v[2]);
        check(fixed->dwSignature == 0xFEEF04BD, "version info: bad VS_FIXEDFILEINFO signature");
        check(fixed->dwFileVersionMS == ms && fixed->dwFileVersionLS == ls,
              "version info: numeric file version is " + hex(fixed->dwFileVersionMS) + "/" +
                  hex(fixed->dwFileVersionLS) + ", expected " + hex(ms) + "/" + hex(ls));
        check(fixed->dwProductVersionMS == ms && fixed->dwProductVersionLS == ls,
              "version info: numeric product version is " + hex(fixed->dwProductVersionMS) + "/" +
                  hex(fixed->dwProductVersionLS) + ", expected " + hex(ms) + "/" + hex(ls));
        check(fixed->dwFileType == VFT_APP, "version info: file type is " + hex(fixed->dwFileType) + ", not VFT_APP");
        check(fixed->dwFileOS == VOS_NT_WINDOWS32, "version info: file OS is " + hex(fixed->dwFileOS));
    }

    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &data, &length) || length < 4) {
        check(false, "version info: no VarFileInfo\\Translation");
    } else {
        const auto* pairs = static_cast<const WORD*>(data);
        bool found = false;
        for (UINT i = 0; i + 1 < length / sizeof(WORD); i += 2) {
            found = found || (pairs[i] == 0x0409 && pairs[i + 1] == 1200);
        }
        check(found, "version info: Translation lacks 0x409, 1200");
    }

    auto query = [&](const wchar_t* key) -> std::optional<std::wstring> {
        std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
        void* value = nullptr;
        UINT chars = 0;
        if (!VerQueryValueW(block.data(), path.c_str(), &value, &chars)) {
            return std::nullopt;
        }
        // The count may or may not include the terminator.
        return std::wstring(static_cast<const wchar_t*>(value), wcsnlen(static_cast<const wchar_t*>(value), chars));
    };
    auto expect_string = [&](const wchar_t* key, const std::optional<std::wstring>& wanted) {
        std::optional<std::wstring> actual = query(key);
        std::string name = "StringFileInfo 040904B0 " + to_utf8(key);
        if (wanted && wanted->empty()) {
            check(!actual, name + ": expected absent, got \"" + to_utf8(actual.value_or(L"")) + "\"");
        } else if (!actual) {
            check(false, name + ": missing");
        } else if (wanted) {
            check_equal(name, to_utf8(*wanted), to_utf8(*actual));
        } else {
            check(!actual->empty(), name + ": empty");
        }
    };
    expect_string(L"CompanyName", expected.company);
    expect_string(L"ProductName", expected.product);
    expect_string(L"FileVersion", expected.version);
    expect_string(L"ProductVersion", expected.version);
    expect_string(L"FileDescription", expected.description);
    expect_string(L"InternalName", expected.internal_name);
    expect_string(L"OriginalFilename", expected.original_filename);
    if (expected.copyright) {
        expect_string(L"LegalCopyright", expected.copyright);
    }
}

// --- manifest ---------------------------------------------------------------

// Just enough XML for a manifest: elements, attributes, text, comments,
// processing instructions, the five named entities and character references,
// and namespace prefixes. Anything else is an error, so malformed output
// (an unescaped & or <, a mismatched tag) is caught.
struct xml_element {
    // Holds the namespace URI resolved from the prefix, not the prefix itself. Two manifests that
    // choose different prefixes for the same URI therefore compare alike.
    std::string ns;
    std::string name;  // local name
    // Keys are the names as written, with any prefix still attached, since prefixes are resolved
    // for elements only. The xmlns declarations are left out.
    std::map<std::string, std::string> attributes;
    // Joins the runs of text directly inside this element, entities decoded and whitespace kept.
    // Text of nested elements goes to those elements.
    std::string text;
    // Indexes into the parser's flat output vector. Pointers would dangle when the vector grows
    // while parsing; indexes stay valid.
    std::vector<size_t> children;
};

class XmlParser {
public:
    // An object serves for one parse: neither the read position nor the stack of open names is
    // reset at the start of parse().
    explicit XmlParser(std::string text) : text_(std::move(text)) {}

    bool parse(std::vector<xml_element>& out, std::string& error) {
        if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            pos_ = 3;
        }
        std::vector<size_t> open;
        std::vector<std::map<std::string, std::string>> scopes{{{"xml", "http://www.w3.org/XML/1998/namespace"}}};
        bool have_root = false;
        while (pos_ < text_.size()) {
            if (text_[pos_] != '<') {
                size_t end = text_.find('<', pos_);
                std::string raw = text_.substr(pos_, end - pos_);
                pos_ = end == std::string::npos ? text_.size() : end;
                std::string decoded;
                if (!decode(raw, decoded, error)) {
                    return false;
                }
                if (open.empty()) {
                    if (decoded.find_first_not_of(" \t\r\n") != std::string::npos) {
                        return fail(error, "text outside the root element");
                    }
                } else {
                    out[open.back()].text += decoded;
                }
                continue;
            }
            if (starts("<?")) {
                if (!skip_past("?>")) {
                    return fail(error, "unterminated processing instruction");
                }
                continue;
            }
            if (starts("<!--")) {
                if (!skip_past("-->")) {
                    return fail(error, "unterminated comment");
                }
                continue;
            }
            if (starts("<!")) {
                return fail(error, "unsupported markup declaration");
            }
            if (starts("</")) {
                pos_ += 2;
                std::string qname = read_name();
                skip_space();
                if (!starts(">")) {
                    return fail(error, "bad end tag");
                }
                ++pos_;
                if (open.empty() || qname != open_names_.back()) {
                    return fail(error, "end tag </" + qname + "> does not match");
                }
                open.pop_back();
                open_names_.pop_back();
                scopes.pop_back();
                continue;
            }
            ++pos_;
            std::string qname = read_name();
            if (qname.empty()) {
                return fail(error, "bad start tag");
            }
            if (open.empty() && have_root) {
                return fail(error, "more than one root element");
            }
            std::map<std::string, std::string> raw_attributes;
            bool self_closing = false;
            for (;;) {
                bool spaced = skip_space();
                if (starts("/>")) {
                    pos_ += 2;
                    self_closing = true;
                    break;
                }
                if (starts(">")) {
                    ++pos_;
                    break;
                }
                std::string attribute = read_name();
                if (attribute.empty() || !spaced) {
                    return fail(error, "bad attribute in <" + qname + ">");
                }
                skip_space();
                if (!starts("=")) {
                    return fail(error, "attribute " + attribute + " has no value");
                }
                ++pos_;
                skip_space();
                if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) {
                    return fail(error, "attribute " + attribute + " is not quoted");
                }
                char quote = text_[pos_++];
                size_t end = text_.find(quote, pos_);
                if (end == std::string::npos) {
                    return fail(error, "unterminated attribute value");
                }
                std::string raw = text_.substr(pos_, end - pos_);
                pos_ = end + 1;
                if (raw.find('<') != std::string::npos) {
                    return fail(error, "< in attribute value");
                }
                std::string value;
                if (!decode(raw, value, error)) {
                    return false;
                }
                if (!raw_attributes.emplace(attribute, value).second) {
                    return fail(error, "duplicate attribute " + attribute);
                }
            }
            std::map<std::string, std::string> scope = scopes.back();
            for (const auto& [attribute, value] : raw_attributes) {
                if (attribute == "xmlns") {
                    scope[""] = value;
                } else if (attribute.compare(0, 6, "xmlns:") == 0) {
                    scope[attribute.substr(6)] = value;
                }
            }
            xml_element element;
            size_t colon = qname.find(':');
            std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon);
            element.name = colon == std::string::npos ? qname : qname.substr(colon + 1);
            auto ns = scope.find(prefix);
            if (ns == scope.end() && !prefix.empty()) {
                return fail(error, "undeclared prefix " + prefix);
            }
            element.ns = ns == scope.end() ? "" : ns->second;
            for (const auto& [attribute, value] : raw_attributes) {
                if (attribute != "xmlns" && attribute.compare(0, 6, "xmlns:") != 0) {
                    element.attributes[attribute] = value;
                }
            }
            size_t index = out.size();
            out.push_back(std::move(element));
            if (!open.empty()) {
                out[open.back()].children.push_back(index);
            }
            have_root = true;
            if (!self_closing) {
                open.push_back(index);
                open_names_.push_back(qname);
                scopes.push_back(std::move(scope));
            }
        }
        if (!open.empty()) {
            return fail(error, "<" + open_names_.back() + "> is not closed");
        }
        if (!have_root) {
            return fail(error, "no root element");
        }
        return true;
    }

private:
    // Returns false every time, so callers can set the message and leave in one statement.
    static bool fail(std::string& error, const std::string& message) {
        error = message;
        return false;
    }

    // Does not move the position. Near the end of the text the comparison covers fewer characters
    // and simply does not match. The position must not exceed the text's length, since compare
    // throws then.
    bool starts(const char* prefix) const {
        return text_.compare(pos_, std::char_traits<char>::length(prefix), prefix) == 0;
    }

    // On success the position is just after the terminator; on failure it stays where it was.
    bool skip_past(const char* terminator) {
        size_t end = text_.find(terminator, pos_);
        if (end == std::string::npos) {
            return false;
        }
        pos_ = end + std::char_traits<char>::length(terminator);
        return true;
    }

    bool skip_space() {
        size_t start = pos_;
        while (pos_ < text_.size() && std::string(" \t\r\n").find(text_[pos_]) != std::string::npos) {
            ++pos_;
        }
        return pos_ != start;
    }

    // Returns an empty string, without moving, when no name starts here; the start tag and
    // attribute code treat that as an error. Colons stay in the name, and parse() splits off the
    // prefix.
    std::string read_name() {
        size_t start = pos_;
        while (pos_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[pos_]);
            // Bytes from 0x80 up belong to multi-byte UTF-8 characters and are accepted without
            // decoding. The unsigned type matters: isalnum is undefined for negative values other
            // than EOF.
            if (!(std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.' || c >= 0x80)) {
                break;
            }
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    // Copies plain characters and replaces references. For "a&amp;b" the '&' is at index 1 and the
    // ';' at 5; "&" is appended, i becomes 5 and the loop goes on at the "b".
    static bool decode(const std::string& raw, std::string& out, std::string& error) {
        static const std::map<std::string, std::string> named{
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
        out.clear();
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            size_t end = raw.find(';', i);
            if (end == std::string::npos) {
                return fail(error, "unescaped &");
            }
            std::string entity = raw.substr(i + 1, end - i - 1);
            auto it = named.find(entity);
            if (it != named.end()) {
                out += it->second;
            } else if (entity.size() > 1 && entity[0] == '#') {
                // Skips "#x" or "#" before converting: "#x41" is read as 41 in base 16 and "#65"
                // as 65 in base 10, and both give "A".
                bool hex_form = entity[1] == 'x';
                unsigned long code = std::strtoul(entity.c_str() + (hex_form ? 2 : 1), nullptr, hex_form ? 16 : 10);
                // One wchar_t holds 16 bits on Windows, so larger code points would need a
                // surrogate pair and are refused. Zero covers a reference without digits as well,
                // since strtoul returns 0 for it.
                if (code == 0 || code > 0xFFFF) {
                    return fail(error, "bad character reference &" + entity + ";");
                }
                out += to_utf8(std::wstring(1, static_cast<wchar_t>(code)));
            } else {
                return fail(error, "unescaped & or unknown entity &" + entity + ";");
            }
            i = end;
        }
        return true;
    }

    std::string text_;
    // Offset of the next unread byte. The helpers advance it, and it never passes the end of the
    // text.
    size_t pos_ = 0;
    std::vector<std::string> open_names_;
};

const char* const asm_v1 = "urn:schemas-microsoft-com:asm.v1";
const char* const asm_v3 = "urn:schemas-microsoft-com:asm.v3";
const char* const compatibility_v1 = "urn:schemas-microsoft-com:compatibility.v1";
const char* const windows_settings_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings";

struct path_step {
    const char* name;
    const char* ns;  // nullptr: any namespace
};

// Elements reached from `from` through children named by `path`.
std::vector<const xml_element*> find(const std::vector<xml_element>& doc, const xml_element& from,
                                     const std::vector<path_step>& path) {
    std::vector<const xml_element*> current{&from};
    for (const path_step& step : path) {
        std::vector<const xml_element*> next;
        for (const xml_element* element : current) {
            for (size_t child : element->children) {
                const xml_element& candidate = doc[child];
                if (candidate.name == step.name && (step.ns == nullptr || candidate.ns == step.ns)) {
                    next.push_back(&candidate);
                }
            }
        }
        current = std::move(next);
    }
    return current;
}

std::string attribute(const xml_element& element, const std::string& name) {
    auto it = element.attributes.find(name);
    return it == element.attributes.end() ? std::string("<absent>") : it->second;
}

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

void check_manifest_xml(const std::string& xml, const expected_values& expected) {
    std::vector<xml_element> doc;
    std::string error;
    if (!XmlParser(xml).parse(doc, error)) {
        check(false, "manifest: not well-formed XML: " + error);
        return;
    }
    const xml_element& root = doc.front();
    check(root.name == "assembly" && root.ns == asm_v1, "manifest: root is not <assembly> in " + std::string(asm_v1));
    check(attribute(root, "manifestVersion") == "1.0", "manifest: manifestVersion is not 1.0");

    auto identities = find(doc, root, {{"assemblyIdentity", asm_v1}});
    check(identities.size() == 1,
          "manifest: expected one assemblyIdentity for the exe, found " + std::to_string(identities.size()));
    if (!identities.empty()) {
        const xml_element& identity = *identities.front();
        check_equal("manifest: assemblyIdentity type", "win32", attribute(identity, "type"));
        check_equal("manifest: assemblyIdentity version", to_utf8(expected.version), attribute(identity, "version"));
        check_equal("manifest: assemblyIdentity processorArchitecture", "amd64",
                    attribute(identity, "processorArchitecture"));
        std::string name = attribute(identity, "name");
        check(name != "<absent>" && !name.empty() &&
                  name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                      std::string::npos,
              "manifest: assemblyIdentity name \"" + name + "\" is empty or not plain ASCII");
    }
    for (const xml_element* description : find(doc, root, {{"description", asm_v1}})) {
        check_equal("manifest: description", to_utf8(expected.product), description->text);
    }

    auto levels = find(doc, root,
                       {{"trustInfo", nullptr},
                        {"security", nullptr},
                        {"requestedPrivileges", nullptr},
                        {"requestedExecutionLevel", nullptr}});
    check(levels.size() == 1,
          "manifest: expected one trustInfo/.../requestedExecutionLevel, found " + std::to_string(levels.size()));
    for (const xml_element* level : levels) {
        check_equal("manifest: requestedExecutionLevel level", "asInvoker", attribute(*level, "level"));
        check_equal("manifest: requestedExecutionLevel uiAccess", "false", attribute(*level, "uiAccess"));
    }

    auto long_paths = find(
        doc, root, {{"application", asm_v3}, {"windowsSettings", asm_v3}, {"longPathAware", windows_settings_2016}});
    check(long_paths.size() == 1, "manifest: expected one application/windowsSettings/longPathAware in " +
                                      std::string(windows_settings_2016) + ", found " +
                                      std::to_string(long_paths.size()));
    for (const xml_element* long_path : long_paths) {
        check_equal("manifest: longPathAware", "true", long_path->text);
    }

    auto dependencies = find(doc, root,
                             {{"dependency", asm_v1}, {"dependentAssembly", asm_v1}, {"assemblyIdentity", asm_v1}});
    const xml_element* controls = nullptr;
    for (const xml_element* dependency : dependencies) {
        if (attribute(*dependency, "name") == "Microsoft.Windows.Common-Controls") {
            controls = dependency;
        }
    }
    check(controls != nullptr, "manifest: no dependency on Microsoft.Windows.Common-Controls");
    if (controls != nullptr) {
        const std::pair<const char*, const char*> wanted[] = {{"type", "win32"},
                                                              {"version", "6.0.0.0"},
                                                              {"processorArchitecture", "amd64"},
                                                              {"publicKeyToken", "6595b64144ccf1df"},
                                                              {"language", "*"}};
        for (const auto& [name, value] : wanted) {
            check_equal(std::string("manifest: Common-Controls ") + name, value, attribute(*controls, name));
        }
    }

    std::set<std::string> supported;
    for (const xml_element* os : find(doc, root,
                                      {{"compatibility", compatibility_v1},
                                       {"application", compatibility_v1},
                                       {"supportedOS", compatibility_v1}})) {
        supported.insert(lower(attribute(*os, "Id")));
    }
    const std::pair<const char*, const char*> systems[] = {{"Windows Vista", "{e2011457-1546-43c5-a5fe-008deee3d3f0}"},
                                                           {"Windows 7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"},
                                                           {"Windows 8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"},
                                                           {"Windows 8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"},
                                                           {"Windows 10/11", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}};
    for (const auto& [system, id] : systems) {
        check(supported.count(id) == 1, std::string("manifest: no supportedOS entry for ") + system + " " + id);
    }
}

BOOL CALLBACK count_name(HMODULE, LPCWSTR, LPWSTR, LONG_PTR param) {
    // The counter's address, handed back by the enumeration as an integer.
    ++*reinterpret_cast<int*>(param);  // NOLINT(performance-no-int-to-ptr)
    return TRUE;
}

BOOL CALLBACK count_language(HMODULE, LPCWSTR, LPCWSTR, WORD, LONG_PTR param) {
    // The counter's address, handed back by the enumeration as an integer.
    ++*reinterpret_cast<int*>(param);  // NOLINT(performance-no-int-to-ptr)
    return TRUE;
}

void check_manifest(HMODULE module, const expected_values& expected) {
    // A second manifest (from a toolchain default, say) would leave which one
    // applies up to the loader.
    int names = 0;
    EnumResourceNamesW(module, RT_MANIFEST, count_name, reinterpret_cast<LONG_PTR>(&names));
    check(names == 1, "manifest: expected one RT_MANIFEST resource, found " + std::to_string(names));
    int languages = 0;
    EnumResourceLanguagesW(module, RT_MANIFEST, MAKEINTRESOURCEW(1), count_language,
                           reinterpret_cast<LONG_PTR>(&languages));
    check(languages <= 1, "manifest: RT_MANIFEST 1 exists in " + std::to_string(languages) + " languages");

    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
    if (found == nullptr) {
        check(false, "manifest: no RT_MANIFEST resource with id 1");
        return;
    }
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
    DWORD size = SizeofResource(module, found);
    check(bytes != nullptr && size != 0, "manifest: RT_MANIFEST 1 is empty");
    if (bytes == nullptr || size == 0) {
        return;
    }
    std::string xml(bytes, size);
    check(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, xml.data(), static_cast<int>(xml.size()), nullptr, 0) != 0,
          "manifest: not valid UTF-8");
    check_manifest_xml(xml, expected);

    // Let Windows parse it as the loader would, dependencies included.
    ACTCTXW context{};
    context.cbSize = sizeof context;
    context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    context.lpSource = expected.exe.c_str();
    context.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE handle = CreateActCtxW(&context);
    check(handle != INVALID_HANDLE_VALUE,
          "manifest: CreateActCtxW rejected it, error " + std::to_string(GetLastError()));
    if (handle != INVALID_HANDLE_VALUE) {
        ReleaseActCtx(handle);
    }
}

// --- icon -------------------------------------------------------------------

#pragma pack(push, 2)
struct group_icon_header {
    WORD reserved;
    WORD type;
    WORD count;
};
struct group_icon_entry {
    BYTE width;
    BYTE height;
    BYTE color_count;
    BYTE reserved;
    WORD planes;
    WORD bit_count;
    DWORD bytes_in_resource;
    WORD id;
};
#pragma pack(pop)

BOOL CALLBACK first_name(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
    // The result's address, handed back by the enumeration as an integer.
    auto* out = reinterpret_cast<std::wstring*>(param);  // NOLINT(performance-no-int-to-ptr)
    *out = IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(name)) : std::wstring(name);
    return FALSE;
}

void check_icons(HMODULE module) {
    // Explorer shows the first group in resource order.
    std::wstring group_name;
    EnumResourceNamesW(module, RT_GROUP_ICON, first_name, reinterpret_cast<LONG_PTR>(&group_name));
    if (group_name.empty()) {
        check(false, "icon: no RT_GROUP_ICON resource");
        return;
    }
    HRSRC found = FindResourceW(module, group_name.c_str(), RT_GROUP_ICON);
    const BYTE* group = found ? static_cast<const BYTE*>(LockResource(LoadResource(module, found))) : nullptr;
    DWORD group_size = found ? SizeofResource(module, found) : 0;
    if (group == nullptr || group_size < sizeof(group_icon_header)) {
        check(false, "icon: cannot load group " + to_utf8(group_name));
        return;
    }
    const auto* header = reinterpret_cast<const group_icon_header*>(group);
    const auto* entries = reinterpret_cast<const group_icon_entry*>(group + sizeof(group_icon_header));
    if (header->type != 1 || group_size < sizeof(group_icon_header) + header->count * sizeof(group_icon_entry)) {
        check(false, "icon: group " + to_utf8(group_name) + " is malformed");
        return;
    }

    std::multiset<int> sizes;
    for (WORD i = 0; i < header->count; ++i) {
        const group_icon_entry& entry = entries[i];
        int width = entry.width == 0 ? 256 : entry.width;
        int height = entry.height == 0 ? 256 : entry.height;
        std::string name = "icon " + std::to_string(width) + "x" + std::to_string(height);
        sizes.insert(width);
        check(width == height, name + ": not square");
        check(entry.bit_count == 32, name + ": " + std::to_string(entry.bit_count) + " bits per pixel, expected 32");

        HRSRC image = FindResourceW(module, MAKEINTRESOURCEW(entry.id), RT_ICON);
        const BYTE* bits = image ? static_cast<const BYTE*>(LockResource(LoadResource(module, image))) : nullptr;
        DWORD size = image ? SizeofResource(module, image) : 0;
        if (bits == nullptr || size == 0) {
            check(false, name + ": RT_ICON " + std::to_string(entry.id) + " missing");
            continue;
        }
        check(size == entry.bytes_in_resource, name + ": size in group does not match RT_ICON");
        static const BYTE png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        bool png = size >= 8 && std::equal(bits, bits + 8, png_signature);
        if (width == 256) {
            check(png, name + ": not stored as PNG");
        }

        // Both calls take the resource's bytes through a non-const pointer and
        // only read them.
        auto* icon_bits = const_cast<BYTE*>(bits);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
        HICON icon = CreateIconFromResourceEx(icon_bits, size, TRUE, 0x00030000, width, height, LR_DEFAULTCOLOR);
        check(icon != nullptr, name + ": CreateIconFromResourceEx failed, error " + std::to_string(GetLastError()));
        if (icon != nullptr) {
            ICONINFO info{};
            BITMAP bitmap{};
            if (GetIconInfo(icon, &info)) {
                GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
                if (info.hbmColor) {
                    DeleteObject(info.hbmColor);
                }
                DeleteObject(info.hbmMask);
            }
            check(bitmap.bmWidth == width, name + ": loads as " + std::to_string(bitmap.bmWidth) + " wide");
            DestroyIcon(icon);
        }
        auto* group_bits = const_cast<BYTE*>(group);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
        int picked = LookupIconIdFromDirectoryEx(group_bits, TRUE, width, height, LR_DEFAULTCOLOR);
        check(picked == entry.id, name + ": LookupIconIdFromDirectoryEx picks " + std::to_string(picked) +
                                      ", expected " + std::to_string(entry.id));
    }
    check(sizes == std::multiset<int>{16, 32, 48, 64, 256},
          "icon: group " + to_utf8(group_name) + " does not hold exactly 16, 32, 48, 64 and 256 px");
}

// Returns the exit status for bad usage, so wmain can print the text and leave in one statement.
int usage() {
    std::printf(
        "usage: resource_check <exe> <company> <product> <version> [--description=S] [--copyright=S]\n"
        "                      [--original-filename=S] [--internal-name=S]\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    SetConsoleOutputCP(CP_UTF8);
    if (argc < 5) {
        return usage();
    }
    expected_values expected;
    expected.exe = argv[1];
    expected.company = argv[2];
    expected.product = argv[3];
    expected.version = argv[4];
    for (int i = 5; i < argc; ++i) {
        std::wstring option = argv[i];
        size_t equals = option.find(L'=');
        std::wstring key = option.substr(0, equals);
        std::wstring value = equals == std::wstring::npos ? L"" : option.substr(equals + 1);
        if (equals == std::wstring::npos) {
            std::printf("resource_check: option %s needs =VALUE\n", to_utf8(key).c_str());
            return usage();
        } else if (key == L"--description") {
            expected.description = value;
        } else if (key == L"--copyright") {
            expected.copyright = value;
        } else if (key == L"--original-filename") {
            expected.original_filename = value;
        } else if (key == L"--internal-name") {
            expected.internal_name = value;
        } else if (key == L"--pe-checksum" && value == L"set") {
            expected.pe_checksum = true;
        } else {
            std::printf("resource_check: unknown option %s\n", to_utf8(key).c_str());
            return usage();
        }
    }
    std::optional<std::vector<WORD>> parts = parse_version(expected.version);
    if (!parts) {
        std::printf("resource_check: expected version \"%s\" is not four numbers 0..65535\n",
                    to_utf8(expected.version).c_str());
        return 2;
    }
    expected.version_parts = *parts;

    std::printf("resource_check: %s (company \"%s\", product \"%s\", version %s)\n", to_utf8(expected.exe).c_str(),
                to_utf8(expected.company).c_str(), to_utf8(expected.product).c_str(),
                to_utf8(expected.version).c_str());

    check_version_info(expected);
    if (expected.pe_checksum) {
        DWORD in_header = 0, computed = 0;
        DWORD status = MapFileAndCheckSumW(expected.exe.c_str(), &in_header, &computed);
        check(status == CHECKSUM_SUCCESS, "PE checksum: MapFileAndCheckSumW failed with " + std::to_string(status));
        check(in_header != 0 && in_header == computed,
              "PE checksum: the header says " + hex(in_header) + ", the file sums to " + hex(computed));
    }
    HMODULE module = LoadLibraryExW(expected.exe.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) {
        check(false,
              "cannot load " + to_utf8(expected.exe) + " as a resource image, error " + std::to_string(GetLastError()));
    } else {
        check_manifest(module, expected);
        check_icons(module);
        FreeLibrary(module);
    }

    if (g_failures != 0) {
        std::printf("resource_check: %d of %d checks failed\n", g_failures, g_checks);
        return 1;
    }
    std::printf("resource_check: all %d checks passed\n", g_checks);
    return 0;
}
