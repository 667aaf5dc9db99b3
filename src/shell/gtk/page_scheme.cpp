/*
 * Serves the embedded page's files through the page scheme and keeps web views on that page.
 * register_page_scheme installs serve as the scheme's handler, passes it the assets, and marks the
 * scheme secure and CORS-enabled. keep_on_page connects decide_policy and refuse_new_window to a
 * view. serve answers only page addresses, or the bare origin, with an asset and answers every
 * other address with not-found. decide_policy lets only same-window navigations to page addresses
 * go ahead and reports every other navigation to the observer.
 */
#include "shell/gtk/page_scheme.hpp"

#include <string>

#include "shell/bridge/page_gate.hpp"

namespace tovrin::shell::gtk {

namespace {

// WebKit calls this for each request on the scheme; `data` is the EmbeddedAssets pointer given at
// registration.
void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& assets = *static_cast<const EmbeddedAssets*>(data);
    const char* address = webkit_uri_scheme_request_get_uri(request);
    // A request without a URI is handled as empty text, so the checks below need no null case.
    const std::string_view uri = address == nullptr ? "" : address;
    std::optional<ServedAsset> served;
    // Any other address under the scheme gets not-found, even if its path names an asset.
    if (bridge::is_page_address(uri) || uri == "tovrin://localhost") {
        const char* path = webkit_uri_scheme_request_get_path(request);
        served = resolve_asset(assets, path == nullptr ? "" : path);
    }
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The size is read before the move below, because served->bytes has no dependable contents
    // after it.
    const auto size = static_cast<gint64>(served->bytes.size());
    // The text moves to the heap so GBytes can point at it without a copy. The free function
    // deletes it when the last GBytes reference goes, which can be after this function returns.
    auto* owned = new std::string(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    const std::string type(served->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The response and the stream hold their own references, so dropping ours leaves the data
    // alive for WebKit.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
    // Response and other decision types keep WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A new-window action is refused even when it targets a page address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        bridge::is_page_address(uri)) {
        return FALSE;
    }
    if (auto* observer = static_cast<Observer*>(data)) {
        observer->navigation_refused(uri == nullptr ? "" : uri);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Returning null from "create" means no web view is made, so no window opens.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const EmbeddedAssets& assets) {
    const std::string scheme(bridge::PAGE_SCHEME);
    // There is no destroy notify, so the caller keeps ownership of `assets`. The const_cast only
    // fits gpointer; serve only reads through it.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve,
                                           const_cast<EmbeddedAssets*>(&assets), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void keep_on_page(WebKitWebView* view, Observer* observer) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(&decide_policy), observer);
    g_signal_connect(view, "create", G_CALLBACK(&refuse_new_window), nullptr);
}

}  // namespace tovrin::shell::gtk
