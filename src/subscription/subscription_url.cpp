/*
 * Decides whether a subscription link may be requested. It checks length, URL syntax and plain
 * https form, then refuses literal IP hosts in a fixed set of local or private ranges. Host names
 * pass without any lookup.
 */
#include "subscription/subscription_url.hpp"

#include <cstdint>
#include <string>

#include "subscription/messages.hpp"

namespace tovrin::subscription {

namespace {

bool is_refused_ipv4(std::uint32_t address) {
    const auto in = [address](std::uint32_t network, int prefix) {
        // mask keeps the top prefix bits. With prefix 12 it is 0xFFF00000, so an address matches
        // when its first 12 bits equal network's.
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
        return (address & mask) == network;
    };
    return address == 0 || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
           in(0xAC100000, 12) || in(0xC0A80000, 16);
}

bool is_refused_ipv6(const std::array<std::uint16_t, 8>& address) {
    // Unspecified (all zero) and loopback (last piece 1) both need these seven zero pieces.
    bool leading_zeros = true;  // the first seven pieces
    for (std::size_t i = 0; i < 7; ++i) {
        leading_zeros = leading_zeros && address[i] == 0;
    }
    const bool unspecified = leading_zeros && address[7] == 0;
    const bool loopback = leading_zeros && address[7] == 1;
    const bool unique_local = (address[0] & 0xFE00) == 0xFC00;  // fc00::/7
    return unspecified || loopback || unique_local;
}

}  // namespace

Result<url::Url> validate_subscription_url(std::string_view link) {
    // Length is counted in bytes, and exactly MAX_SUBSCRIPTION_URL_BYTES still passes.
    if (link.empty() || link.size() > MAX_SUBSCRIPTION_URL_BYTES) {
        return fail(std::string(messages::ENTER_VALID_LINK));
    }
    auto url = url::parse(link);
    if (!url) {
        return fail(std::string(messages::INVALID_LINK));
    }
    if (url->scheme != "https" || !url->host || url->host->type == url::HostType::empty ||
        !url->username.empty() || !url->password.empty() || url->fragment) {
        return fail(std::string(messages::PLAIN_HTTPS_LINK_ONLY));
    }
    const url::Host& host = *url->host;
    if ((host.type == url::HostType::ipv4 && is_refused_ipv4(host.ipv4)) ||
        (host.type == url::HostType::ipv6 && is_refused_ipv6(host.ipv6))) {
        return fail(std::string(messages::LOCAL_ADDRESS));
    }
    return url;
}

}  // namespace tovrin::subscription
