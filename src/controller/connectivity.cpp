#include "controller/connectivity.hpp"

#include "platform/platform.hpp"

namespace tovrin::controller {

namespace {

bool is_web_url(std::string_view text) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (text.starts_with(scheme) && text.size() > scheme.size()) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::array<std::string, 2>> parse_check_urls(std::string_view text) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view first = text.substr(0, space);
    const std::string_view second = text.substr(space + 1);
    if (!is_web_url(first) || !is_web_url(second) ||
        second.find_first_of(" \t\r\n") != std::string_view::npos ||
        first.find_first_of("\t\r\n") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::array<std::string, 2>{std::string(first), std::string(second)};
}

ConnectivitySettings connectivity_settings() {
    ConnectivitySettings settings;
#ifdef TOVRIN_TEST_HOOKS
    settings.tunnel_route = TunnelRoute::standin_proxy;
    if (const auto urls = platform::environment_variable("TOVRIN_TEST_CHECK_URLS")) {
        if (auto parsed = parse_check_urls(*urls)) {
            settings.urls = std::move(*parsed);
            settings.plain_http = true;
        }
    }
    if (const auto ca_file = platform::environment_variable("TOVRIN_TEST_CA_FILE");
        ca_file && !ca_file->empty()) {
        settings.extra_ca_file = std::filesystem::path(*ca_file);
    }
#endif
    return settings;
}

}  // namespace tovrin::controller
