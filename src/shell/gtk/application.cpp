#include "shell/gtk/application.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "common/sodium.hpp"
#include "platform/platform.hpp"
#include "shell/messages.hpp"
#include "shell/test_trace.hpp"

namespace tovrin::shell::gtk {

namespace {

constexpr std::string_view SCHEME = "tovrin";
constexpr std::string_view PAGE_ORIGIN = "tovrin://localhost/";
// The web view stands in for the Windows web view, and the page takes its Windows branch from
// the user agent.
constexpr const char* USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.0 Safari/605.1.15";

bool is_page_uri(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(PAGE_ORIGIN);
}

// A key made anew for every launch: the bridge script sends it with every call, and calls
// without it are refused.
std::string launch_key() {
    unsigned char bytes[16];
    if (sodium::ensure_initialized()) {
        randombytes_buf(bytes, sizeof bytes);
    } else {
        for (auto& byte : bytes) {
            byte = static_cast<unsigned char>(g_random_int());
        }
    }
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

// The page's side of the bridge, injected into the top frame of the embedded page before any of
// its own scripts run. Calls resolve with the command's JSON result and reject with the error
// text itself (a string). Event handlers get {event, id, payload}; their ids carry a prefix
// drawn for each page load.
std::string bridge_script(const std::string& key) {
    return R"JS((() => {
  if (window.__TOVRIN_SHELL__) return;
  const key = ")JS" +
           key + R"JS(";
  const channel = window.webkit.messageHandlers.tovrin;
  const loadPrefix = Array.from(crypto.getRandomValues(new Uint32Array(2)),
                                (n) => n.toString(36)).join("");
  const handlers = new Map();
  let nextHandler = 0;
  const post = (cmd, args) =>
    channel.postMessage(JSON.stringify({ cmd, args: args === undefined ? {} : args, key })).then(
      (text) => JSON.parse(text),
      (error) => {
        throw error && typeof error.message === "string" ? error.message : String(error);
      });
  const shell = {
    invoke: (cmd, args) => post(cmd, args),
    listen: async (event, handler) => {
      const handlerId = loadPrefix + "-" + ++nextHandler;
      handlers.set(handlerId, handler);
      let eventId;
      try {
        eventId = await post("event/listen", { event, target: { kind: "Any" }, handler: handlerId });
      } catch (error) {
        handlers.delete(handlerId);
        throw error;
      }
      return () => {
        handlers.delete(handlerId);
        return post("event/unlisten", { event, eventId }).then(() => undefined);
      };
    },
    deliver: (handlerId, message) => {
      const handler = handlers.get(handlerId);
      if (handler) handler(message);
    },
  };
  Object.defineProperty(window, "__TOVRIN_SHELL__", { value: Object.freeze(shell) });
})();)JS";
}

