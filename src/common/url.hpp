#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

// URLs as web browsers read them (the WHATWG URL rules): the special schemes with their host
// parser (percent-decoding, domain to ASCII, IPv4 in every numeric form, IPv6), and every other
// scheme with an opaque host. Relative references are not resolved: every URL stands alone.
namespace tovrin::url {

enum class HostType {
    domain,  // an ASCII domain after domain-to-ASCII (special schemes)
    ipv4,
    ipv6,
    opaque,  // the host of a non-special scheme, percent-encoded, otherwise as written
    empty,   // "", as in "vless://@:1" or "file:///x"
};

struct Host {
    HostType type = HostType::empty;
    std::string text;                        // domain and opaque hosts
    std::uint32_t ipv4 = 0;                  // HostType::ipv4
    std::array<std::uint16_t, 8> ipv6 = {};  // HostType::ipv6, most significant piece first

    // The host as a URL writes it: dotted decimal, "[...]" in the compressed lower-case form, or
    // the text.
    std::string serialize() const;

    friend bool operator==(const Host&, const Host&) = default;
};

struct Url {
    std::string scheme;    // ASCII lower case, without ":"
    std::string username;  // percent-encoded as the URL holds it
    std::string password;  // percent-encoded as the URL holds it
    std::optional<Host> host;
    std::optional<std::uint16_t> port;  // null when absent or equal to the scheme's default
    // A URL such as "mailto:x" has one opaque path text; every other URL has a list of segments.
    bool has_opaque_path = false;
    std::string opaque_path;
    std::vector<std::string> path;
    std::optional<std::string> query;     // after "?", without it; "" differs from none
    std::optional<std::string> fragment;  // after "#", without it; "" differs from none

    bool is_special() const;

    // "" without a host.
    std::string hostname() const;
    // The path as a URL writes it: the opaque text, or "/" before each segment.
    std::string pathname() const;
    // The whole URL as text.
    std::string href() const;

    friend bool operator==(const Url&, const Url&) = default;
};

// Parses one absolute URL. The input is UTF-8; bytes that are not become U+FFFD. The error's
// message is a short English detail for logs and tests; callers show their own text. ASCII input
// is read byte by byte, every other input code point by code point, with the same result.
Result<Url> parse(std::string_view text);

namespace detail {

// `parse` without its ASCII shortcut: the input is widened to code points first, as text that is
// not ASCII always is. For tests that compare the two ways.
Result<Url> parse_widened(std::string_view text);

}  // namespace detail

// "%" and two hexadecimal digits become that byte; every other byte, "%" and "+" included, stays.
std::string percent_decode(std::string_view text);

// The name/value pairs of application/x-www-form-urlencoded text (a URL query): pieces split at
// "&", empty pieces skipped, each split at its first "=", "+" read as a space, percent-decoded
// and read as UTF-8 with U+FFFD for what is not.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

}  // namespace tovrin::url
