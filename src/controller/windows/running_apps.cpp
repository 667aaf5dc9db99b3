/*
 * Turns the CSV output of tasklist into the list of user applications that can be picked, and
 * checks application names given for selection. Each line is split into fields, filtered to
 * processes of a user session whose names pass the selection rules, and counted under a
 * lower-cased key, so spellings that differ only in case merge. The counts are then given display
 * names, from the known-application table or the executable name without ".exe", and sorted by the
 * lower-cased display name. Separately, validate_app_name and own_executable_name accept only a
 * bare "*.exe" file name within the length limits.
 */
#include "controller/windows/running_apps.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "base/numbers.hpp"
#include "common/text.hpp"
#include "controller/messages.hpp"
#include "platform/platform.hpp"

namespace tovrin::controller {

namespace {

// The bounds are inclusive byte counts; "a.exe" is the shortest name that passes.
constexpr std::size_t MIN_NAME_BYTES = 5;
constexpr std::size_t MAX_NAME_BYTES = 260;

// NUL, line feed, carriage return, the double quote, "/", ":" and the backslash.
bool has_forbidden_character(std::string_view name) {
    // The explicit length of 7 keeps the NUL inside the set; built from a plain C string, the set
    // would end at that first byte and match nothing.
    return name.find_first_of(std::string_view("\0\n\r\"/:\\", 7)) != std::string_view::npos;
}

bool has_exe_ending(std::string_view name) {
    // The ending is compared without regard to case, so "APP.EXE" passes.
    return name.size() >= 4 &&
           text::equals_ignoring_ascii_case(name.substr(name.size() - 4), ".exe");
}

bool has_name_length(std::string_view name) {
    return name.size() >= MIN_NAME_BYTES && name.size() <= MAX_NAME_BYTES;
}

// Read as a Windows path, the text is its own file-name component: no directory, no drive, not
// one of the names "." and "..".
bool is_bare_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    if (name.find_first_of("/\\") != std::string_view::npos) {
        return false;
    }
    // A letter followed by a colon is a drive, as in "C:app.exe", even without a separator.
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    return !drive;
}

bool is_excluded(std::string_view name) {
    return std::ranges::any_of(EXCLUDED_PROCESS_NAMES, [&](std::string_view excluded) {
        return text::equals_ignoring_ascii_case(excluded, name);
    });
}

std::string_view strip_quotes(std::string_view line) {
    // All leading and trailing quote characters go; a line made only of quotes gives an empty
    // view.
    const std::size_t begin = line.find_first_not_of('"');
    if (begin == std::string_view::npos) {
        return {};
    }
    const std::size_t end = line.find_last_not_of('"');
    return line.substr(begin, end - begin + 1);
}

std::vector<std::string_view> split_fields(std::string_view line) {
    // Splitting on the quote-comma-quote sequence keeps commas inside a field:
    // "a.exe","12","Console","1","1,024 K" gives five fields, the last "1,024 K".
    constexpr std::string_view separator = "\",\"";
    std::vector<std::string_view> fields;
    while (true) {
        const std::size_t at = line.find(separator);
        if (at == std::string_view::npos) {
            fields.push_back(line);
            return fields;
        }
        fields.push_back(line.substr(0, at));
        line.remove_prefix(at + separator.size());
    }
}

struct Counted {
    std::string path;
    std::uint32_t count = 0;
};

// Counts one line of the process list into the map, when it is a selectable application of a
// user's session.
void count_line(std::string_view line, std::map<std::string, Counted>& counted) {
    const std::vector<std::string_view> fields =
        split_fields(strip_quotes(text::trim_white_space(line)));
    // Empty or short lines give fewer than four fields and are skipped.
    if (fields.size() < 4) {
        return;
    }
    // The second field must be a decimal process id; lines without one are not counted.
    if (!parse_u32_decimal(fields[1])) {
        return;
    }
    std::string name(text::trim_white_space(fields[0]));
    if (text::equals_ignoring_ascii_case(name, "codex-code-mode-host.exe")) {
        name = "codex.exe";
    }
    // Processes of the "Services" session, or of session number 0, are not user applications.
    if (text::equals_ignoring_ascii_case(text::trim_white_space(fields[2]), "Services") ||
        text::trim_white_space(fields[3]) == "0") {
        return;
    }
    if (!is_selectable_app(name)) {
        return;
    }
    std::string key = text::ascii_lower(name);
    // try_emplace keeps the first spelling seen as the path; later lines that differ only in case
    // just raise the count.
    auto [entry, inserted] = counted.try_emplace(std::move(key), Counted{std::move(name), 0});
    // A count beyond 32 bits cannot be met by a real process list; it stays at the highest value.
    if (entry->second.count < UINT32_MAX) {
        ++entry->second.count;
    }
}

}  // namespace

