/*
 * Reads the page's posted text into a PageMessage and decides whether the call may run. It parses
 * strict JSON, then checks the launch key and sender address, then, for shell commands only, the
 * access table. Refusals come back as the text the page receives rather than being thrown.
 */
#include "shell/bridge/page_gate.hpp"

#include "shell/messages.hpp"

namespace tovrin::shell::bridge {

bool is_page_address(std::string_view uri) {
    return uri.starts_with(PAGE_ORIGIN);
}

Result<PageMessage> parse_page_message(std::string_view text) {
    auto document = json::parse_strict(text);
    if (!document || !document->value.is_object()) {
        return fail(std::string(messages::INVALID_MESSAGE));
    }
    json::Value& value = document->value;
    const auto cmd = value.find("cmd");
    const auto key = value.find("key");
    // cmd and key must both be text. args is optional and may be any JSON value.
    if (cmd == value.end() || !cmd->is_string() || key == value.end() || !key->is_string()) {
        return fail(std::string(messages::INVALID_MESSAGE));
    }
    PageMessage message;
    message.cmd = cmd->get<std::string>();
    message.key = key->get<std::string>();
    if (const auto args = value.find("args"); args != value.end()) {
        message.args = std::move(*args);
    }
    return message;
}

std::expected<Caller, std::string> PageGate::admit(const PageMessage& message,
                                                   const Sender& sender) const {
    // Every call, the program's own commands included, must come from the embedded page and
    // carry this launch's key: nothing else that a web view might show reaches the back end.
    const Caller caller{message.key == launch_key_ && is_page_address(sender.page_address),
                        std::string(sender.window), std::string(sender.webview)};
    // A wrong key or address gives the same not-allowed text as an access refusal, so the page
    // cannot learn which check failed.
    if (!caller.local) {
        return std::unexpected(messages::command_not_allowed(message.cmd));
    }
    if (is_shell_command(message.cmd) &&
        check_access(*access_, message.cmd, caller) != Access::allowed) {
        return std::unexpected(messages::command_not_allowed(message.cmd));
    }
    return caller;
}

}  // namespace tovrin::shell::bridge
