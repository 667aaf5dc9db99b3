/*
 * Routes one posted message from its text to its answer: parse, open a reply, tell the observer,
 * pass the gate, then dispatch to the event hub, a not-available refusal or the program's command
 * table. Replies go through a QueuedReplySink on the main queue. Its callback reports the answer
 * to the observer before handing it to the page. Two nested catch blocks turn anything thrown into
 * an error answer naming the command, or "?" when none was read.
 */
#include "shell/bridge/page_bridge.hpp"

#include <exception>

#include "shell/messages.hpp"

namespace tovrin::shell::bridge {

namespace {

// The text of the exception being handled; call it only inside a handler.
std::string current_failure() {
    // Rethrowing the exception in flight lets one helper read what() from any std::exception and
    // give a fixed text for anything else. Outside a handler, the bare throw would call
    // std::terminate.
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return std::string(messages::UNEXPECTED_FAILURE);
    }
}

}  // namespace

PageBridge::PageBridge(PageGate gate, runtime::MainQueue& main, ProgramCommands commands,
                       EventHub::RunScript run_script, std::string window_label, Observer* observer)
    : gate_(std::move(gate)),
      main_(main),
      commands_(std::move(commands)),
      observer_(observer),
      events_(std::move(window_label), std::move(run_script), observer) {}

ReplyChannel PageBridge::open_reply(std::string_view command, Answer answer) {
    return ReplyChannel(std::make_shared<QueuedReplySink>(
        main_, [observer = observer_, command = std::string(command),
                answer = std::move(answer)](const Reply& reply) {
            if (observer != nullptr) {
                observer->call_answered(command, reply);
            }
            answer(reply);
        }));
}

void PageBridge::receive(std::optional<std::string_view> message, const Sender& sender,
                         Answer answer) {
    std::optional<PageMessage> parsed;
    ReplyChannel reply;
    try {
        if (message) {
            if (auto read = parse_page_message(*message)) {
                parsed = *std::move(read);
            }
        }
        // A reply is opened even for an unreadable message, named "?", so a malformed post is
        // still answered through the same queue.
        reply = open_reply(parsed ? std::string_view(parsed->cmd) : "?", std::move(answer));
        if (!parsed) {
            reply.reject(std::string(messages::INVALID_MESSAGE));
            return;
        }
        if (observer_ != nullptr) {
            observer_->call_received(parsed->cmd, parsed->args);
        }
        // The observer has already seen the call at this point, so refused calls are observed too.
        auto caller = gate_.admit(*parsed, sender);
        if (!caller) {
            reply.reject(std::move(caller.error()));
            return;
        }
        // Shell commands never reach the program's table. The event commands go to the hub, and
        // every other shell command is refused even though the access table granted it.
        if (is_shell_command(parsed->cmd)) {
            if (EventHub::handles(parsed->cmd)) {
                events_.run(parsed->cmd, parsed->args, reply);
            } else {
                reply.reject(messages::command_not_available(parsed->cmd));
            }
            return;
        }
        // The reply moves into the invocation here, so from now on the call is answered through
        // invocation.reply.
        Invocation invocation{parsed->cmd, std::move(parsed->args), std::move(reply), *caller};
        try {
            // An empty command table, or one that returns false, gives a not-found rejection.
            if (!commands_ || !commands_(invocation)) {
                invocation.reply.reject(messages::command_not_found(invocation.name));
            }
        } catch (...) {
            // The command table answers its bodies' failures itself; this is whatever escaped it
            // before it took the call.
            invocation.reply.reject(messages::command_failed(invocation.name, current_failure()));
        }
    } catch (...) {
        // Nothing the page sends may end the program: a failure becomes the call's answer.
        reply.reject(messages::command_failed(parsed ? parsed->cmd : "?", current_failure()));
    }
}

}  // namespace tovrin::shell::bridge