void to_json(json::Record& out, const RunningApp& app) {
    out = json::Record::object();
    out["name"] = app.name;
    out["path"] = app.path;
    out["processCount"] = app.process_count;
}

std::optional<KnownApplication> app_display_name(std::string_view executable) {
    for (const KnownApplication& known : KNOWN_APPLICATIONS) {
        if (text::equals_ignoring_ascii_case(known.executable, executable)) {
            return known;
        }
    }
    return std::nullopt;
}

// A known application is accepted even when its name is on the excluded list.
bool is_selectable_app(std::string_view name) {
    if (!has_name_length(name) || !has_exe_ending(name) || has_forbidden_character(name)) {
        return false;
    }
    if (app_display_name(name)) {
        return true;
    }
    return !is_excluded(name);
}

Result<> validate_app_name(std::string_view name) {
    // Unlike is_selectable_app, this also requires a bare file name but does not consult the known
    // or excluded lists.
    if (!is_bare_file_name(name) || !has_name_length(name) || has_forbidden_character(name) ||
        !has_exe_ending(name)) {
        return fail(with_cause(messages::INVALID_APP_NAME, name));
    }
    return {};
}

Result<std::string> own_executable_name(const ExecutablePathLookup& executable_path) {
    // A supplied lookup takes the place of the platform's own path query.
    auto path = executable_path ? executable_path() : platform::own_executable_path();
    if (!path) {
        return fail(with_cause(messages::OWN_EXECUTABLE_UNKNOWN, path.error().message));
    }
    const std::string name = path->filename().string();
    // A path ending in a separator gives an empty name; names that are not valid UTF-8 are refused
    // too.
    if (name.empty() || !text::is_valid_utf8(name)) {
        return fail(std::string(messages::OWN_EXECUTABLE_NAME_UNSUPPORTED));
    }
    if (auto valid = validate_app_name(name); !valid) {
        return std::unexpected(valid.error());
    }
    return name;
}

std::vector<RunningApp> parse_running_apps(std::string_view tasklist_output) {
    // Invalid bytes are replaced before splitting, so every line is valid UTF-8 text.
    const std::string output = text::decode_utf8_lossy(tasklist_output);
    std::map<std::string, Counted> counted;
    std::string_view rest = output;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // A carriage return is dropped only from lines that ended in a line feed, so CRLF and LF
        // output split the same.
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        count_line(line, counted);
    }

    struct Sorted {
        std::string key;  // the friendly name, fully lower-cased
        RunningApp app;
    };
    std::vector<Sorted> apps;
    apps.reserve(counted.size());
    for (auto& [key, entry] : counted) {
        RunningApp app;
        const auto known = app_display_name(entry.path);
        app.name =
            known ? std::string(known->display_name) : entry.path.substr(0, entry.path.size() - 4);
        app.path = std::move(entry.path);
        app.process_count = entry.count;
        std::string sort_key = text::to_lower(app.name);
        apps.push_back(Sorted{std::move(sort_key), std::move(app)});
    }
    // The map already orders entries by lower-cased executable, and the stable sort keeps that
    // order between equal display names.
    std::ranges::stable_sort(apps, [](const Sorted& a, const Sorted& b) { return a.key < b.key; });

    std::vector<RunningApp> result;
    result.reserve(apps.size());
    for (Sorted& sorted : apps) {
        result.push_back(std::move(sorted.app));
    }
    return result;
}

Result<std::vector<RunningApp>> list_running_apps(ProcessRunner& processes) {
    platform::Command command;
    command.program = "tasklist";
    command.arguments = {"/FO", "CSV", "/NH"};
    command.output = platform::Stdio::pipe;
    command.error = platform::Stdio::pipe;
    command.no_window = false;  // unlike the other children, started with the default flags
    auto finished = processes.run_to_end(command);
    if (!finished) {
        return fail(with_cause(messages::PROCESS_LIST_FAILED, finished.error().message));
    }
    // A failing tasklist reports its exit code in the message, e.g. "... 1".
    if (finished->exit_code != 0) {
        return fail(std::string(messages::TASKLIST_EXIT_CODE) +
                    std::to_string(finished->exit_code));
    }
    return parse_running_apps(finished->output);
}

}  // namespace tovrin::controller
