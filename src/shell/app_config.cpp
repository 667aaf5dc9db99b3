/*
 * Parses the compiled-in JSON configuration into an ApplicationConfig and PackageInfo, and parses,
 * prints and orders semantic versions. Small text helpers (a digit check, an identifier check, a
 * splitter and a strict number reader) feed both SemanticVersion::parse and the pre-release
 * comparison. parse_application_config reads every field through one Reader that writes only the
 * first problem into a shared error string. Reading therefore goes on past a fault, and the report
 * names the earliest missing or mistyped field. Checks on the identifier, the version and the
 * development address run only after all fields are read and no problem was noted.
 */
#include "shell/app_config.hpp"

#include <charconv>
#include <tuple>

namespace tovrin::shell {

namespace {

// Empty text is not digits, so an empty part fails here before it ever reaches from_chars.
bool is_digits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Only ASCII letters, digits and '-' are allowed, and an empty identifier fails, so "1.0.0-" and
// "1.0.0-a..b" are rejected through the empty parts that split yields.
bool is_identifier(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        const bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Always yields at least one part, and n separators give n+1 parts, empty ones included: "1..2"
// gives "1", "", "2", and "" gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        // npos marks the last part; substr(0, npos) above has already taken the rest of the text.
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

// "0" is accepted and "07" is rejected.
std::optional<std::uint64_t> numeric(std::string_view text) {
    // Numeric parts have no leading zero.
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // This also rejects values beyond the uint64 range: from_chars reports result_out_of_range for
    // "18446744073709551616".
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    const auto bad = [&] { return fail("invalid semantic version \"" + std::string(text) + "\""); };
    SemanticVersion version;
    std::string_view rest = text;
    // Build metadata is cut off first because it may hold '-': in "1.0.0+build-5", a search for
    // '-' done first would take "5" as a pre-release.
    if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string(rest.substr(plus + 1));
        for (std::string_view part : split(version.build, '.')) {
            if (!is_identifier(part)) {
                return bad();
            }
        }
        rest = rest.substr(0, plus);
    }
    // The first '-' starts the pre-release, so "1.0.0-rc-1" has the single identifier "rc-1".
    if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        for (std::string_view part : split(rest.substr(dash + 1), '.')) {
            // An all-digit pre-release identifier must be a valid number: "alpha.01" fails, while
            // "alpha.0a" passes as alphanumeric.
            if (!is_identifier(part) || (is_digits(part) && !numeric(part))) {
                return bad();
            }
            version.pre_release.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }
    const std::vector<std::string_view> core = split(rest, '.');
    if (core.size() != 3) {
        return bad();
    }
    const auto major = numeric(core[0]);
    const auto minor = numeric(core[1]);
    const auto patch = numeric(core[2]);
    if (!major || !minor || !patch) {
        return bad();
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

// The build text is kept as it was read, and numbers have no leading zeros, so printing an
// accepted version gives back its text.
std::string SemanticVersion::to_string() const {
    std::string text =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i) {
        text += (i == 0 ? "-" : ".") + pre_release[i];
    }
    if (!build.empty()) {
        text += "+" + build;
    }
    return text;
}

// Build metadata is never compared, so "1.0.0+a" and "1.0.0+b" are equal, including for
// operator==.
std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
    if (auto order =
            std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
        std::is_neq(order)) {
        return order;
    }
    // false orders before true, so the side with a pre-release is less: 1.0.0-rc < 1.0.0. Two
    // empty lists compare equal.
    if (pre_release.empty() || other.pre_release.empty()) {
        return pre_release.empty() <=> other.pre_release.empty();
    }
    for (std::size_t i = 0; i < pre_release.size() && i < other.pre_release.size(); ++i) {
        const auto left = numeric(pre_release[i]);
        const auto right = numeric(other.pre_release[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        // Numeric identifiers compare as numbers ("2" < "10"). A numeric identifier is less than
        // an alphanumeric one, and two alphanumeric identifiers compare bytewise.
        if (left && right) {
            order = *left <=> *right;
        } else if (left || right) {
            order = left ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            order = pre_release[i].compare(other.pre_release[i]) <=> 0;
        }
        if (std::is_neq(order)) {
            return order;
        }
    }
    // When all shared identifiers are equal, the shorter list comes first: 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return pre_release.size() <=> other.pre_release.size();
}

namespace {

// Field readers that name the missing or mistyped field.
class Reader {
  public:
    // Holds a reference to the caller's error string, which must outlive the Reader.
    explicit Reader(std::string& error) : error_(error) {}

    // A value that is not an object is reported as missing its key, so a window entry given as a
    // number yields "window.label is missing".
    const json::Value* field(const json::Value& object, const char* key, const char* where) {
        if (!object.is_object() || !object.contains(key)) {
            note(std::string(where) + "." + key + " is missing");
            return nullptr;
        }
        return &object.at(key);
    }

    std::string text(const json::Value& object, const char* key, const char* where) {
        const json::Value* value = field(object, key, where);
        if (value == nullptr) {
            return {};
        }
        if (!value->is_string()) {
            note(std::string(where) + "." + key + " is not a string");
            return {};
        }
        return value->get<std::string>();
    }

    // Only whole numbers from 1 to 100000 pass. Zero counts as a problem, and 0 is returned on any
    // problem.
    std::uint32_t size(const json::Value& object, const char* key, const char* where) {
        const json::Value* value = field(object, key, where);
        if (value == nullptr) {
            return 0;
        }
        const auto number = json::as_unsigned(*value);
        if (!number || *number == 0 || *number > 100000) {
            note(std::string(where) + "." + key + " is not a size in pixels");
            return 0;
        }
        return static_cast<std::uint32_t>(*number);
    }

    bool flag(const json::Value& object, const char* key, const char* where) {
        const json::Value* value = field(object, key, where);
        if (value == nullptr) {
            return false;
        }
        if (!value->is_boolean()) {
            note(std::string(where) + "." + key + " is not a boolean");
            return false;
        }
        return value->get<bool>();
    }

    // Keeps only the first problem, so a later one cannot hide the earliest.
    void note(std::string problem) {
        if (error_.empty()) {
            error_ = std::move(problem);
        }
    }

  private:
    std::string& error_;
};

}  // namespace

Result<ParsedConfig> parse_application_config(std::string_view text) {
    auto document = json::parse_strict(text);
    if (!document) {
        return fail(with_cause("the configuration is not valid JSON", document.error().message));
    }
    const json::Value& root = document->value;
    std::string error;
    Reader read(error);
    ParsedConfig parsed;
    ApplicationConfig& config = parsed.config;

    config.product_name = read.text(root, "productName", "config");
    config.version = read.text(root, "version", "config");
    config.identifier = read.text(root, "identifier", "config");

    // A section's fields are read only when the section exists; a missing section was already
    // noted by field.
    if (const json::Value* package = read.field(root, "package", "config")) {
        parsed.package.package_name = read.text(*package, "name", "package");
        parsed.package.authors = read.text(*package, "authors", "package");
        parsed.package.description = read.text(*package, "description", "package");
    }

    if (const json::Value* app = read.field(root, "app", "config")) {
        if (const json::Value* windows = read.field(*app, "windows", "app")) {
            // An empty list is rejected as well as a value that is not a list.
            if (!windows->is_array() || windows->empty()) {
                read.note("app.windows is not a list of windows");
            } else {
                // Every field of each entry is required. A missing "create" returns false over the
                // struct's default, but the problem is noted, so the whole parse fails anyway.
                for (const json::Value& entry : *windows) {
                    WindowConfig window;
                    window.label = read.text(entry, "label", "window");
                    window.url = read.text(entry, "url", "window");
                    window.title = read.text(entry, "title", "window");
                    window.width = read.size(entry, "width", "window");
                    window.height = read.size(entry, "height", "window");
                    window.min_width = read.size(entry, "minWidth", "window");
                    window.min_height = read.size(entry, "minHeight", "window");
                    window.create = read.flag(entry, "create", "window");
                    config.windows.push_back(std::move(window));
                }
            }
        }
        if (const json::Value* security = read.field(*app, "security", "app")) {
            // The "csp" key must be present, but null is allowed and leaves
            // content_security_policy empty.
            if (const json::Value* csp = read.field(*security, "csp", "security")) {
                if (csp->is_string()) {
                    config.content_security_policy = csp->get<std::string>();
                } else if (!csp->is_null()) {
                    read.note("security.csp is neither a string nor null");
                }
            }
        }
    }

    if (const json::Value* build = read.field(root, "build", "config")) {
        config.frontend_dist = read.text(*build, "frontendDist", "build");
        config.dev_url = read.text(*build, "devUrl", "build");
    }

    if (const json::Value* plugins = read.field(root, "plugins", "config")) {
        if (!plugins->is_object()) {
            read.note("config.plugins is not an object");
        } else {
            // Plugin settings are copied as they are, with no check of their content.
            for (const auto& [name, value] : plugins->items()) {
                config.plugins.emplace(name, value);
            }
        }
    }

    // The later checks run only on a fully read document, so they report nothing about partly read
    // fields.
    if (!error.empty()) {
        return fail("invalid configuration: " + error);
    }
    if (config.identifier.empty()) {
        return fail("invalid configuration: the identifier is empty");
    }
    auto version = SemanticVersion::parse(config.version);
    if (!version) {
        return fail(with_cause("invalid configuration", version.error().message));
    }
    // An empty or relative development address fails here.
    if (!config.dev_url.starts_with("http://") && !config.dev_url.starts_with("https://")) {
        return fail("invalid configuration: the development address is not an address");
    }
    // The product name, not package.name, becomes the package name; package.name goes into
    // package_name.
    parsed.package.name = config.product_name;
    parsed.package.version = *std::move(version);
    return parsed;
}

}  // namespace tovrin::shell
