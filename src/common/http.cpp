#include "common/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace tovrin::http {

namespace {

// The deadline of a transfer bounds libcurl's own waits on real sockets, so it is measured on
// the same monotonic clock libcurl uses; an injected clock could not shorten those waits.
using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds POLL_INTERVAL{50};

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why the program itself broke a transfer off (libcurl reports each of these as a write error).
enum class Stop {
    none,
    redirect,
    not_success,
    too_large,
    headers_only,  // the request asked for the answer's headers alone
    header_bytes,  // the header section with the trailers grew beyond MAX_HEADER_BYTES
    bad_length,    // Content-Length values that are not numbers or that differ
};

// What the Content-Length fields of one answer said.
struct AnnouncedLength {
    bool invalid = false;  // a value that is not a decimal number, or two that differ
    std::string digits;    // the number without leading zeros; empty while none was given

    // One field's value: a number, or a list of numbers that must all be the same.
    void add(std::string_view value) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = value.find(',', start);
            add_member(value.substr(
                start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (comma == std::string_view::npos) {
                return;
            }
            start = comma + 1;
        }
    }

    // The announced length, or nothing when none was given or it is beyond 64 bits.
    std::optional<std::uint64_t> value() const {
        if (digits.empty() || digits.size() > 20) {
            return std::nullopt;
        }
        std::uint64_t number = 0;
        for (char c : digits) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (number > (UINT64_MAX - digit) / 10) {
                return std::nullopt;
            }
            number = number * 10 + digit;
        }
        return number;
    }
    bool beyond_any_integer() const { return !digits.empty() && !value(); }

  private:
    void add_member(std::string_view member) {
        while (!member.empty() && (member.front() == ' ' || member.front() == '\t')) {
            member.remove_prefix(1);
        }
        while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) {
            member.remove_suffix(1);
        }
        if (member.empty() ||
            !std::ranges::all_of(member, [](char c) { return c >= '0' && c <= '9'; })) {
            invalid = true;
            return;
        }
        while (member.size() > 1 && member.front() == '0') {
            member.remove_prefix(1);
        }
        if (!digits.empty() && digits != member) {
            invalid = true;
            return;
        }
        digits = member;
    }
};

// The state of one request of a redirect chain.
struct Hop {
    const Settings* settings = nullptr;
    const TransferCallbacks* callbacks = nullptr;
    CURL* easy = nullptr;
    bool headers_done = false;  // the final answer's headers have all arrived
    Stop stop = Stop::none;
    std::size_t header_bytes = 0;  // of every answer to this request, trailers included
    std::string url;               // this request's URL
    std::string location;          // the Location header of the current answer, as sent
    AnnouncedLength length;        // the Content-Length fields of the current answer
    std::string redirect_target;
    Response response;
    std::uint64_t received = 0;  // body bytes kept
};

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A Location value made absolute against the URL it answered.
std::optional<std::string> resolve_reference(const std::string& base,
                                             const std::string& reference) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, reference.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK) {
        return std::nullopt;
    }
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    std::string resolved(text);
    curl_free(text);
    return resolved;
}

// Returns false to break the transfer off.
bool end_of_headers(Hop& hop) {
    long status = 0;
    curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) {
        return true;  // an interim answer; the real one follows
    }
    if (is_redirect(status) && hop.settings->redirects && !hop.location.empty()) {
        if (auto target = resolve_reference(hop.url, hop.location)) {
            hop.redirect_target = std::move(*target);
            hop.stop = Stop::redirect;
            return false;
        }
    }
    // Content-Length values that are not numbers or that differ leave the answer without a
    // trustworthy end: it is refused whatever its status.
    if (hop.length.invalid) {
        hop.stop = Stop::bad_length;
        return false;
    }
    hop.headers_done = true;
    hop.response.status = status;
    hop.response.content_length = hop.length.value();
    if (status < 200 || status > 299) {
        hop.stop = Stop::not_success;
        return false;
    }
    if (!hop.settings->read_body) {
        hop.stop = Stop::headers_only;
        return false;
    }
    if (hop.settings->max_body &&
        (hop.length.beyond_any_integer() ||
         (hop.response.content_length && *hop.response.content_length > *hop.settings->max_body))) {
        hop.stop = Stop::too_large;
        return false;
    }
    return true;
}

