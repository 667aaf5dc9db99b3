/*
 * Tests parse_vless_link on links built from two working profiles: Reality over TCP (REALITY) and
 * TLS with the XHTTP transport (XHTTP_TLS). Cases append to or change each profile's query. The
 * tests cover outbounds built from accepted links, the refusal message for each rule in the order
 * the rules run, single values read at a JSON pointer into the outbound, and the display name
 * taken from the fragment. The second argument is the server's position, which sets the id and the
 * fallback name.
 */
#include "subscription/vless_link.hpp"

#include <gtest/gtest.h>

#include <string>

#include "subscription/link_test_support.hpp"
#include "subscription/messages.hpp"
#include "transport/messages.hpp"

namespace tovrin::subscription {
namespace {

using test_support::outbound_at;
using test_support::outcome;
using test_support::TEST_UUID;

const std::string U = TEST_UUID;
// A Reality TCP profile that every check passes; cases add to or change its query.
const std::string REALITY = "vless://" + U + "@example.com:443?security=reality&sni=a.com&pbk=KEY";
// The TLS profile needs type=xhttp and an sni. Plain TLS over TCP is refused with VLESS_SECURITY.
const std::string XHTTP_TLS = "vless://" + U + "@example.com:443?security=tls&type=xhttp&sni=a.com";

// The message expected when a query key appears more than once, even with equal or empty values.
std::string repeated(const std::string& key) {
    return messages::format(messages::REPEATED_FIELD, key);
}

// Each case checks the whole outbound JSON, whose keys come out sorted. Position 4 gives id
// "server-5" and, without a fragment, the name "Сервер 5".
TEST(VlessLink, WholeServersOfTheThreeKinds) {
    struct Case {
        std::string link;
        std::string outbound;
        std::string protocol;
        std::string name;
    };
    // In the second case, the bracketed IPv6 host is lowercased, port "00443" becomes 443,
    // type=raw counts as TCP, and alpn and path are ignored with Reality. In the third, path is
    // percent-decoded to "/p?a" and extra is parsed as a JSON object. The fourth keeps a
    // comma-separated alpn list, duplicates included, and ignores pbk and sid under TLS. Without
    // sid, short_id is "". Without fp, the fingerprint is "chrome". Without host, mode or path,
    // XHTTP gets "", "auto" and "/".
    const Case cases[] = {
        {REALITY + "#My%20Server",
         R"({"server":"example.com","server_port":443,"tag":"selected-app-vpn",)"
         R"("tls":{"enabled":true,"reality":{"enabled":true,"public_key":"KEY","short_id":""},)"
         R"("server_name":"a.com","utls":{"enabled":true,"fingerprint":"chrome"}},)"
         R"("type":"vless","uuid":")" +
             U + R"("})",
         "VLESS Reality", "My Server"},
        {"vless://" + U +
             "@[FD00::1]:00443?type=raw&security=reality&sni=s&pbk=P&sid=ab&fp=firefox"
             "&flow=xtls-rprx-vision&alpn=x&alpn=y&path=ignored#%D0%98%D0%BC%D1%8F",
         R"({"flow":"xtls-rprx-vision","server":"[fd00::1]","server_port":443,)"
         R"("tag":"selected-app-vpn","tls":{"enabled":true,)"
         R"("reality":{"enabled":true,"public_key":"P","short_id":"ab"},)"
         R"("server_name":"s","utls":{"enabled":true,"fingerprint":"firefox"}},)"
         R"("type":"vless","uuid":")" +
             U + R"("})",
         "VLESS Reality", "Имя"},
        {"vless://" + U +
             "@x.example:8443?security=reality&type=xhttp&sni=s&pbk=P&mode=packet-up"
             "&path=%2Fp%3Fa&host=cdn.example&extra=%7B%22noSSEHeader%22%3Atrue%7D",
         R"({"server":"x.example","server_port":8443,"tag":"selected-app-vpn",)"
         R"("tls":{"enabled":true,"reality":{"enabled":true,"public_key":"P","short_id":""},)"
         R"("server_name":"s","utls":{"enabled":true,"fingerprint":"chrome"}},)"
         R"("transport":{"extra":{"noSSEHeader":true},"host":"cdn.example","mode":"packet-up",)"
         R"("path":"/p?a","type":"xhttp"},"type":"vless","uuid":")" +
             U + R"("})",
         "VLESS XHTTP", "Сервер 5"},
        {XHTTP_TLS + "&alpn=h2,http/1.1,h2&pbk=unused&sid=unused",
         R"({"server":"example.com","server_port":443,"tag":"selected-app-vpn",)"
         R"("tls":{"alpn":["h2","http/1.1","h2"],"enabled":true,"server_name":"a.com",)"
         R"("utls":{"enabled":true,"fingerprint":"chrome"}},)"
         R"("transport":{"extra":{},"host":"","mode":"auto","path":"/","type":"xhttp"},)"
         R"("type":"vless","uuid":")" +
             U + R"("})",
         "VLESS XHTTP", "Сервер 5"},
    };
    for (const Case& c : cases) {
        const auto server = parse_vless_link(c.link, 4);
        ASSERT_TRUE(server.has_value()) << c.link << ": " << server.error().message;
        EXPECT_EQ(json::to_text(server->outbound), c.outbound) << c.link;
        EXPECT_EQ(server->id, "server-5");
        EXPECT_EQ(server->protocol, c.protocol);
        EXPECT_EQ(server->name, c.name);
        // The port must be stored as an unsigned JSON number, not as the text of the link.
        EXPECT_TRUE(server->outbound["server_port"].is_number_unsigned());
    }
}