// A call's reply, answered on the main thread. The last reference may go on any thread; the
// WebKit objects are then let go on the main thread.
class PendingReply {
  public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::string command)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))),
          command_(std::move(command)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    ~PendingReply() {
        auto* held = new std::pair<WebKitScriptMessageReply*, JSCContext*>(reply_, context_);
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

    void send(const Reply& reply) {
        test_trace("answer " + command_ + (reply.ok ? " ok " : " error ") + reply.text);
        if (reply.ok) {
            JSCValue* value = jsc_value_new_string(context_, reply.text.c_str());
            webkit_script_message_reply_return_value(reply_, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply_, reply.text.c_str());
        }
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::string command_;
};

struct Listener {
    std::uint64_t id;
    std::string event;
    json::Value handler;
};

}  // namespace

struct App::Impl final : Host {
    std::shared_ptr<AppShared> shared;
    std::vector<std::unique_ptr<Plugin>> plugins;
    bool plugins_released = false;
    SetupHook setup;
    CommandHandler commands;
    RunEventHandler on_event;

    std::string key = launch_key();
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string window_label;
    std::vector<Listener> listeners;
    std::uint64_t next_listener = 0;
    std::optional<Error> failure;

    // The plugins give up what they hold, in reverse order of registration; once.
    void release_plugins() {
        if (plugins_released) {
            return;
        }
        plugins_released = true;
        for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) {
            (*it)->shutdown();
        }
    }

    AppHandle handle() const { return AppHandle(shared); }

    // --- Host

    void raise_window(std::string_view label) override {
        if (window == nullptr || label != window_label) {
            return;
        }
        gtk_window_deiconify(GTK_WINDOW(window));
        gtk_widget_show(window);
        gtk_window_present(GTK_WINDOW(window));
        // The page hears that its window came forward, whether or not the window system tells
        // the web view (without a window manager, or when the window already had the focus).
        if (view != nullptr) {
            webkit_web_view_evaluate_javascript(view, "window.dispatchEvent(new Event('focus'))",
                                                -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    }

    void emit(std::string_view event, const json::Value& payload) override {
        if (view == nullptr) {
            return;
        }
        for (const Listener& listener : listeners) {
            if (listener.event != event) {
                continue;
            }
            const json::Value message{
                {"event", listener.event}, {"id", listener.id}, {"payload", payload}};
            const std::string script = "window.__TOVRIN_SHELL__&&window.__TOVRIN_SHELL__.deliver(" +
                                       json::to_text(listener.handler) + "," +
                                       json::to_text(message) + ")";
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        }
        test_trace("emit " + std::string(event));
    }

    // --- Start and end

    void ready() {
        for (const WindowConfig& config : shared->context.config.windows) {
            if (!config.create) {
                continue;
            }
            if (auto created = create_window(config); !created) {
                fail_setup(
                    with_cause("cannot create window " + config.label, created.error().message));
                return;
            }
        }
        if (setup) {
            if (auto done = setup(handle()); !done) {
                fail_setup(done.error().message);
            }
        }
    }

    void fail_setup(std::string message) {
        failure = Error{std::move(message)};
        gtk_main_quit();
    }

    void close_all() {
        if (window != nullptr) {
            gtk_widget_destroy(window);
        }
    }

    void window_destroyed() {
        test_trace("closing title " + std::string(gtk_window_get_title(GTK_WINDOW(window))));
        handle().window_closed(window_label);
        window = nullptr;
        view = nullptr;
        listeners.clear();
        on_event(handle(), RunEvent::exit_requested);
        gtk_main_quit();
    }

    // --- Window "main"

    Result<> create_window(const WindowConfig& config) {
        auto local = shared->paths.app_local_data_dir();
        if (!local) {
            return std::unexpected(local.error());
        }
        const std::string data_dir = (*local / "webview").string();
        if (g_mkdir_with_parents(data_dir.c_str(), 0700) != 0) {
            return fail("cannot create the web view's data folder " + data_dir);
        }
        const std::string cache_dir = data_dir + "/cache";
        WebKitWebsiteDataManager* data =
            webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                            "base-cache-directory", cache_dir.c_str(), nullptr);
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        webkit_web_context_register_uri_scheme(context, SCHEME.data(), &Impl::serve, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME.data());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME.data());

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(
                content, "tovrin", nullptr)) {
            g_object_unref(content);
            g_object_unref(context);
            return fail("cannot register the page's message handler");
        }
        g_signal_connect(content, "script-message-with-reply-received::tovrin",
                         G_CALLBACK(&Impl::on_message), this);
        const std::string script = bridge_script(key);
        const std::string allowed = std::string(PAGE_ORIGIN) + "*";
        const char* const allow_list[] = {allowed.c_str(), nullptr};
        WebKitUserScript* user_script = webkit_user_script_new(
            script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
        add_test_page_script(content, allow_list);

        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
        g_object_unref(content);
        g_object_unref(context);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_user_agent(settings, USER_AGENT);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
        g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        window_label = config.label;
        gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width),
                                    static_cast<int>(config.height));
        // The minimum size is the web view's own: the window cannot be made smaller than it.
        gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(config.min_width),
                                    static_cast<int>(config.min_height));
        const WindowIcon& icon = shared->context.icon;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                     WindowIcon::SIDE, WindowIcon::SIDE,
                                                     WindowIcon::SIDE * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        g_object_unref(pixbuf);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
        gtk_widget_show_all(window);
        handle().window_opened(window_label);

        const std::string entry = std::string(PAGE_ORIGIN) + config.url;
        webkit_web_view_load_uri(view, entry.c_str());
        return {};
    }

    // --- The embedded page

    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<ServedAsset> served;
        if (is_page_uri(uri) || std::string_view(uri) == "tovrin://localhost") {
            const char* path = webkit_uri_scheme_request_get_path(request);
            served = resolve_asset(self->shared->context.assets, path == nullptr ? "" : path);
        }
        if (!served) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const auto size = static_cast<gint64>(served->bytes.size());
        auto* owned = new std::string(std::move(served->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(
            owned->data(), owned->size(),
            [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        const std::string type(served->content_type);
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Only the embedded page may be shown: navigation elsewhere and new windows are refused.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) {
            return FALSE;
        }
        test_trace("refused navigation " + std::string(uri == nullptr ? "" : uri));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        return nullptr;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (event == WEBKIT_LOAD_COMMITTED) {
            // A new document: the old page's listeners are gone with it.
            self->listeners.clear();
        } else if (event == WEBKIT_LOAD_FINISHED) {
            const char* uri = webkit_web_view_get_uri(view);
            test_trace("loaded " + std::string(uri == nullptr ? "" : uri));
            self->after_load_for_tests();
        }
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        static_cast<Impl*>(data)->window_destroyed();
    }

    // --- Page calls

    bool page_is_local() const {
        return view != nullptr && is_page_uri(webkit_web_view_get_uri(view));
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
        static_cast<Impl*>(data)->handle_message(value, reply);
        return TRUE;
    }

    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
        std::optional<PageMessage> message;
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            if (auto parsed = parse_page_message(text)) {
                message = std::move(*parsed);
            }
            g_free(text);
        }
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value),
                                                      message ? message->cmd : "?");
        ReplyChannel channel(std::make_shared<QueuedReplySink>(
            shared->main, [pending](Reply answer) { pending->send(answer); }));
        if (!message) {
            channel.reject(std::string(messages::INVALID_MESSAGE));
            return;
        }
        test_trace("call " + message->cmd + " " + json::to_text(message->args));

        // Every call, the program's own commands included, must come from the embedded page
        // in this window, carrying this launch's key.
        const Caller caller{message->key == key && page_is_local(), window_label, window_label};
        if (!caller.local) {
            channel.reject(messages::command_not_allowed(message->cmd));
            return;
        }
        if (is_shell_command(message->cmd)) {
            if (check_access(shared->context.access, message->cmd, caller) != Access::allowed) {
                channel.reject(messages::command_not_allowed(message->cmd));
                return;
            }
            // Nothing the page sends may end the program: a failure becomes the call's answer.
            try {
                shell_command(message->cmd, message->args, channel);
            } catch (const std::exception& error) {
                if (!channel.answered()) {
                    channel.reject(messages::command_failed(message->cmd, error.what()));
                }
            }
            return;
        }
        Invocation invocation{message->cmd, std::move(message->args), std::move(channel), caller};
        if (!commands || !commands(handle(), invocation)) {
            invocation.reply.reject(messages::command_not_found(invocation.name));
        }
    }

    // The shell's own commands that this shell carries out: the event family. Every other
    // granted command is refused as not available here.
    void shell_command(const std::string& name, const json::Value& args, ReplyChannel& reply) {
        const auto text_arg = [&](const char* key) -> std::optional<std::string> {
            if (args.is_object() && args.contains(key) && args.at(key).is_string() &&
                !args.at(key).get<std::string>().empty()) {
                return args.at(key).get<std::string>();
            }
            return std::nullopt;
        };
        const auto invalid = [&](const char* key) {
            reply.reject(messages::invalid_argument(name, key, "missing or of the wrong type"));
        };
        if (name == "event/listen") {
            const auto event = text_arg("event");
            if (!event) {
                return invalid("event");
            }
            if (!args.contains("handler") ||
                !(args.at("handler").is_string() || args.at("handler").is_number_unsigned())) {
                return invalid("handler");
            }
            const std::uint64_t id = ++next_listener;
            listeners.push_back(Listener{id, *event, args.at("handler")});
            reply.resolve(json::Record(id));
        } else if (name == "event/unlisten") {
            const auto event = text_arg("event");
            if (!event) {
                return invalid("event");
            }
            const auto id =
                args.contains("eventId") ? json::as_unsigned(args.at("eventId")) : std::nullopt;
            if (!id) {
                return invalid("eventId");
            }
            std::erase_if(listeners, [&](const Listener& listener) {
                return listener.id == *id && listener.event == *event;
            });
            reply.resolve(nullptr);
        } else if (name == "event/emit" || name == "event/emit_to") {
            const auto event = text_arg("event");
            if (!event) {
                return invalid("event");
            }
            if (name == "event/emit_to" && !targets_this_window(args)) {
                reply.resolve(nullptr);
                return;
            }
            if (*event == TEST_SNAPSHOT_EVENT) {
                take_test_snapshot(args.contains("payload") && args.at("payload").is_string()
                                       ? args.at("payload").get<std::string>()
                                       : std::string());
            }
            emit(*event, args.contains("payload") ? args.at("payload") : json::Value());
            reply.resolve(nullptr);
        } else {
            reply.reject(messages::command_not_available(name));
        }
    }

    // A target is a label, {"kind":"Any"}, or an object naming a label.
    bool targets_this_window(const json::Value& args) const {
        if (!args.contains("target")) {
            return false;
        }
        const json::Value& target = args.at("target");
        if (target.is_string()) {
            return target.get<std::string>() == window_label;
        }
        if (target.is_object()) {
            const auto kind = target.find("kind");
            if (kind != target.end() && *kind == "Any") {
                return true;
            }
            const auto label = target.find("label");
            return label != target.end() && *label == window_label;
        }
        return false;
    }

    // --- Test hooks (test builds only; see test_trace.hpp)

    // TOVRIN_TEST_PAGE_SCRIPT names a script that whole-program tests run in the page once it
    // has loaded, to act as the user would.
    static void add_test_page_script(WebKitUserContentManager* content,
                                     const char* const* allow_list) {
        const std::string_view file = test_setting("TOVRIN_TEST_PAGE_SCRIPT");
        if (file.empty()) {
            return;
        }
        auto script = platform::read_file(std::filesystem::path(file));
        if (!script) {
            test_trace("page script unreadable " + script.error().message);
            return;
        }
        WebKitUserScript* user_script =
            webkit_user_script_new(script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
    }

    void after_load_for_tests() {
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(window), &width, &height);
        test_trace("window " + window_label + " " + std::to_string(width) + "x" +
                   std::to_string(height) + " title " + gtk_window_get_title(GTK_WINDOW(window)));
        if (const std::string_view resize = test_setting("TOVRIN_TEST_RESIZE"); !resize.empty()) {
            int w = 0;
            int h = 0;
            if (std::sscanf(std::string(resize).c_str(), "%dx%d", &w, &h) == 2) {
                gtk_window_resize(GTK_WINDOW(window), w, h);
                // The new size is reported once the window has taken it, however long a loaded
                // display takes; after 30 s the size it has then.
                resize_from = {width, height};
                resize_polls = 0;
                g_timeout_add(
                    50,
                    [](gpointer data) -> gboolean {
                        auto* self = static_cast<Impl*>(data);
                        if (self->window == nullptr) {
                            return G_SOURCE_REMOVE;
                        }
                        GtkAllocation allocation;
                        gtk_widget_get_allocation(self->window, &allocation);
                        if (std::pair{allocation.width, allocation.height} == self->resize_from &&
                            ++self->resize_polls < 600) {
                            return G_SOURCE_CONTINUE;
                        }
                        test_trace("resized " + std::to_string(allocation.width) + "x" +
                                   std::to_string(allocation.height));
                        return G_SOURCE_REMOVE;
                    },
                    this);
            }
        }
        // With a page script, the script says when the page is worth a picture.
        if (!test_setting("TOVRIN_TEST_SNAPSHOT").empty() &&
            test_setting("TOVRIN_TEST_PAGE_SCRIPT").empty()) {
            g_timeout_add(
                1500,
                [](gpointer data) -> gboolean {
                    static_cast<Impl*>(data)->take_test_snapshot();
                    return G_SOURCE_REMOVE;
                },
                this);
        }
    }

    // The window's size before a test resize, and the polls since.
    std::pair<int, int> resize_from;
    int resize_polls = 0;

    // A page script emits this event to have the test snapshot taken. A payload of lower-case
    // letters, digits and hyphens names a picture of its own beside it: "shot.png" with the
    // payload "offer" becomes "shot-offer.png".
    static constexpr std::string_view TEST_SNAPSHOT_EVENT = "test-snapshot";

    void take_test_snapshot(const std::string& name = {}) {
        if (view == nullptr || test_setting("TOVRIN_TEST_SNAPSHOT").empty()) {
            return;
        }
        std::filesystem::path path(test_setting("TOVRIN_TEST_SNAPSHOT"));
        const bool plain_name =
            !name.empty() && name.size() <= 40 && std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
            });
        if (plain_name) {
            path.replace_filename(path.stem().string() + "-" + name + path.extension().string());
        }
        webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, &Impl::snapshot_taken,
                                     new std::string(path.string()));
    }

    static void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::string> path(static_cast<std::string*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
            test_trace(std::string("snapshot failed ") + (error ? error->message : ""));
            g_clear_error(&error);
            return;
        }
        const bool written =
            cairo_surface_write_to_png(surface, path->c_str()) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(surface);
        test_trace((written ? "snapshot " : "snapshot failed ") + *path);
    }
};

