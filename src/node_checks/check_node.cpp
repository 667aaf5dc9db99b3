#include "node_checks/check_node.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>
#include <variant>

#include "common/uuid.hpp"
#include "node_checks/cancel_flag.hpp"
#include "node_checks/check_port.hpp"
#include "node_checks/messages.hpp"
#include "node_checks/probe_profiles.hpp"
#include "node_checks/status_table.hpp"
#include "platform/network.hpp"
#include "platform/platform.hpp"
#include "transport/xray_outbound.hpp"

namespace tovrin::node_checks {

namespace {

using Latency = std::optional<std::uint64_t>;

// Why a check was given up before its end.
enum class Interruption {
    cancelled,  // the run was cancelled
    timed_out,  // the check's time limit passed
};

// The end of the check proper: the latency of the faster answered probe (none when neither was
// answered), the message of a failure, or an interruption.
using Outcome = std::variant<Latency, Error, Interruption>;

// Owns a registered probe process until it is finished, by the check or when the guard goes.
class ProbeGuard {
  public:
    explicit ProbeGuard(std::string id) : id_(std::move(id)) {}
    ProbeGuard(const ProbeGuard&) = delete;
    ProbeGuard& operator=(const ProbeGuard&) = delete;
    ~ProbeGuard() { finish(); }

    const std::string& id() const { return *id_; }
    void finish() {
        if (id_) {
            finish_probe(*id_);
            id_.reset();
        }
    }

  private:
    std::optional<std::string> id_;
};

// Looks at the cancel flag and at the check's deadline.
class Watch {
  public:
    Watch(const Clock& clock, std::chrono::steady_clock::time_point deadline)
        : clock_(clock), deadline_(deadline) {}

    std::optional<Interruption> interrupted() const {
        if (NODE_CHECKS_CANCELLED.load()) {
            return Interruption::cancelled;
        }
        if (clock_.now() >= deadline_) {
            return Interruption::timed_out;
        }
        return std::nullopt;
    }