// The cases follow the parser's order. Each link passes every earlier check, so its message shows
// which check comes first.
TEST(VlessLink, RefusalsInTheirOrder) {
    struct Case {
        std::string link;
        std::string message;
    };
    // Mixed cases fix the order. "security=tls&type=tcp&sni=a&sni=b" fails on security before the
    // repeated sni. "type=grpc&encryption=aes" fails on encryption before the transport.
    // "type=grpc&sni=again" fails on the transport before the repeated sni.
    // "insecure=1&allowInsecure=0&allowInsecure=0" fails on verification before the repeated
    // allowInsecure. An empty port is treated like a missing one, and port 65536 is refused.
    // "Reality" and "Auto" are refused, so these values are case-sensitive. A path must start with
    // "/" and may not contain CR, LF or NUL.
    const Case cases[] = {
        // the URL itself
        {"vless://" + U + "@example.com?security=reality&sni=a&pbk=K",
         std::string(messages::VLESS_NO_PORT)},
        {"vless://" + U + "@example.com:?security=reality&sni=a&pbk=K",
         std::string(messages::VLESS_NO_PORT)},
        {"vless://" + U + "@example.com:65536?security=reality",
         std::string(messages::INVALID_VLESS)},
        {"vless://" + U + "@:443?security=reality", std::string(messages::INVALID_VLESS)},
        {"vless:///x", std::string(messages::INVALID_VLESS)},
        {"vless:x", std::string(messages::INVALID_VLESS)},
        {"vless://" + U + "@exa mple.com:443", std::string(messages::INVALID_VLESS)},
        {"hy2://" + U + "@example.com:443", std::string(messages::INVALID_VLESS)},
        {"vlesss://" + U + "@example.com:443", std::string(messages::INVALID_VLESS)},
        // the UUID; "urn:uuid:" unencoded puts "uuid:..." in the password
        {"vless://not-a-uuid@example.com:443?security=reality&sni=a&pbk=K",
         std::string(messages::VLESS_INVALID_UUID)},
        {"vless://@example.com:443", std::string(messages::VLESS_INVALID_UUID)},
        {"vless://urn:uuid:" + U + "@example.com:443?security=reality&sni=a&pbk=K",
         std::string(messages::VLESS_INVALID_UUID)},
        {"vless://%FF" + U.substr(1) + "@example.com:443",
         std::string(messages::VLESS_INVALID_UUID)},
        // security and type, read before anything else in the query
        {"vless://" + U + "@example.com:443?sni=a&pbk=K", std::string(messages::VLESS_SECURITY)},
        {"vless://" + U + "@example.com:443?security=tls&sni=a",
         std::string(messages::VLESS_SECURITY)},
        {"vless://" + U + "@example.com:443?security=tls&type=tcp&sni=a&sni=b",
         std::string(messages::VLESS_SECURITY)},
        {"vless://" + U + "@example.com:443?security=Reality&sni=a&pbk=K",
         std::string(messages::VLESS_SECURITY)},
        {REALITY + "&security=reality", repeated("security")},
        {REALITY + "&type=tcp&type=tcp", repeated("type")},
        {REALITY + "&encryption=", std::string(messages::VLESS_ENCRYPTION)},
        {REALITY + "&type=grpc&encryption=aes", std::string(messages::VLESS_ENCRYPTION)},
        {REALITY + "&insecure=", std::string(messages::TLS_VERIFICATION_REQUIRED)},
        {REALITY + "&insecure=1", std::string(messages::TLS_VERIFICATION_REQUIRED)},
        {REALITY + "&allowInsecure=true", std::string(messages::TLS_VERIFICATION_REQUIRED)},
        {REALITY + "&insecure=0&insecure=0", repeated("insecure")},
        {REALITY + "&allowInsecure=0&allowInsecure=false", repeated("allowInsecure")},
        {REALITY + "&insecure=1&allowInsecure=0&allowInsecure=0",
         std::string(messages::TLS_VERIFICATION_REQUIRED)},
        {REALITY + "&type=grpc", std::string(messages::VLESS_TRANSPORT)},
        {REALITY + "&type=grpc&sni=again", std::string(messages::VLESS_TRANSPORT)},
        {REALITY + "&type=", std::string(messages::VLESS_TRANSPORT)},
        // the server name and the public key
        {REALITY + "&sni=a.com", repeated("sni")},
        {"vless://" + U + "@example.com:443?security=reality&pbk=K",
         std::string(messages::REALITY_SNI_OR_KEY)},
        {"vless://" + U + "@example.com:443?security=reality&sni=&pbk=K",
         std::string(messages::REALITY_SNI_OR_KEY)},
        {"vless://" + U + "@example.com:443?security=reality&sni=a",
         std::string(messages::REALITY_SNI_OR_KEY)},
        {"vless://" + U + "@example.com:443?security=tls&type=xhttp",
         std::string(messages::REALITY_SNI_OR_KEY)},
        {XHTTP_TLS + "&pbk=a&pbk=b", repeated("pbk")},
        // flow
        {REALITY + "&flow=xtls-rprx-direct", std::string(messages::VLESS_FLOW)},
        {REALITY + "&type=xhttp&flow=xtls-rprx-vision", std::string(messages::VLESS_FLOW)},
        {REALITY + "&flow=&flow=", repeated("flow")},
        // values read later
        {REALITY + "&fp=a&fp=a", repeated("fp")},
        {REALITY + "&sid=a&sid=b", repeated("sid")},
        {XHTTP_TLS + "&alpn=h2,", std::string(messages::UNSUPPORTED_ALPN)},
        {XHTTP_TLS + "&alpn=h2,%20h3", std::string(messages::UNSUPPORTED_ALPN)},
        {XHTTP_TLS + "&alpn=H2", std::string(messages::UNSUPPORTED_ALPN)},
        {XHTTP_TLS + "&alpn=,", std::string(messages::UNSUPPORTED_ALPN)},
        {XHTTP_TLS + "&alpn=h2&alpn=h3", repeated("alpn")},
        {XHTTP_TLS + "&mode=", std::string(messages::XHTTP_MODE)},
        {XHTTP_TLS + "&mode=Auto", std::string(messages::XHTTP_MODE)},
        {XHTTP_TLS + "&mode=auto&mode=auto", repeated("mode")},
        {XHTTP_TLS + "&path=", std::string(messages::XHTTP_PARAMETERS)},
        {XHTTP_TLS + "&path=p", std::string(messages::XHTTP_PARAMETERS)},
        {XHTTP_TLS + "&path=/a%0Ab", std::string(messages::XHTTP_PARAMETERS)},
        {XHTTP_TLS + "&path=/a%0D", std::string(messages::XHTTP_PARAMETERS)},
        {XHTTP_TLS + "&path=/a%00", std::string(messages::XHTTP_PARAMETERS)},
        {XHTTP_TLS + "&host=a%0Ab", std::string(messages::XHTTP_PARAMETERS)},
        {XHTTP_TLS + "&path=/" + std::string(2048, 'p'), std::string(messages::XHTTP_PARAMETERS)},
        {XHTTP_TLS + "&host=" + std::string(254, 'h'), std::string(messages::XHTTP_PARAMETERS)},
        {XHTTP_TLS + "&path=/&path=/", repeated("path")},
        {XHTTP_TLS + "&host=&host=", repeated("host")},
        {XHTTP_TLS + "&extra=%7B%22x%22%3A1%7D",
         std::string(transport::messages::UNSUPPORTED_XHTTP_EXTRA)},
        {XHTTP_TLS + "&extra=%20", std::string(transport::messages::UNSUPPORTED_XHTTP_EXTRA)},
        {XHTTP_TLS + "&extra=%7B%22noSSEHeader%22%3Atrue%7D%00junk",
         std::string(transport::messages::UNSUPPORTED_XHTTP_EXTRA)},
        {XHTTP_TLS + "&extra=&extra=", repeated("extra")},
    };
    // Position 0 is passed because a refusal happens whatever the position.
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(parse_vless_link(c.link, 0)), c.message) << c.link;
    }
}