// --- AppBuilder

AppBuilder::AppBuilder() = default;

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
    registrations_.push_back("plugin " + std::string(plugin->name()));
    plugins_.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
    registrations_.push_back("setup");
    setup_ = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
    registrations_.push_back("commands");
    commands_ = std::move(handler);
    return *this;
}

Result<AppBuilder::Built> AppBuilder::build(AppContext context) {
    // The main queue lives as long as the process: workers may post to it until the end.
    static runtime::MainQueue* main_queue = new runtime::MainQueue;
    main_queue->adopt_current_thread();
    AppPaths paths(context.config.identifier);
    auto shared = std::make_shared<AppShared>(std::move(context), std::move(paths),
                                              std::move(states_), *main_queue, nullptr);
    const AppHandle handle(shared);
    for (const auto& plugin : plugins_) {
        auto ready = plugin->init(handle);
        if (!ready) {
            return fail(with_cause("the " + std::string(plugin->name()) + " plugin failed",
                                   ready.error().message));
        }
        if (!*ready) {
            return Built{};
        }
    }
    // Never hand GTK the command line: it would take options such as --display out of it.
    if (!gtk_init_check(nullptr, nullptr)) {
        return fail("cannot open the display");
    }
    return Built{std::make_unique<App>(shared, std::move(plugins_), std::move(setup_),
                                       std::move(commands_))};
}

