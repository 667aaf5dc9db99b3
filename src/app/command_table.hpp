#pragma once

// The command table: the page's 20 commands, matched by exact name. For each the table reads the
// page's arguments by exact key and JSON type, adds the values the page never sends (the
// application handle, a managed state), runs the body and answers the call once.
//
// Nine commands run at once on the main thread and answer before dispatch_command returns; the
// eleven that wait for locks, processes or the network run on the worker pool and answer from
// there, through the main queue, in the order in which they finish.
//
// Where the bodies are: every body is a method of Services (app/services.hpp, app/services.cpp);
// wiring a subsystem's command means replacing that method's "not available yet" answer with a
// call of the subsystem's function. This table does not change for that. cancel_node_checks is
// carried out here; dismiss_import is the table's own wrapper around
// Services::dismiss_pending_import.

#include <span>
#include <string_view>

#include "app/services.hpp"
#include "shell/app_handle.hpp"
#include "shell/invocation.hpp"

namespace tovrin::app {

enum class CommandKind { synchronous, asynchronous };

struct CommandInfo {
    std::string_view name;
    CommandKind kind;
};

// The 20 commands and how each runs.
std::span<const CommandInfo> command_list();

// Handles one call of the page. For a known name it takes the invocation (it is moved from) and
// returns true: the call has been answered, or will be by its task. For an unknown name it
// returns false and leaves the invocation as it was, unanswered, for the shell to reject.
bool dispatch_command(const shell::AppHandle& app, Services& services,
                      shell::Invocation& invocation);

}  // namespace tovrin::app
