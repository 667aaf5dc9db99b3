/*
 * Reads, checks and writes the stored subscription record in subscription.json. Loading runs
 * subscription_path, then read_subscription_file (bounded, and it tells a missing file from a
 * foreign one), then subscription_from_file. That last step uses parse_subscription_file for
 * strict JSON, repeated-key and member-type checks, then checks the record's invariants. Saving
 * writes subscription_file_text into a temporary file named after the process id, in two writes,
 * then syncs and closes it and hands it to activate_subscription_file. Parse details are replaced
 * by the user-facing CORRUPT text, and ErrorKind tells damaged files from unsupported ones.
 */
#include "subscription/stored_subscription.hpp"

#include <algorithm>
#include <system_error>

#include "platform/platform.hpp"
#include "subscription/messages.hpp"

namespace tovrin::subscription {

namespace {

constexpr std::string_view FILE_NAME = "subscription.json";

// True for the pointers of objects whose keys must be unique: the record itself and each
// server ("/servers/<index>"). Inside an outbound a repeated key simply keeps its last value.
bool keys_must_be_unique(std::string_view pointer) {
    if (pointer.empty()) {
        return true;
    }
    constexpr std::string_view servers = "/servers/";
    if (!pointer.starts_with(servers)) {
        return false;
    }
    // "/servers/3" is checked, while "/servers/" (empty index) and "/servers/3/outbound" (not all
    // digits) are not.
    const std::string_view index = pointer.substr(servers.size());
    return !index.empty() &&
           std::ranges::all_of(index, [](char c) { return c >= '0' && c <= '9'; });
}

// Copies the member `key` of a record object that must hold each listed key exactly once.
template <class Read>
bool read_member(const json::Value& object, const char* key, Read&& read) {
    // A missing key yields false without calling `read`, and so stops the && chains that use this.
    const auto it = object.find(key);
    return it != object.end() && read(*it);
}

bool read_text(const json::Value& value, std::string& out) {
    if (!value.is_string())
        return false;
    out = value.get<std::string>();
    return true;
}

std::optional<StoredServer> read_server(const json::Value& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    StoredServer server;
    // The chain stops at the first missing or mistyped member, and members other than these four
    // are ignored.
    const bool ok =
        read_member(value, "id", [&](const json::Value& v) { return read_text(v, server.id); }) &&
        read_member(value, "name",
                    [&](const json::Value& v) { return read_text(v, server.name); }) &&
        read_member(value, "protocol",
                    [&](const json::Value& v) { return read_text(v, server.protocol); }) &&
        read_member(value, "outbound", [&](const json::Value& v) {
            // The outbound is taken as whatever JSON value it holds, with no check on its type.
            server.outbound = v;
            return true;
        });
    if (!ok) {
        return std::nullopt;
    }
    return server;
}

}  // namespace

Result<std::filesystem::path> subscription_path(const AppPaths& paths) {
    auto dir = paths.app_data_dir();
    if (!dir) {
        return fail(with_cause(messages::NO_DATA_DIR, dir.error().message));
    }
    return *dir / FILE_NAME;
}

Result<StoredSubscription> parse_subscription_file(std::string_view content) {
    auto document = json::parse_strict(content);
    if (!document) {
        return std::unexpected(document.error());
    }
    // Repeated keys are checked before any member is read, so a record with "selected_server_id"
    // given twice fails instead of keeping one value.
    for (const std::string& pointer : document->objects_with_repeated_keys) {
        if (keys_must_be_unique(pointer)) {
            return fail("a key is given twice at " +
                        (pointer.empty() ? std::string("/") : pointer));
        }
    }

    const json::Value& root = document->value;
    if (!root.is_object()) {
        return fail("the file does not hold an object");
    }

    StoredSubscription record;
    const auto read_version = [&](const json::Value& v) {
        const auto value = json::as_unsigned(v);
        // A version above 255 is refused rather than narrowed, so 256 cannot load as 0.
        if (!value || *value > 255)
            return false;
        record.version = static_cast<std::uint8_t>(*value);
        return true;
    };
    const auto read_skipped = [&](const json::Value& v) {
        const auto value = json::as_unsigned(v);
        if (!value)
            return false;
        record.skipped_servers = *value;
        return true;
    };
    const auto read_servers = [&](const json::Value& v) {
        if (!v.is_array())
            return false;
        record.servers.reserve(v.size());
        for (const json::Value& entry : v) {
            auto server = read_server(entry);
            // One unreadable server entry fails the whole record.
            if (!server)
                return false;
            record.servers.push_back(std::move(*server));
        }
        return true;
    };
    const bool ok =
        read_member(root, "version", read_version) &&
        read_member(root, "subscription_url",
                    [&](const json::Value& v) { return read_text(v, record.subscription_url); }) &&
        read_member(root, "skipped_servers", read_skipped) &&
        read_member(
            root, "selected_server_id",
            [&](const json::Value& v) { return read_text(v, record.selected_server_id); }) &&
        read_member(root, "servers", read_servers);
    if (!ok) {
        // This detail is internal, because subscription_from_file replaces any parse error with
        // the CORRUPT text.
        return fail("a member of the record is missing or of the wrong type");
    }
    return record;
}

std::string subscription_file_text(const StoredSubscription& record) {
    json::Record servers = json::Record::array();
    for (const StoredServer& server : record.servers) {
        json::Record entry;
        entry["id"] = server.id;
        entry["name"] = server.name;
        entry["protocol"] = server.protocol;
        entry["outbound"] = server.outbound;
        servers.push_back(std::move(entry));
    }
    json::Record root;
    root["version"] = record.version;
    root["subscription_url"] = record.subscription_url;
    root["skipped_servers"] = record.skipped_servers;
    root["selected_server_id"] = record.selected_server_id;
    root["servers"] = std::move(servers);
    // save_subscription splits off this final line feed and writes it as a step of its own.
    return json::to_text(root) + "\n";
}

Result<std::optional<StoredSubscription>> load_subscription(const AppPaths& paths) {
    auto path = subscription_path(paths);
    if (!path) {
        return std::unexpected(path.error());
    }
    auto content = read_subscription_file(*path);
    if (!content) {
        return std::unexpected(content.error());
    }
    // A missing file is a successful load with no record, not an error.
    if (!*content) {
        return std::optional<StoredSubscription>();
    }
    auto record = subscription_from_file(**content);
    if (!record) {
        return std::unexpected(record.error());
    }
    return std::optional<StoredSubscription>(std::move(*record));
}

Result<std::optional<std::string>> read_subscription_file(const std::filesystem::path& path) {
    auto content = platform::read_regular_file(path, MAX_STORED_SUBSCRIPTION_BYTES);
    if (!content) {
        switch (content.error().kind) {
            case ErrorKind::not_found:
                return std::optional<std::string>();
            case ErrorKind::foreign_file:
                // Not a file save_subscription wrote, so an import may replace it.
                return fail(std::string(messages::CORRUPT), ErrorKind::corrupt);
            // Any other read error keeps the system's text behind READ_FAILED.
            default:
                return fail(with_cause(messages::READ_FAILED, content.error().message));
        }
    }
    return std::optional<std::string>(std::move(*content));
}

Result<StoredSubscription> subscription_from_file(std::string_view content) {
    auto record = parse_subscription_file(content);
    if (!record) {
        return fail(std::string(messages::CORRUPT), ErrorKind::corrupt);
    }
    // A version other than 1 is unsupported even when the record is otherwise well-formed; an
    // empty server list also fails find_selected_server.
    if (record->version != SUBSCRIPTION_FORMAT_VERSION || record->servers.empty() ||
        !find_selected_server(*record)) {
        return fail(std::string(messages::UNSUPPORTED_FORMAT), ErrorKind::unsupported);
    }
    return std::move(*record);
}

Result<> save_subscription(const AppPaths& paths, const StoredSubscription& record,
                           files::FileOps& ops) {
    auto path = subscription_path(paths);
    if (!path) {
        return std::unexpected(path.error());
    }
    const std::filesystem::path dir = path->parent_path();
    if (dir.empty()) {
        return fail(std::string(messages::BAD_DIR));
    }
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        return fail(with_cause(messages::CREATE_DIR_FAILED, error.message()));
    }

