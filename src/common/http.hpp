#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

// The program's one HTTP client, used for every request it makes (subscriptions, update channel,
// connectivity checks, node checks). GET only; unless a request names its own proxy, the
// system's proxy settings come from the environment (https_proxy, no_proxy, ...), as libcurl
// reads them.
namespace tovrin::http {

// Decides whether a redirect is followed: takes the target and the URLs already requested in
// this chain, the first request's first. An error stops the request; its text is never shown.
using RedirectPolicy =
    std::function<Result<>(std::string_view target, const std::vector<std::string>& requested)>;

// The most bytes taken in the header section of one request's answers, interim answers and the
// trailers of a chunked body included; past it the transfer fails.
inline constexpr std::size_t MAX_HEADER_BYTES = std::size_t{256} * 1024;

// A proxy that a request goes through whatever the environment says (its no_proxy list
// included): an http URL such as "http://127.0.0.1:8080", HTTPS targets reached by CONNECT.
// With a user name the proxy is sent Basic authorization.
struct Proxy {
    std::string url;
    std::string username;
    std::string password;
};

struct Settings {
    std::chrono::milliseconds connect_timeout{10'000};  // name resolution, TCP and TLS
    std::chrono::milliseconds total_timeout{30'000};    // the whole exchange, redirects and body
    std::string user_agent;                             // empty: no User-Agent header
    // Without a policy redirects are not followed: a 3xx answer is the final answer.
    RedirectPolicy redirects;
    // The largest body accepted from a 2xx answer, checked against the announced Content-Length
    // before the body (a length beyond 64 bits is beyond it) and against the bytes received
    // before each chunk is kept. Content-Length values that are not numbers, or that differ, make
    // any answer a request failure.
    std::optional<std::uint64_t> max_body;
    // Certificate authorities trusted besides the system's.
    std::optional<std::filesystem::path> extra_ca_file;
    // Only https URLs are requested, redirect targets included.
    bool https_only = true;
    // With a proxy the environment's proxy settings are not read at all (no proxy of their own,
    // no exceptions), so no request can go around it; the answer is the target's, never the
    // proxy's answer to CONNECT.
    std::optional<Proxy> proxy;
    // When false the final answer's body is never read: the request ends with its headers, and
    // a 2xx answer is returned with an empty body.
    bool read_body = true;
    // When false a request carries no header that libcurl adds of its own accord: no Accept, and
    // to a proxy no Proxy-Connection. Host, the proxy's authorization and a User-Agent that is
    // set are sent all the same.
    bool library_headers = true;
};

// What a finished request gives: the final answer's status and announced length, and its body
// when the status is 2xx (the body of any other answer is not read).
struct Response {
    long status = 0;
    std::optional<std::uint64_t> content_length;
    std::string body;
};

enum class Failure {
    setup,      // the transfer could not be made ready
    request,    // no final answer: resolution, connection, TLS, timeout, refused redirect, bad URL,
                // broken framing (a header section past MAX_HEADER_BYTES, a bad Content-Length)
    body,       // the final answer's headers came, then reading the body (or its trailers) failed
                // or timed out
    too_large,  // a 2xx body announced or counted beyond `max_body`
    cancelled,  // the caller's cancel check said so
};

struct TransferError {
    Failure failure;
    std::string detail;  // libcurl's or the policy's text, for diagnostics only
};

struct TransferCallbacks {
    // Asked about every 50 ms while the request runs; true breaks it off.
    std::function<bool()> cancelled;
    // Called after each kept chunk of a 2xx body with the bytes held so far and the announced
    // length.
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
    // Takes each kept chunk of a 2xx body, with the announced length, in place of
    // Response::body, which then stays empty; false breaks the transfer off as a body failure.
    std::function<bool(std::string_view chunk, std::optional<std::uint64_t> total)> body;
};

// Sets a client up without making a request: libcurl is made ready and takes every setting (a
// proxy URL that is not an http URL it can read is refused). What fails here is what every
// request with these settings would fail on before it starts (Failure::setup).
std::expected<void, TransferError> prepare(const Settings& settings);

// How a client is set up before its first request: prepare, unless a test puts another in its
// place.
using Preparer = std::function<std::expected<void, TransferError>(const Settings&)>;

std::expected<Response, TransferError> get(const std::string& url, const Settings& settings,
                                           const TransferCallbacks& callbacks = {});

}  // namespace tovrin::http
