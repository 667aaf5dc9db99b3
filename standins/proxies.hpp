#pragma once

#include <optional>
#include <string>

#include "net.hpp"
#include "outbound.hpp"

// The inbounds of the stand-in cores, each serving one accepted connection.
namespace tovrin::standins {

struct Account {
    std::string user;
    std::string password;
};

// An HTTP proxy: CONNECT for tunnels and absolute-form requests (http:// only) forwarded in
// origin form with "Connection: close". With an account, every request must carry it as Basic
// proxy authorization, or is answered 407. Targets outside loopback get 403, targets the
// outbound cannot reach 502, requests it cannot read 400.
void serve_http_proxy(net::Socket& client, const std::optional<Account>& account,
                      const Outbound& outbound);

// A SOCKS5 proxy (RFC 1928) that offers only the user name and password method (RFC 1929) and
// only the CONNECT command. A target outside loopback is refused with reply 2 (not allowed by
// the rule set), one the outbound cannot reach with reply 1.
void serve_socks5(net::Socket& client, const Account& account, const Outbound& outbound);

}  // namespace tovrin::standins
