#include "platform/posix/proc_net_tcp.hpp"

#include <array>
#include <charconv>

namespace tovrin::platform::posix {

namespace {

// The state of a listening socket in the table.
constexpr std::string_view LISTEN_STATE = "0A";

// Local addresses, as the table writes them (each 32-bit word in host byte order, here little
// endian), whose listeners take connections to 127.0.0.1.
constexpr std::array<std::string_view, 5> LOOPBACK_REACHING = {
    "0100007F",                          // 127.0.0.1
    "00000000",                          // 0.0.0.0
    "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
    "0000000000000000FFFF000000000000",  // ::ffff:0.0.0.0
    "00000000000000000000000000000000",  // ::
};

// Only lowercase a to f are folded, so the table's hex matches in either case; every other
// character must match exactly.
bool equals_hex_ignoring_case(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (c != upper[i]) {
            return false;
        }
    }
    return true;
}

// The next field of a line separated by spaces; empty at its end.
std::string_view next_field(std::string_view& line) {
    // Skips leading spaces. The field ends at the next space, and `line` keeps the rest, starting
    // at that space.
    const std::size_t begin = line.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(begin);
    const std::size_t end = line.find(' ');
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

// Succeeds only when the whole text is one number in range for Number, so "12x", an empty field or
// an overflowing value fails.
template <class Number>
bool parse_number(std::string_view text, int base, Number& out) {
    if (text.empty()) {
        return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<std::uint64_t> loopback_listener_inodes(std::string_view table, std::uint16_t port) {
    std::vector<std::uint64_t> inodes;
    while (!table.empty()) {
        // The last line need not end in a newline; npos takes the rest of the table.
        const std::size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);

        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::array<std::string_view, 10> fields{};
        bool complete = true;
        for (std::string_view& field : fields) {
            field = next_field(line);
            complete = complete && !field.empty();
        }
        // fields[3] is the state column; a line with fewer than ten fields is skipped before it is
        // looked at.
        if (!complete || !equals_hex_ignoring_case(fields[3], LISTEN_STATE)) {
            continue;
        }
        const std::string_view local = fields[1];
        const std::size_t colon = local.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::uint16_t local_port = 0;
        // The port must be exactly four hex digits; for example, "1F90" is 8080.
        if (local.size() - colon - 1 != 4 ||
            !parse_number(local.substr(colon + 1), 16, local_port) || local_port != port) {
            continue;
        }
        bool reaches_loopback = false;
        // The address part before the colon must equal one of the forms that reach 127.0.0.1.
        for (const std::string_view address : LOOPBACK_REACHING) {
            reaches_loopback =
                reaches_loopback || equals_hex_ignoring_case(local.substr(0, colon), address);
        }
        std::uint64_t inode = 0;
        // An inode of 0 is not collected.
        if (reaches_loopback && parse_number(fields[9], 10, inode) && inode != 0) {
            inodes.push_back(inode);
        }
    }
    return inodes;
}

}  // namespace tovrin::platform::posix
