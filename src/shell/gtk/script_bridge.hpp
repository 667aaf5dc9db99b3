#pragma once

// The page bridge inside a WebKitGTK web view: the page-side script injected into the embedded
// page, the message handler "tovrin" that hands every message to the portable bridge and answers
// through WebKit, and the scripts that deliver events to the page. Main thread only.

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "base/result.hpp"
#include "shell/bridge/page_bridge.hpp"

namespace tovrin::shell::gtk {

class ScriptBridge {
  public:
    // The null-terminated allow-list that confines a user script to the embedded page.
    static const char* const* page_addresses();

    // Registers the message handler on `content` (kept until the bridge goes) and injects the
    // page-side script with the launch key that `gate` expects. Calls of the program's own
    // commands go to `commands`; `observer` may be null.
    static Result<std::unique_ptr<ScriptBridge>> attach(
        WebKitUserContentManager* content, bridge::PageGate gate, runtime::MainQueue& main,
        bridge::PageBridge::ProgramCommands commands, std::string window_label, Observer* observer);
    ~ScriptBridge();
    ScriptBridge(const ScriptBridge&) = delete;
    ScriptBridge& operator=(const ScriptBridge&) = delete;

    // The web view whose page the bridge serves; null once it has gone.
    void show_in(WebKitWebView* view) { view_ = view; }

    bridge::EventHub& events() { return bridge_.events(); }

  private:
    ScriptBridge(WebKitUserContentManager* content, bridge::PageGate gate, runtime::MainQueue& main,
                 bridge::PageBridge::ProgramCommands commands, std::string window_label,
                 Observer* observer);

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data);
    void receive(JSCValue* value, WebKitScriptMessageReply* reply);

    WebKitUserContentManager* content_;
    gulong handler_ = 0;
    std::string window_label_;
    WebKitWebView* view_ = nullptr;
    bridge::PageBridge bridge_;
};

// Runs a script in the page shown in `view`, without waiting for it.
void run_page_script(WebKitWebView* view, const std::string& script);

}  // namespace tovrin::shell::gtk
