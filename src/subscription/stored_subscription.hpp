#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/app_paths.hpp"
#include "common/files.hpp"
#include "common/json.hpp"

namespace tovrin::subscription {

// The most servers one subscription keeps.
inline constexpr std::size_t MAX_SERVERS = 128;

inline constexpr std::uint8_t SUBSCRIPTION_FORMAT_VERSION = 1;

// One usable server of the subscription.
// clang-tidy 16 takes the implicit default constructor for noexcept; json::Value's constructor
// may throw, and so may this one.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct StoredServer {
    std::string id;        // "server-<n>", unique within the subscription
    std::string name;      // display name
    std::string protocol;  // display label: "VLESS Reality", "VLESS XHTTP" or "Hysteria2"
    json::Value outbound;  // the server as a sing-box outbound tagged "selected-app-vpn"

    friend bool operator==(const StoredServer&, const StoredServer&) = default;
};

// The subscription file's record: the link it came from, the servers kept, how many profiles
// were left out, and the server the user selected.
struct StoredSubscription {
    std::uint8_t version = SUBSCRIPTION_FORMAT_VERSION;
    std::string subscription_url;  // as the user gave it, without surrounding white space
    std::uint64_t skipped_servers = 0;
    std::string selected_server_id;
    std::vector<StoredServer> servers;

    friend bool operator==(const StoredSubscription&, const StoredSubscription&) = default;
};

// The most bytes of subscription.json that load reads; a longer file is not one the program
// wrote, and loads as damaged. The largest record the program writes comes from a downloaded body
// of at most 1 MiB (MAX_SUBSCRIPTION_BODY_BYTES) and a link of at most 4096 bytes: every text of
// it outside the fixed keys and labels is taken from one share link of the body, at most twice
// (a host is both "server" and, without "sni", "server_name"), and one byte of a link becomes at
// most six in the file (a control character, percent-decoded, is written as \u00XX). With 128
// servers' keys, ids and labels that is under 13 MiB (a body made of raw control characters
// stores about 6 MiB); the bound leaves five times that.
inline constexpr std::size_t MAX_STORED_SUBSCRIPTION_BYTES = std::size_t{64} << 20;

// The path of subscription.json in the application data directory.
Result<std::filesystem::path> subscription_path(const AppPaths& paths);

// The stored subscription, or nothing when there is no file. It is read without following a link
// and without waiting. A file that cannot be read as a record, and what no save leaves at the
// name (a link, even to a regular file, a FIFO, a device, a file past
// MAX_STORED_SUBSCRIPTION_BYTES), fail at once with ErrorKind::corrupt, so that an import
// replaces it; a read the system refuses (a denied permission, a directory) fails with its text;
// one that breaks the record's invariants (version 1, at least one server, the selected id among
// them) fails with ErrorKind::unsupported.
Result<std::optional<StoredSubscription>> load_subscription(const AppPaths& paths);

// The two steps of load_subscription. The file's bytes, or nothing when there is no file; and the
// record those bytes hold, with the load's errors.
Result<std::optional<std::string>> read_subscription_file(const std::filesystem::path& path);
Result<StoredSubscription> subscription_from_file(std::string_view content);

// Writes the record to a temporary file beside subscription.json, flushes it to disk and puts it
// in place. No failure changes the existing file.
Result<> save_subscription(const AppPaths& paths, const StoredSubscription& record,
                           files::FileOps& ops = files::FileOps::system());

// Puts the fully written temporary file in place of the target.
Result<> activate_subscription_file(const std::filesystem::path& temporary,
                                    const std::filesystem::path& target,
                                    files::FileOps& ops = files::FileOps::system());

// A copy of the first server whose id equals the selected id byte for byte.
std::optional<StoredServer> find_selected_server(const StoredSubscription& record);

// The file's exact content: compact JSON with the record's keys in declared order, the outbound
// objects' keys in ascending byte order, and one final line feed.
std::string subscription_file_text(const StoredSubscription& record);

// Reads file content as a record by the file's rules; the error is the reader's own detail.
Result<StoredSubscription> parse_subscription_file(std::string_view content);

}  // namespace tovrin::subscription