// The value of a header line when its field name is `name` (lower case, with the colon).
std::optional<std::string_view> field_value(std::string_view line, std::string_view name) {
    if (line.size() < name.size() ||
        !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
            return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        })) {
        return std::nullopt;
    }
    std::string_view value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
        value.remove_suffix(1);
    }
    return value;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    Hop& hop = *static_cast<Hop*>(user);
    const size_t length = size * count;
    // libcurl keeps every header and trailer line it hands over; a server that never ends them
    // would fill the memory.
    hop.header_bytes += length;
    if (hop.header_bytes > MAX_HEADER_BYTES) {
        hop.stop = Stop::header_bytes;
        return 0;
    }
    if (hop.headers_done) {
        return length;  // trailers
    }
    const std::string_view line(data, length);
    if (line == "\r\n" || line == "\n") {
        const bool go_on = end_of_headers(hop);
        hop.location.clear();
        hop.length = {};
        return go_on ? length : 0;
    }
    if (const auto value = field_value(line, "location:")) {
        hop.location = *value;
    } else if (const auto announced = field_value(line, "content-length:")) {
        hop.length.add(*announced);
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    Hop& hop = *static_cast<Hop*>(user);
    const size_t length = size * count;
    if (!hop.headers_done) {
        return 0;
    }
    const std::uint64_t held = hop.received;
    if (hop.settings->max_body && held + length > *hop.settings->max_body) {
        hop.stop = Stop::too_large;
        return 0;
    }
    if (hop.callbacks->body) {
        if (!hop.callbacks->body(std::string_view(data, length), hop.response.content_length)) {
            return 0;
        }
    } else {
        hop.response.body.append(data, length);
    }
    hop.received += length;
    if (hop.callbacks->progress) {
        hop.callbacks->progress(hop.received, hop.response.content_length);
    }
    return length;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

std::unexpected<TransferError> failure(Failure kind, std::string detail) {
    return std::unexpected(TransferError{kind, std::move(detail)});
}

// A one-entry header list; an entry of a name and a colon alone takes that header away.
HeaderList header_list(const char* entry) {
    return HeaderList(curl_slist_append(nullptr, entry));
}

// Whether a proxy URL is an http URL that libcurl can read.
bool readable_proxy_url(const std::string& text) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        return false;
    }
    const bool http = std::string_view(scheme) == "http";
    curl_free(scheme);
    return http;
}

// What every request of a chain shares: a transfer handle set up with the settings, and the
// header lists it points at.
struct Transfer {
    std::unique_ptr<CURL, EasyDeleter> easy;
    HeaderList target_headers;
    HeaderList proxy_headers;
};