// Each case reads one value from the accepted outbound, or "" where the pointer is absent.
TEST(VlessLink, ValuesAsTheLinkGivesThem) {
    struct Case {
        std::string link;
        std::string pointer;
        std::string value;  // compact JSON, "" for absent
    };
    // The host keeps its case and percent escapes, "1.2.3" is not read as an IPv4 address, and
    // tabs and newlines in host and port are dropped. The uuid keeps braces, decodes
    // "urn%3Auuid%3A", and drops ":ignored". Query keys match exactly, so "SNI" and "sni2" are
    // ignored. In the query, "+" decodes to a space. Path may be up to "/" plus 2047 characters
    // and host up to 253 characters; one more of each is refused. An empty flow or alpn is left
    // out, while an empty fp is kept as "".
    const Case cases[] = {
        {"VLESS://" + U + "@Example.COM:443?security=reality&sni=a&pbk=K", "/server",
         R"("Example.COM")"},
        {"vless://" + U + "@1.2.3:443?security=reality&sni=a&pbk=K", "/server", R"("1.2.3")"},
        {"vless://" + U + "@ex%41mple.com:443?security=reality&sni=a&pbk=K", "/server",
         R"("ex%41mple.com")"},
        {"vless://" + U + "@\xD0\xBF\xD1\x80.\xD1\x80\xD1\x84:443?security=reality&sni=a&pbk=K",
         "/server", R"("%D0%BF%D1%80.%D1%80%D1%84")"},
        {"vless://" + U + "@exa\tmple.com:4\n43?security=reality&sni=a&pbk=K", "/server",
         R"("example.com")"},
        {"vless://" + U + "@h:00443?security=reality&sni=a&pbk=K", "/server_port", "443"},
        {"vless://" + U + "@h:65535?security=reality&sni=a&pbk=K", "/server_port", "65535"},
        {"vless://{" + U + "}@h:1?security=reality&sni=a&pbk=K", "/uuid", "\"{" + U + "}\""},
        {"vless://urn%3Auuid%3A" + U + "@h:1?security=reality&sni=a&pbk=K", "/uuid",
         "\"urn:uuid:" + U + "\""},
        {"vless://7F0C8C5E3B9A4D2E9C1F2A6B8D4E0F13:ignored@h:1?security=reality&sni=a&pbk=K",
         "/uuid", R"("7F0C8C5E3B9A4D2E9C1F2A6B8D4E0F13")"},
        {REALITY + "&fp=", "/tls/utls/fingerprint", R"("")"},
        {REALITY + "&sni2=x&SNI=y&pbk2=z", "/tls/server_name", R"("a.com")"},
        {"vless://" + U + "@h:1?security=reality&sni=a+b%2Bc&pbk=K", "/tls/server_name",
         R"("a b+c")"},
        {"vless://" + U + "@h:1?security=reality&sni=%FF&pbk=K", "/tls/server_name",
         "\"\xEF\xBF\xBD\""},
        {REALITY + "&insecure=false&allowInsecure=0", "/tls/enabled", "true"},
        {REALITY + "&alpn=h2&alpn=h3", "/tls/alpn", ""},  // not read with Reality
        {REALITY + "&flow=xtls-rprx-vision&type=raw", "/flow", R"("xtls-rprx-vision")"},
        {REALITY + "&flow=", "/flow", ""},
        {REALITY + "&mode=x&mode=y&path=&extra=bad", "/transport", ""},  // not read with TCP
        {XHTTP_TLS + "&path=/" + std::string(2047, 'p'), "/transport/path",
         "\"/" + std::string(2047, 'p') + "\""},
        {XHTTP_TLS + "&host=" + std::string(253, 'h'), "/transport/host",
         "\"" + std::string(253, 'h') + "\""},
        {XHTTP_TLS + "&alpn=", "/tls/alpn", ""},
        {XHTTP_TLS + "&mode=stream-one", "/transport/mode", R"("stream-one")"},
        {XHTTP_TLS + "&mode=stream-up", "/transport/mode", R"("stream-up")"},
    };
    // outbound_at turns the parse result into the compact JSON at the pointer.
    for (const Case& c : cases) {
        EXPECT_EQ(outbound_at(parse_vless_link(c.link, 0), c.pointer), c.value)
            << c.link << " at " << c.pointer;
    }
}

