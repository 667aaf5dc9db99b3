#pragma once

// The way from the page to the back end, without the web view: each message the page posts passes
// the gate, then goes to the event hub (the shell's event commands), to a refusal (the shell's
// other commands, which this shell does not carry out), or to the program's command table. Every
// call is answered at most once, on the main thread, in the order in which the calls finish.
// Nothing a message leads to escapes as an exception: whatever is thrown becomes the call's
// error answer. A host owns one bridge per web view and uses it on the main thread only.

#include <functional>
#include <optional>
#include <string_view>

#include "common/runtime.hpp"
#include "shell/bridge/event_hub.hpp"
#include "shell/bridge/page_gate.hpp"
#include "shell/invocation.hpp"
#include "shell/observer.hpp"

namespace tovrin::shell::bridge {

class PageBridge {
  public:
    // Takes a call of the program's own commands; false for a name it does not know, which the
    // bridge then rejects as not found.
    using ProgramCommands = std::function<bool(Invocation&)>;
    // Hands one answer to the page; runs on the main thread.
    using Answer = std::function<void(const Reply&)>;

    PageBridge(PageGate gate, runtime::MainQueue& main, ProgramCommands commands,
               EventHub::RunScript run_script, std::string window_label,
               Observer* observer = nullptr);

    // One message from the page: its text, or nothing when the page posted something other than
    // a string.
    void receive(std::optional<std::string_view> message, const Sender& sender, Answer answer);

    EventHub& events() { return events_; }

  private:
    ReplyChannel open_reply(std::string_view command, Answer answer);

    PageGate gate_;
    runtime::MainQueue& main_;
    ProgramCommands commands_;
    Observer* observer_;
    EventHub events_;
};

}  // namespace tovrin::shell::bridge