    // The process id in the name gives two running processes different temporary files in the same
    // directory.
    const std::filesystem::path temporary =
        dir / ("subscription." + std::to_string(platform::current_process_id()) + ".tmp");
    auto file = ops.create(temporary);
    if (!file) {
        return fail(with_cause(messages::CREATE_FILE_FAILED, file.error().message));
    }

    std::string text = subscription_file_text(record);
    // subscription_file_text always ends with "\n", so pop_back removes exactly that byte.
    text.pop_back();  // the final line feed is a step of its own
    if (auto written = ops.write(*file, text); !written) {
        return fail(with_cause(messages::WRITE_FAILED, written.error().message));
    }
    if (auto finished = ops.write(*file, "\n"); !finished) {
        return fail(with_cause(messages::FINISH_FAILED, finished.error().message));
    }
    if (auto synced = ops.sync(*file); !synced) {
        return fail(with_cause(messages::SYNC_FAILED, synced.error().message));
    }
    // A close failure is reported with the same text as a failed sync.
    if (auto closed = file->close(); !closed) {
        return fail(with_cause(messages::SYNC_FAILED, closed.error().message));
    }
    // The target is replaced only after the data was written, synced and closed.
    return activate_subscription_file(temporary, *path, ops);
}

Result<> activate_subscription_file(const std::filesystem::path& temporary,
                                    const std::filesystem::path& target, files::FileOps& ops) {
    if (auto activated = files::activate_file(temporary, target, ops); !activated) {
        return fail(with_cause(messages::ACTIVATE_FAILED, activated.error().message));
    }
    return {};
}

std::optional<StoredServer> find_selected_server(const StoredSubscription& record) {
    // The projection compares each server's id with the selected id, and the first match is
    // returned as a copy.
    const auto it = std::ranges::find(record.servers, record.selected_server_id, &StoredServer::id);
    if (it == record.servers.end()) {
        return std::nullopt;
    }
    return *it;
}

}  // namespace tovrin::subscription
