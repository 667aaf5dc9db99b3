#pragma once

// The run of node checks: every stored server, three at a time, while no tunnel is up and no
// other operation holds the controller lock.

#include <functional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "controller/controller_lock.hpp"
#include "node_checks/status_table.hpp"
#include "subscription/subscription_view.hpp"

namespace tovrin::node_checks {

// How many servers are checked at the same time.
inline constexpr std::size_t CHUNK_SIZE = 3;

using CheckFunction = std::function<void(const subscription::NodeCheckTarget&)>;

// What a run needs of the application.
struct NodeCheckRunContext {
    // Waits for the controller lock.
    std::function<controller::ControllerGuard()> lock_controller = controller::lock_controller;
    // Succeeds only while the tunnel is down.
    std::function<Result<>()> ensure_disconnected;
    // The stored servers, in stored order.
    std::function<Result<std::vector<subscription::NodeCheckTarget>>()> targets;
    // The check of one server (check_node with the application's context).
    CheckFunction check;
};

// Checks one to three servers together and returns when every check has ended.
void check_node_chunk(std::span<const subscription::NodeCheckTarget> chunk,
                      const CheckFunction& check);

// The page's command check_nodes: takes the one run slot ("Проверка уже идёт" when a run holds
// it), clears the cancel flag, waits for the controller lock, makes sure the tunnel is down,
// queues every stored server and checks them chunk by chunk until the list is done or the run
// is cancelled. Answers the final table, with running false and no entry queued or checking.
Result<NodeCheckState> check_nodes(const NodeCheckRunContext& context);

}  // namespace tovrin::node_checks
