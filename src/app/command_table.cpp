/*
 * Maps each command name the page may call to a body, and runs that body either inline on the
 * calling thread or as a task on the worker pool. dispatch_command finds the entry by name and
 * moves the invocation into a shared Call holding the handle, a reference to the Services object
 * and the invocation. Each body reads any managed state first, then the page's arguments. At the
 * first failed read it rejects and returns, so the call is answered exactly once. run turns any
 * exception that escapes a body into a rejection.
 */
#include "app/command_table.hpp"

#include <array>
#include <exception>
#include <memory>

#include "common/runtime.hpp"
#include "node_checks/cancel_flag.hpp"
#include "shell/messages.hpp"

namespace tovrin::app {

namespace {

// Held through a shared_ptr, so an asynchronous task keeps it alive after dispatch_command
// returns. services is a reference, so the Services object must outlive every queued task.
struct Call {
    shell::AppHandle app;
    Services& services;
    shell::Invocation invocation;

    shell::ReplyChannel& reply() { return invocation.reply; }

    template <class T>
    Result<T*> state() {
        // try_state gives null when the state type is not managed. That becomes a failure naming
        // the command being handled.
        T* object = app.try_state<T>();
        if (object == nullptr) {
            return fail(shell::messages::state_not_managed(invocation.name));
        }
        return object;
    }
};

using Body = void (*)(Call&);

struct Command {
    CommandInfo info;
    Body body;
};

constexpr CommandKind SYNC = CommandKind::synchronous;
constexpr CommandKind ASYNC = CommandKind::asynchronous;

// Rejects the call with a reading error; true when there was one.
template <class T>
bool failed(Call& call, const Result<T>& value) {
    // A successful read is left for the body to use. A failed one rejects the call with the
    // error's message, and the body must return without answering again.
    if (value) {
        return false;
    }
    call.reply().reject(value.error().message);
    return true;
}

// Values are read in the order the bodies take them: injected state first, then the page's
// arguments in their documented order.
const std::array<Command, 20> COMMANDS{{
    {{"get_subscription", SYNC},
     [](Call& c) { c.reply().answer(c.services.get_subscription(c.app)); }},
    {{"import_subscription", ASYNC},
     [](Call& c) {
         // Reads the argument subscriptionUrl. A missing key or a value that is not a string stops
         // the body here.
         auto url = shell::read_string(c.invocation, "subscriptionUrl");
         if (failed(c, url)) {
             return;
         }
         c.reply().answer(c.services.import_subscription(c.app, *url));
     }},
    {{"refresh_subscription", ASYNC},
     [](Call& c) { c.reply().answer(c.services.refresh_subscription(c.app)); }},
    {{"select_server", ASYNC},
     [](Call& c) {
         auto id = shell::read_string(c.invocation, "serverId");
         if (failed(c, id)) {
             return;
         }
         c.reply().answer(c.services.select_server(c.app, *id));
     }},
    {{"pending_import", SYNC},
     [](Call& c) {
         auto state = c.state<onboarding::Onboarding>();
         if (failed(c, state)) {
             return;
         }
         c.reply().answer(c.services.pending_import(**state));
     }},
    {{"accept_import", ASYNC},
     [](Call& c) {
         auto id = shell::read_string(c.invocation, "id");
         if (failed(c, id)) {
             return;
         }
         c.reply().answer(c.services.accept_import(c.app, *id));
     }},
    {{"dismiss_import", SYNC},
     [](Call& c) {
         // State is checked before the id, so a call that lacks both reports the unmanaged state.
         auto state = c.state<onboarding::Onboarding>();
         if (failed(c, state)) {
             return;
         }
         auto id = shell::read_string(c.invocation, "id");
         if (failed(c, id)) {
             return;
         }
         c.services.dismiss_pending_import(**state, *id);
         // dismiss_pending_import returns nothing, so the table itself resolves the call with
         // null.
         c.reply().resolve(nullptr);
     }},
    {{"open_subscription_page", SYNC},
     [](Call& c) {
         auto page = shell::read_string(c.invocation, "page");
         if (failed(c, page)) {
             return;
         }
         c.reply().answer(c.services.open_subscription_page(c.app, *page));
     }},
    {{"start_vpn", ASYNC},
     [](Call& c) {
         auto mode = shell::read_string(c.invocation, "mode");
         if (failed(c, mode)) {
             return;
         }
         // The mode must read first; a bad mode is reported even when selectedPaths is also bad.
         auto paths = shell::read_string_array(c.invocation, "selectedPaths");
         if (failed(c, paths)) {
             return;
         }
         c.reply().answer(c.services.start_vpn(c.app, *mode, *paths));
     }},
    {{"stop_vpn", ASYNC}, [](Call& c) { c.reply().answer(c.services.stop_vpn(c.app)); }},
    {{"vpn_status", ASYNC}, [](Call& c) { c.reply().answer(c.services.vpn_status(c.app)); }},
    {{"list_running_apps", SYNC},
     [](Call& c) { c.reply().answer(c.services.list_running_apps()); }},
    {{"check_nodes", ASYNC}, [](Call& c) { c.reply().answer(c.services.check_nodes(c.app)); }},
    {{"node_check_status", SYNC},
     [](Call& c) { c.reply().answer(c.services.node_check_status()); }},
    {{"cancel_node_checks", SYNC},
     [](Call& c) {
         // Raises the process-wide cancel flag without going through Services. The previous value
         // is discarded, so repeated calls also resolve with null.
         node_checks::NODE_CHECKS_CANCELLED.exchange(true);
         c.reply().resolve(nullptr);
     }},
    {{"update_status", SYNC},
     [](Call& c) {
         auto state = c.state<updates::Updates>();
         if (failed(c, state)) {
             return;
         }
         c.reply().answer(c.services.update_status(c.app, **state));
     }},
    {{"check_update", ASYNC},
     [](Call& c) {
         auto state = c.state<updates::Updates>();
         if (failed(c, state)) {
             return;
         }
         c.reply().answer(c.services.check_update(c.app, **state));
     }},
    {{"download_update", ASYNC},
     [](Call& c) {
         auto state = c.state<updates::Updates>();
         if (failed(c, state)) {
             return;
         }
         c.reply().answer(c.services.download_update(c.app, **state));
     }},
    {{"cancel_update", SYNC},
     [](Call& c) {
         auto state = c.state<updates::Updates>();
         if (failed(c, state)) {
             return;
         }
         c.reply().answer(c.services.cancel_update(**state));
     }},
    {{"install_update", ASYNC},
     [](Call& c) {
         auto state = c.state<updates::Updates>();
         if (failed(c, state)) {
             return;
         }
         auto result = c.services.install_update(c.app, **state);
         // A successful install ends the program before it gets here; should a body return
         // without error all the same, the call resolves with null.
         c.reply().answer(result ? Answer(nullptr) : result);
     }},
}};

// Copies each entry's info in table order. Both arrays have 20 entries, and adding a command means
// changing both sizes. COMMANDS is defined earlier in this file, so it is already initialised when
// this lambda runs.
const std::array<CommandInfo, 20> INFOS = [] {
    std::array<CommandInfo, 20> infos{};
    for (std::size_t i = 0; i < COMMANDS.size(); ++i) {
        infos[i] = COMMANDS[i].info;
    }
    return infos;
}();

// A linear scan with exact, case-sensitive comparison. If two entries shared a name, only the
// first could ever be reached.
const Command* find_command(std::string_view name) {
    for (const Command& command : COMMANDS) {
        if (command.info.name == name) {
            return &command;
        }
    }
    return nullptr;
}

// Runs a body; whatever escapes it becomes the call's error answer.
void run(Body body, Call& call) {
    // A body that has already answered and then throws would be rejected as well, so bodies must
    // not throw after answering.
    try {
        body(call);
    } catch (const std::exception& error) {
        call.reply().reject(error.what());
    } catch (...) {
        call.reply().reject(std::string(shell::messages::UNEXPECTED_FAILURE));
    }
}

}  // namespace

// The span views the static INFOS array and stays valid for the whole run.
std::span<const CommandInfo> command_list() {
    return INFOS;
}

bool dispatch_command(const shell::AppHandle& app, Services& services,
                      shell::Invocation& invocation) {
    // The name is checked before anything is moved, so on false the caller still holds an intact,
    // unanswered invocation.
    const Command* command = find_command(invocation.name);
    if (command == nullptr) {
        return false;
    }
    // From here on the invocation lives only in the Call.
    auto call = std::make_shared<Call>(Call{app, services, std::move(invocation)});
    if (command->info.kind == CommandKind::synchronous) {
        run(command->body, *call);
        return true;
    }
    // The task holds a copy of the shared pointer, which keeps the Call alive. The function
    // returns true before the body has answered.
    runtime::workers().spawn([call, body = command->body] { run(body, *call); });
    return true;
}

}  // namespace tovrin::app
