/*
 * Runs the node checks: check_nodes claims the single run slot, confirms under the controller lock
 * that the tunnel is down, seeds the status table with queued entries, and feeds the targets to
 * check_node_chunk CHUNK_SIZE at a time. Each chunk's checks run in parallel, and the call returns
 * once all of them have ended.
 */
#include "node_checks/node_check_run.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "node_checks/cancel_flag.hpp"
#include "node_checks/messages.hpp"

namespace tovrin::node_checks {

void check_node_chunk(std::span<const subscription::NodeCheckTarget> chunk,
                      const CheckFunction& check) {
    if (chunk.empty()) {
        return;
    }
    // What escapes a check on another thread is carried back to this one once all have ended.
    std::vector<std::exception_ptr> failures(chunk.size());
    {
        std::vector<std::jthread> others;
        // Index 0 is left for the calling thread. Each thread writes only its own failures slot,
        // so the slots need no lock.
        for (std::size_t i = 1; i < chunk.size(); ++i) {
            const auto checked = [&check, &target = chunk[i], &failure = failures[i]] {
                try {
                    check(target);
                } catch (...) {
                    failure = std::current_exception();
                }
            };
            try {
                others.emplace_back(checked);
            } catch (const std::system_error&) {
                checked();
            }
        }
        try {
            check(chunk.front());
        } catch (...) {
            failures.front() = std::current_exception();
        }
    }
    // The jthreads were joined as the block closed. Only the first failure in target order is
    // rethrown; the others are dropped.
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

Result<NodeCheckState> check_nodes(const NodeCheckRunContext& context) {
    bool idle = false;
    if (!NODE_CHECKS_RUNNING.compare_exchange_strong(idle, true)) {
        return fail(std::string(messages::RUN_BUSY));
    }
    NodeCheckRunGuard run;
    NODE_CHECKS_CANCELLED.exchange(false);

    controller::ControllerGuard lock = context.lock_controller();
    if (auto down = context.ensure_disconnected(); !down) {
        lock.release();
        return std::unexpected(down.error());
    }
    auto targets = context.targets();
    if (!targets) {
        lock.release();
        return std::unexpected(targets.error());
    }
    replace_node_checks(queued_node_checks(*targets));

    const std::span<const subscription::NodeCheckTarget> all(*targets);
    // With 7 targets the chunks are [0,3), [3,6) and [6,7). A cancel is seen only between chunks,
    // so a chunk already started is checked to its end.
    for (std::size_t first = 0; first < all.size(); first += CHUNK_SIZE) {
        if (NODE_CHECKS_CANCELLED.load()) {
            break;
        }
        check_node_chunk(all.subspan(first, std::min(CHUNK_SIZE, all.size() - first)),
                         context.check);
    }

    run.end();
    NodeCheckState state = node_check_status();
    targets = std::vector<subscription::NodeCheckTarget>();
    lock.release();
    return state;
}

}  // namespace tovrin::node_checks