// A transfer with every setting applied; a setup failure when libcurl cannot be made ready or
// refuses a setting.
std::expected<Transfer, TransferError> set_up(const Settings& settings) {
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK) {
        return failure(Failure::setup, curl_easy_strerror(initialised));
    }
    Transfer transfer;
    transfer.easy.reset(curl_easy_init());
    if (!transfer.easy) {
        return failure(Failure::setup, "cannot create an HTTP transfer");
    }
    CURL* e = transfer.easy.get();
    CURLcode refused = CURLE_OK;
    const auto set = [&refused, e](CURLoption option, auto value) {
        if (refused == CURLE_OK) {
            refused = curl_easy_setopt(e, option, value);
        }
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROTOCOLS_STR, settings.https_only ? "https" : "http,https");
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<std::int64_t>(1, settings.connect_timeout.count())));
    if (!settings.user_agent.empty()) {
        set(CURLOPT_USERAGENT, settings.user_agent.c_str());
    }
    if (settings.extra_ca_file) {
        // The system's certificate directory stays in use beside this file.
        set(CURLOPT_CAINFO, settings.extra_ca_file->string().c_str());
    }
    if (settings.proxy) {
        if (!readable_proxy_url(settings.proxy->url)) {
            return failure(Failure::setup, "the proxy is not an http URL");
        }
        set(CURLOPT_PROXY, settings.proxy->url.c_str());
        // An empty list: no host is exempt, whatever no_proxy says.
        set(CURLOPT_NOPROXY, "");
        if (!settings.proxy->username.empty()) {
            set(CURLOPT_PROXYUSERNAME, settings.proxy->username.c_str());
            set(CURLOPT_PROXYPASSWORD, settings.proxy->password.c_str());
            set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        }
        // The header callback sees only the target's answers.
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    }
    if (!settings.library_headers) {
        transfer.target_headers = header_list("Accept:");
        transfer.proxy_headers = header_list("Proxy-Connection:");
        if (!transfer.target_headers || !transfer.proxy_headers) {
            return failure(Failure::setup, "cannot make the header lists");
        }
        // The target's list goes only to the target, the proxy's only to the proxy (both to a
        // proxy that is asked for a plain http URL itself).
        set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
        set(CURLOPT_HTTPHEADER, transfer.target_headers.get());
        set(CURLOPT_PROXYHEADER, transfer.proxy_headers.get());
    }
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_WRITEFUNCTION, on_body);
    if (refused != CURLE_OK) {
        return failure(Failure::setup, curl_easy_strerror(refused));
    }
    return transfer;
}

}  // namespace

std::expected<void, TransferError> prepare(const Settings& settings) {
    auto transfer = set_up(settings);
    if (!transfer) {
        return std::unexpected(transfer.error());
    }
    return {};
}

std::expected<Response, TransferError> get(const std::string& url, const Settings& settings,
                                           const TransferCallbacks& callbacks) {
    auto transfer = set_up(settings);
    if (!transfer) {
        return std::unexpected(transfer.error());
    }
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) {
        return failure(Failure::setup, "cannot create an HTTP transfer");
    }
    CURL* e = transfer->easy.get();
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);

    const auto deadline = SteadyClock::now() + settings.total_timeout;
    std::vector<std::string> requested;
    std::string current = url;

    for (;;) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (remaining.count() <= 0) {
            return failure(Failure::request, "timed out");
        }
        Hop hop;
        hop.settings = &settings;
        hop.callbacks = &callbacks;
        hop.easy = e;
        hop.url = current;
        error_text[0] = '\0';
        curl_easy_setopt(e, CURLOPT_URL, current.c_str());
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
        requested.push_back(current);

        curl_multi_add_handle(multi.get(), e);
        CURLcode result = CURLE_OK;
        bool cancelled = false;
        for (;;) {
            int running = 0;
            curl_multi_perform(multi.get(), &running);
            int queued = 0;
            bool done = false;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    result = message->data.result;
                    done = true;
                }
            }
            if (done)
                break;
            if (callbacks.cancelled && callbacks.cancelled()) {
                cancelled = true;
                break;
            }
            curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(POLL_INTERVAL.count()),
                            nullptr);
        }
        curl_multi_remove_handle(multi.get(), e);

        if (cancelled) {
            return failure(Failure::cancelled, "cancelled");
        }
        switch (hop.stop) {
            case Stop::redirect: {
                if (auto followed = settings.redirects(hop.redirect_target, requested); !followed) {
                    return failure(Failure::request, followed.error().message);
                }
                current = std::move(hop.redirect_target);
                continue;
            }
            case Stop::not_success:
            case Stop::headers_only:
                return std::move(hop.response);
            case Stop::too_large:
                return failure(Failure::too_large, "body too large");
            case Stop::header_bytes:
                return failure(
                    hop.headers_done ? Failure::body : Failure::request,
                    "header section beyond " + std::to_string(MAX_HEADER_BYTES) + " bytes");
            case Stop::bad_length:
                return failure(Failure::request, "invalid or conflicting Content-Length");
            case Stop::none:
                break;
        }
        if (result != CURLE_OK) {
            std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
            return failure(hop.headers_done ? Failure::body : Failure::request, std::move(detail));
        }
        if (!hop.headers_done) {
            curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &hop.response.status);
        }
        return std::move(hop.response);
    }
}

}  // namespace tovrin::http
