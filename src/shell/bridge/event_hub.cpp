/*
 * Carries out the page's four event commands against a list of listeners kept in the order they
 * listened, and turns each emitted event into one delivery script per matching listener. run
 * checks the event name first, then the command's own arguments, and answers every call through
 * the reply channel, rejecting a bad argument by its name. Listen hands back a fresh id from a
 * counter that only grows. emit builds all its scripts before running any, then tells the
 * observer. An emit_to whose target leaves this window out is answered null without delivering
 * anything.
 */
#include "shell/bridge/event_hub.hpp"

#include <optional>

#include "shell/messages.hpp"

namespace tovrin::shell::bridge {

namespace {

// These are the exact command texts that handles and run compare against.
constexpr std::string_view LISTEN = "event/listen";
constexpr std::string_view UNLISTEN = "event/unlisten";
constexpr std::string_view EMIT = "event/emit";
constexpr std::string_view EMIT_TO = "event/emit_to";

// A text argument that is present and not empty.
std::optional<std::string> event_name(const json::Value& args) {
    // Arguments that are not an object, such as null when the message had none, count as having no
    // event.
    if (!args.is_object()) {
        return std::nullopt;
    }
    const auto at = args.find("event");
    // An empty name is refused like a missing one, so every stored listener and every emit names
    // an event of at least one character.
    if (at == args.end() || !at->is_string() || at->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return at->get<std::string>();
}

// Gives null both when args is not an object and when the member is absent, so callers cannot tell
// the two cases apart.
const json::Value* member(const json::Value& args, const char* name) {
    if (!args.is_object()) {
        return nullptr;
    }
    const auto at = args.find(name);
    return at == args.end() ? nullptr : &*at;
}

}  // namespace

std::string delivery_script(const json::Value& handler, const json::Value& message) {
    // JSON texts are script expressions, so the values need no other escaping.
    return "window.__TOVRIN_SHELL__&&window.__TOVRIN_SHELL__.deliver(" + json::to_text(handler) +
           "," + json::to_text(message) + ")";
}

// Plain text must equal the label exactly. For an object, kind "Any" is checked before its label,
// so {"kind":"Any","label":"other"} takes in "main". Otherwise the object's label text must be
// equal.
bool target_includes(const json::Value& target, std::string_view window) {
    if (target.is_string()) {
        return target.get_ref<const std::string&>() == window;
    }
    if (!target.is_object()) {
        return false;
    }
    if (const auto kind = target.find("kind"); kind != target.end() && *kind == "Any") {
        return true;
    }
    const auto label = target.find("label");
    return label != target.end() && label->is_string() &&
           label->get_ref<const std::string&>() == window;
}

bool EventHub::handles(std::string_view command) {
    return command == LISTEN || command == UNLISTEN || command == EMIT || command == EMIT_TO;
}

// The event name is checked before the command is told apart, so an unknown command without an
// event is rejected as invalid "event" rather than as not available.
void EventHub::run(std::string_view command, const json::Value& args, ReplyChannel& reply) {
    const auto invalid = [&](std::string_view argument) {
        reply.reject(messages::invalid_argument(command, argument, "missing or of the wrong type"));
    };
    const auto event = event_name(args);
    if (!event) {
        return invalid("event");
    }
    if (command == LISTEN) {
        const json::Value* handler = member(args, "handler");
        // The handler is accepted only as text or an unsigned number. It is stored as given and
        // later written into the delivery script as JSON.
        if (handler == nullptr || !(handler->is_string() || handler->is_number_unsigned())) {
            return invalid("handler");
        }
        // Pre-incrementing gives the first listener id 1. Ids are never reused within a hub, even
        // after page_replaced clears the list, because last_id_ is kept.
        listeners_.push_back(Listener{++last_id_, *event, *handler});
        reply.resolve(json::Record(last_id_));
    } else if (command == UNLISTEN) {
        const json::Value* given = member(args, "eventId");
        // Whatever json::as_unsigned does not accept is rejected as invalid eventId.
        const auto id = given == nullptr ? std::nullopt : json::as_unsigned(*given);
        if (!id) {
            return invalid("eventId");
        }
        // Both the id and the event name must match. An unknown id or a mismatched name removes
        // nothing and is still answered null.
        std::erase_if(listeners_, [&](const Listener& listener) {
            return listener.id == *id && listener.event == *event;
        });
        reply.resolve(nullptr);
    } else if (command == EMIT || command == EMIT_TO) {
        const json::Value* target = member(args, "target");
        // event/emit ignores any target. event/emit_to with a missing target, or one that leaves
        // this window out, is answered null like a delivery.
        if (command == EMIT_TO && (target == nullptr || !target_includes(*target, window_label_))) {
            reply.resolve(nullptr);
            return;
        }
        const json::Value* payload = member(args, "payload");
        // A missing payload is delivered as a default-constructed json::Value.
        emit(*event, payload == nullptr ? json::Value() : *payload);
        reply.resolve(nullptr);
    } else {
        reply.reject(messages::command_not_available(command));
    }
}

void EventHub::emit(std::string_view event, const json::Value& payload) {
    // The scripts are made first, so that a script runner that calls back into the hub cannot
    // disturb the walk over the listeners.
    std::vector<std::string> scripts;
    for (const Listener& listener : listeners_) {
        // Each matching listener gets its own message carrying its own id, so two listeners of one
        // event get two scripts.
        if (listener.event == event) {
            const json::Value message{
                {"event", listener.event}, {"id", listener.id}, {"payload", payload}};
            scripts.push_back(delivery_script(listener.handler, message));
        }
    }
    for (const std::string& script : scripts) {
        run_script_(script);
    }
    // The observer hears of the event even when no listener matched it.
    if (observer_ != nullptr) {
        observer_->event_emitted(event, payload);
    }
}

}  // namespace tovrin::shell::bridge