// --- App

App::App(std::shared_ptr<AppShared> shared, std::vector<std::unique_ptr<Plugin>> plugins,
         SetupHook setup, CommandHandler commands)
    : shared_(std::move(shared)), impl_(std::make_unique<Impl>()) {
    impl_->shared = shared_;
    impl_->plugins = std::move(plugins);
    impl_->setup = std::move(setup);
    impl_->commands = std::move(commands);
    shared_->release_plugins = [impl = impl_.get()] { impl->release_plugins(); };
}

App::~App() {
    shared_->release_plugins = nullptr;
}

Result<> App::run(RunEventHandler on_event) {
    Impl& impl = *impl_;
    impl.on_event = std::move(on_event);
    shared_->host = &impl;
    shared_->main.set_waker([queue = &shared_->main] {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                static_cast<runtime::MainQueue*>(data)->drain();
                return G_SOURCE_REMOVE;
            },
            queue, nullptr);
    });
    // Ending signals take the path of closing the window, so the exit clean-up runs.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            signal,
            [](gpointer data) -> gboolean {
                static_cast<Impl*>(data)->close_all();
                return G_SOURCE_CONTINUE;
            },
            &impl);
    }
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->ready();
            return G_SOURCE_REMOVE;
        },
        &impl, nullptr);

    gtk_main();

    shared_->host = nullptr;
    if (impl.failure) {
        return std::unexpected(*impl.failure);
    }
    impl.release_plugins();
    impl.on_event(handle(), RunEvent::exit);
    return {};
}

}  // namespace tovrin::shell::gtk
