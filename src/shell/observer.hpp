#pragma once

// What an onlooker may follow of the running application: its life from start to exit, and the
// page's calls, answers, events and loads. The program installs no observer, so every report is a
// test of a null pointer; whole-program test builds install one (the test hooks library) that
// writes a trace. Reports hand over the values as they are: turning them into text is the
// observer's work, never the caller's.
// Every report comes from the main thread, except installer_started, which comes from the thread
// that runs the update install.

#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "shell/invocation.hpp"

namespace tovrin::shell {

class Observer {
  public:
    virtual ~Observer() = default;

    // The application's life.
    virtual void handed_over() {}    // a later launch gave its arguments to the running instance
    virtual void setup_started() {}  // the set-up hook is about to run
    virtual void launch_argument(std::string_view) {}  // handed to the import-link handler
    virtual void launch_argument_skipped() {}          // not valid UTF-8 text
    virtual void second_launch(std::span<const std::string>) {}  // its whole argument list
    virtual void exiting() {}                                    // the exit event
    virtual void probes_stopped(bool) {}  // at exit; false when the wait for them gave up
    virtual void installer_started() {}   // an update's installer runs; the process ends next

    // The page.
    virtual void page_loaded(std::string_view) {}         // the address of the loaded page
    virtual void navigation_refused(std::string_view) {}  // the address refused
    virtual void call_received(std::string_view, const json::Value&) {}  // command, arguments
    virtual void call_answered(std::string_view, const Reply&) {}        // command, answer
    virtual void event_emitted(std::string_view, const json::Value&) {}  // event, payload
    virtual void window_closing(std::string_view, std::string_view) {}   // label, title
};

}  // namespace tovrin::shell