// The fragment is percent-decoded into the name. When it is empty, missing, or made only of blanks
// and controls, the name falls back to "Сервер <position + 1>".
TEST(VlessLink, DisplayNameFromTheFragment) {
    struct Case {
        std::string fragment;  // "" for a link without one
        std::size_t index;
        std::string name;
    };
    // Control characters inside a name are removed, so "A%00B%1FC" gives "ABC". Bytes that are not
    // valid UTF-8 become the same three bytes seen for "sni=%FF". Names are cut to 80 characters,
    // and "+" is not decoded as a space in a fragment.
    const Case cases[] = {
        {"", 0, "Сервер 1"},
        {"#", 1, "Сервер 2"},
        {"#%20%09%0A%7F%C2%85", 2, "Сервер 3"},  // blanks and control characters only
        {"#a+b", 0, "a+b"},                      // "+" stays in a fragment
        {"#%E2%82", 0, "\xEF\xBF\xBD"},          // bytes that are not UTF-8
        {"#" + std::string(100, 'n'), 0, std::string(80, 'n')},
        {"#A%00B%1FC", 0, "ABC"},
    };
    for (const Case& c : cases) {
        // REALITY is a working link, so only the fragment varies the result.
        const auto server = parse_vless_link(REALITY + c.fragment, c.index);
        ASSERT_TRUE(server.has_value()) << c.fragment;
        EXPECT_EQ(server->name, c.name) << c.fragment;
    }
}

}  // namespace
}  // namespace tovrin::subscription