  private:
    const Clock& clock_;
    std::chrono::steady_clock::time_point deadline_;
};

struct ProbeAnswer {
    bool stopped = false;  // broken off before it had an answer
    Latency latency;
};

// Whether the probe's own core, and nobody else, listens at the port. Another program that took
// the port after the check let it go would otherwise be handed the check's password and answer
// in the server's place.
bool own_core_listens(const std::string& probe_id, std::uint16_t port) {
    const std::optional<std::uint32_t> probe = probe_process_id(probe_id);
    if (!probe) {
        return false;
    }
    auto cores = platform::child_process_ids(*probe);
    if (!cores) {
        return false;
    }
    for (const std::uint32_t core : *cores) {
        const auto listeners = platform::loopback_listeners(port, core);
        if (listeners && *listeners == platform::LoopbackListeners::only_owner) {
            return true;
        }
    }
    return false;
}

ProbeAnswer run_probe(const http::Settings& client, const std::string& url,
                      const std::function<bool()>& stop, const Clock& clock) {
    const auto start = clock.now();
    http::TransferCallbacks callbacks;
    callbacks.cancelled = stop;
    auto response = http::get(url, client, callbacks);
    if (!response) {
        return {response.error().failure == http::Failure::cancelled, std::nullopt};
    }
    if (response->status != 204) {
        return {};
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
    return {false,
            std::max<std::uint64_t>(1, elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed))};
}

// Every endpoint at the same time; the smaller latency of those answered.
std::variant<Latency, Interruption> probe_endpoints(const http::Settings& client,
                                                    const NodeCheckContext& context,
                                                    const Watch& watch) {
    const std::function<bool()> stop = [&watch] { return watch.interrupted().has_value(); };
    std::vector<ProbeAnswer> answers(context.endpoints.size());
    std::vector<std::jthread> others;
    for (std::size_t i = 1; i < context.endpoints.size(); ++i) {
        try {
            others.emplace_back([&, i] {
                answers[i] = run_probe(client, context.endpoints[i], stop, *context.clock);
            });
        } catch (const std::exception&) {
            answers[i] = run_probe(client, context.endpoints[i], stop, *context.clock);
        }
    }
    if (!context.endpoints.empty()) {
        answers[0] = run_probe(client, context.endpoints[0], stop, *context.clock);
    }
    others.clear();  // joins them

    Latency fastest;
    for (const ProbeAnswer& answer : answers) {
        if (answer.stopped) {
            // Not all of the check had ended: it was given up.
            return watch.interrupted().value_or(Interruption::cancelled);
        }
        if (answer.latency && (!fastest || *answer.latency < *fastest)) {
            fastest = answer.latency;
        }
    }
    return fastest;
}

Outcome check_proper(const subscription::NodeCheckTarget& target, const NodeCheckContext& context,
                     const Watch& watch) {
    const Clock& clock = *context.clock;

    // Held until the probe process has ended (the guard below goes first).
    auto reserved = CheckPort::reserve(context.open_listener);
    if (!reserved) {
        return Error{std::string(messages::NO_LOCAL_PORT)};
    }
    const std::uint16_t port = reserved->port();

    const std::string password = uuid::new_v4();
    auto profile = probe_profile(target.outbound, port, password);
    if (!profile) {
        return profile.error();
    }
    const bool is_xray = profile->core == ProbeCore::xray;
    auto core_path = context.resolve_resource(is_xray ? "resources/windows/xray.exe"
                                                      : "resources/windows/sing-box.exe");
    if (!core_path) {
        return Error{std::string(messages::NO_PROBE_CORE)};
    }

    // The core binds the port itself.
    reserved->release_socket();
    auto id = spawn_probe(is_xray, *core_path, profile->config, context.launcher);
    if (!id) {
        return id.error();
    }
    ProbeGuard probe(std::move(*id));
    const auto start = clock.now();

    const auto not_started = [&probe] {
        probe.finish();
        return Error{std::string(messages::PROBE_CORE_NOT_STARTED)};
    };
    for (;;) {
        if (auto interruption = watch.interrupted()) {
            return *interruption;
        }
        auto state = probe_state(probe.id());
        if (!state || !*state || **state == platform::Process::State::ended) {
            return not_started();
        }
        auto connected = platform::try_loopback_connect(port, context.timings.connect_attempt);
        if (connected && *connected && own_core_listens(probe.id(), port)) {
            break;
        }
        if (clock.now() - start > context.timings.port_wait_limit) {
            return not_started();
        }
        if (auto interruption = watch.interrupted()) {
            return *interruption;
        }
        clock.sleep(context.timings.port_wait_pause);
    }

    const auto client = probe_client(port, password, context);
    if (!client) {
        probe.finish();
        return client.error();
    }
    auto probed = probe_endpoints(*client, context, watch);
    if (auto* interruption = std::get_if<Interruption>(&probed)) {
        return *interruption;
    }
    probe.finish();
    return std::get<Latency>(probed);
}

}  // namespace

Result<http::Settings> probe_client(std::uint16_t port, const std::string& password,
                                    const NodeCheckContext& context) {
    http::Settings settings;
    settings.proxy = http::Proxy{"http://127.0.0.1:" + std::to_string(port),
                                 std::string(transport::LOCAL_PROXY_USER), password};
    settings.connect_timeout = context.timings.request_connect_timeout;
    settings.total_timeout = context.timings.request_timeout;
    settings.extra_ca_file = context.extra_ca_file;
    settings.https_only = false;  // whatever the scheme, the request goes through the proxy
    settings.read_body = false;
    settings.library_headers = false;
    if (!context.prepare_client(settings)) {
        return fail(std::string(messages::PREPARE_FAILED));
    }
    return settings;
}

std::optional<std::uint64_t> probe_url(const http::Settings& client, const std::string& url,
                                       const std::function<bool()>& stop, const Clock& clock) {
    return run_probe(client, url, stop, clock).latency;
}

void check_node(const subscription::NodeCheckTarget& target, const NodeCheckContext& context) {
    if (NODE_CHECKS_CANCELLED.load()) {
        return;
    }
    const Clock& clock = *context.clock;
    set_node_check_state(target.id, CheckState::checking, std::nullopt, clock);
    const Watch watch(clock, clock.now() + context.timings.check_limit);

    // The probe process has ended by the time the check proper returns.
    const Outcome outcome = check_proper(target, context, watch);

    if (const auto* interruption = std::get_if<Interruption>(&outcome)) {
        set_node_check_state(target.id,
                             *interruption == Interruption::cancelled ? CheckState::cancelled
                                                                      : CheckState::no_response,
                             std::nullopt, clock);
    } else if (const auto* latency = std::get_if<Latency>(&outcome)) {
        set_node_check_state(target.id, *latency ? CheckState::reachable : CheckState::no_response,
                             *latency, clock);
    } else {
        set_node_check_state(target.id, CheckState::error, std::nullopt, clock);
    }
}

}  // namespace tovrin::node_checks
