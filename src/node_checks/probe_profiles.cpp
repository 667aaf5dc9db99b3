#include "node_checks/probe_profiles.hpp"

#include <string>
#include <utility>

#include "node_checks/messages.hpp"
#include "transport/xray_outbound.hpp"

namespace tovrin::node_checks {

namespace {

using transport::LOCAL_PROXY_USER;
using transport::PROXY_OUTBOUND_TAG;

// The inbound accepts only the one account, LOCAL_PROXY_USER with the per-check password, and the
// outbound list holds exactly the converted server.
json::Value xray_profile(json::Value outbound, std::uint16_t port, std::string_view password) {
    json::Value account = json::Value::object();
    account["user"] = LOCAL_PROXY_USER;
    account["pass"] = password;
    json::Value inbound = json::Value::object();
    inbound["listen"] = "127.0.0.1";
    inbound["port"] = std::uint64_t{port};
    inbound["protocol"] = "http";
    inbound["settings"] = json::Value::object();
    inbound["settings"]["accounts"] = json::Value::array({std::move(account)});

    json::Value profile = json::Value::object();
    profile["inbounds"] = json::Value::array({std::move(inbound)});
    profile["log"] = {{"loglevel", "none"}};
    profile["outbounds"] = json::Value::array({std::move(outbound)});
    return profile;
}

json::Value sing_box_profile(const json::Value& outbound, std::uint16_t port,
                             std::string_view password) {
    json::Value user = json::Value::object();
    user["username"] = LOCAL_PROXY_USER;
    user["password"] = password;
    json::Value inbound = json::Value::object();
    inbound["listen"] = "127.0.0.1";
    inbound["listen_port"] = std::uint64_t{port};
    inbound["set_system_proxy"] = false;
    inbound["type"] = "http";
    inbound["users"] = json::Value::array({std::move(user)});

    // The tag "local" is the one route.default_domain_resolver names below, so the two must change
    // together.
    json::Value local_dns = {{"tag", "local"}, {"type", "local"}};
    json::Value profile = json::Value::object();
    profile["dns"] = json::Value::object();
    profile["dns"]["servers"] = json::Value::array({std::move(local_dns)});
    profile["inbounds"] = json::Value::array({std::move(inbound)});
    profile["log"] = {{"disabled", true}};
    json::Value outbounds = json::Value::array();
    // The stored outbound is copied in unchanged, unlike the xray path, which converts it first.
    outbounds.push_back(outbound);
    profile["outbounds"] = std::move(outbounds);
    profile["route"] = json::Value::object();
    profile["route"]["default_domain_resolver"] = "local";
    profile["route"]["final"] = PROXY_OUTBOUND_TAG;
    return profile;
}

}  // namespace

Result<ProbeProfile> probe_profile(const json::Value& outbound, std::uint16_t port,
                                   std::string_view password) {
    const json::Value* type = json::find(outbound, "/type");
    // A missing /type, or one that is not a string, leaves type_text null, and such an outbound is
    // refused below.
    const std::string* type_text =
        type != nullptr && type->is_string() ? &type->get_ref<const std::string&>() : nullptr;
    // The match is exact and case-sensitive: "VLESS" or "vless " falls through to the refusal.
    if (type_text != nullptr && *type_text == "vless") {
        auto xray = transport::to_xray_outbound(outbound);
        // A conversion failure is passed on with its own error, not PROFILE_NOT_CHECKABLE.
        if (!xray) {
            return std::unexpected(xray.error());
        }
        return ProbeProfile{ProbeCore::xray, xray_profile(std::move(*xray), port, password)};
    }
    if (type_text != nullptr && *type_text == "hysteria2") {
        return ProbeProfile{ProbeCore::sing_box, sing_box_profile(outbound, port, password)};
    }
    return fail(std::string(messages::PROFILE_NOT_CHECKABLE));
}

}  // namespace tovrin::node_checks
