#pragma once

// The page's event listeners and the shell's event commands. The page listens through the
// page-side script, which keeps the handler and sends its id with "event/listen"; an event is
// delivered by running a script in the page that hands {event, id, payload} to that handler.
// The hub lives on the main thread, beside the one web view whose page it serves.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "shell/invocation.hpp"
#include "shell/observer.hpp"

namespace tovrin::shell::bridge {

// The script that hands `message` to the page-side handler `handler`. It does nothing in a page
// without the page-side script.
std::string delivery_script(const json::Value& handler, const json::Value& message);

// Whether `target` ("main", {"kind": "Any"}, {"label": "main"}, ...) takes in the window
// labelled `window`. A target of any other shape takes in nothing.
bool target_includes(const json::Value& target, std::string_view window);

class EventHub {
  public:
    // Runs a script in the page.
    using RunScript = std::function<void(const std::string& script)>;

    EventHub(std::string window_label, RunScript run_script, Observer* observer = nullptr)
        : window_label_(std::move(window_label)),
          run_script_(std::move(run_script)),
          observer_(observer) {}

    // Whether `command` is one of the event commands: event/listen, event/unlisten, event/emit
    // and event/emit_to.
    static bool handles(std::string_view command);

    // Carries out one event command and answers the call. An argument that is missing or of the
    // wrong type is rejected naming it; an emit to a target that does not take in this window
    // delivers nothing and answers null.
    void run(std::string_view command, const json::Value& args, ReplyChannel& reply);

    // Delivers the event to every listener of it, in the order they listened.
    void emit(std::string_view event, const json::Value& payload);

    // A new document replaced the page: the old page's listeners went with it.
    void page_replaced() { listeners_.clear(); }

    std::size_t listener_count() const { return listeners_.size(); }

  private:
    struct Listener {
        std::uint64_t id;
        std::string event;
        json::Value handler;
    };

    std::string window_label_;
    RunScript run_script_;
    Observer* observer_;
    std::vector<Listener> listeners_;
    std::uint64_t last_id_ = 0;
};

}  // namespace tovrin::shell::bridge
