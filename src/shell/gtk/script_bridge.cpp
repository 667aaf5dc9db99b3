/*
 * Connects a WebKit user content manager to the portable PageBridge. attach registers the
 * reply-capable "tovrin" message handler. It also injects the page-side script into the top frame
 * at document start, only for addresses under the page origin, and then builds the bridge, whose
 * constructor connects on_message. Each message goes to receive, which turns the JS value into
 * text and wraps WebKit's reply in a shared PendingReply that the bridge answers later. Scripts
 * back to the page run through run_page_script against the view last set by show_in.
 */
#include "shell/gtk/script_bridge.hpp"

#include <utility>

#include "shell/bridge/page_script.hpp"

namespace tovrin::shell::gtk {

namespace {

// Must match the "::tovrin" signal detail the constructor connects and the last segment of
// CHANNEL.
constexpr const char* HANDLER_NAME = "tovrin";
constexpr std::string_view CHANNEL = "window.webkit.messageHandlers.tovrin";

// A call's WebKit reply, answered on the main thread. The last reference may go on any thread;
// the WebKit objects are then let go on the main thread.
class PendingReply {
  public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* js_context)
        : reply_(webkit_script_message_reply_ref(reply)),
          js_context_(JSC_CONTEXT(g_object_ref(js_context))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // Whichever thread drops the last reference, the unrefs run through the default main context.
    // They run at once when already on its owning thread; otherwise they are queued there.
    ~PendingReply() {
        // An allocation failure in a destructor ends the program, as it would anywhere here.
        // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new)
        auto* held = new std::pair<WebKitScriptMessageReply*, JSCContext*>(reply_, js_context_);
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                auto* pair = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(data);
                webkit_script_message_reply_unref(pair->first);
                g_object_unref(pair->second);
                delete pair;
                return G_SOURCE_REMOVE;
            },
            held);
    }

    // A success carries the answer's JSON text, which the page-side script parses; a failure
    // rejects with the error text.
    void send(const Reply& reply) {
        if (reply.ok) {
            // The answer goes back as a JS string, not a parsed value.
            JSCValue* value = jsc_value_new_string(js_context_, reply.text.c_str());
            webkit_script_message_reply_return_value(reply_, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply_, reply.text.c_str());
        }
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* js_context_;
};

}  // namespace

const char* const* ScriptBridge::page_addresses() {
    // The statics keep the pattern's text and the list valid for the whole program, as WebKit may
    // keep the pointers. The trailing "*" matches every address under the page origin.
    static const std::string pattern = std::string(bridge::PAGE_ORIGIN) + "*";
    static const char* const list[] = {pattern.c_str(), nullptr};
    return list;
}

void run_page_script(WebKitWebView* view, const std::string& script) {
    if (view != nullptr) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }
}

Result<std::unique_ptr<ScriptBridge>> ScriptBridge::attach(
    WebKitUserContentManager* content, bridge::PageGate gate, runtime::MainQueue& main,
    bridge::PageBridge::ProgramCommands commands, std::string window_label, Observer* observer) {
    // A null world name means the default script world; WebKit returns false when it cannot
    // register the name.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, HANDLER_NAME, nullptr)) {
        return fail("cannot register the page's message handler");
    }
    const std::string script = bridge::page_side_script(gate.launch_key(), CHANNEL);
    WebKitUserScript* user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, page_addresses(), nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    return std::unique_ptr<ScriptBridge>(new ScriptBridge(
        content, std::move(gate), main, std::move(commands), std::move(window_label), observer));
}

// Members initialise in declaration order, so window_label_ copies window_label before bridge_
// moves it away. The lambda reads view_ at each call, so show_in affects later scripts.
ScriptBridge::ScriptBridge(WebKitUserContentManager* content, bridge::PageGate gate,
                           runtime::MainQueue& main, bridge::PageBridge::ProgramCommands commands,
                           std::string window_label, Observer* observer)
    : content_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content))),
      window_label_(window_label),
      bridge_(
          std::move(gate), main, std::move(commands),
          [this](const std::string& script) { run_page_script(view_, script); },
          std::move(window_label), observer) {
    // The detailed signal delivers only messages posted to this handler's name.
    handler_ = g_signal_connect(content_, "script-message-with-reply-received::tovrin",
                                G_CALLBACK(&ScriptBridge::on_message), this);
}

ScriptBridge::~ScriptBridge() {
    // Disconnecting before the unref keeps later messages from reaching a destroyed bridge.
    g_signal_handler_disconnect(content_, handler_);
    g_object_unref(content_);
}

gboolean ScriptBridge::on_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) {
    // No exception may cross WebKit's frames. The bridge answers every failure itself; what is
    // left (memory running out before the call was taken) leaves the call unanswered.
    try {
        static_cast<ScriptBridge*>(data)->receive(value, reply);
    } catch (...) {
    }
    // TRUE tells WebKit the message is taken and will be answered through `reply`.
    return TRUE;
}

void ScriptBridge::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
    std::optional<std::string> text;
    // A message that is not a string reaches the bridge as no text at all.
    if (jsc_value_is_string(value)) {
        char* posted = jsc_value_to_string(value);
        text.emplace(posted);
        g_free(posted);
    }
    // The sender address is the view's current URI, or empty when there is no view or no URI.
    const char* address = view_ == nullptr ? nullptr : webkit_web_view_get_uri(view_);
    // The shared PendingReply lets the reply callback be copied and outlive this call; the WebKit
    // objects are let go when the last copy goes.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    bridge_.receive(text ? std::optional<std::string_view>(*text) : std::nullopt,
                    bridge::Sender{address == nullptr ? "" : address, window_label_, window_label_},
                    [pending](const Reply& answer) { pending->send(answer); });
}

}  // namespace tovrin::shell::gtk
