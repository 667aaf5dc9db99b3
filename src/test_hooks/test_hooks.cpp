/*
 * Reads the TOVRIN_TEST_* environment variables once, when the single TestHooks object is built,
 * and gives that object to the application as both its life-cycle observer and its window
 * observer, so each report becomes a line appended to the trace file. The window callbacks
 * remember the current window and web view, and the resize and the snapshot act on them.
 * content_prepared has to run before the page loads for the page script to be injected. Size
 * changes and pictures complete later through GLib callbacks, which carry the object, or a heap
 * Snapshot, back in. from_environment also builds the connectivity settings, the updater
 * adjustment, the service site and the URL opener from further variables.
 */
#include "test_hooks/test_hooks.hpp"

#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "platform/platform.hpp"
#include "shell/app_config.hpp"
#include "test_hooks/elevation_answers.hpp"
#include "test_hooks/page_script_prelude.hpp"
#include "test_hooks/url_opener.hpp"

namespace tovrin::test_hooks {

namespace {

// An unset variable reads as empty text, and every caller here treats empty text as switched off.
std::string setting(const char* name) {
    return platform::environment_variable(name).value_or("");
}

bool is_web_url(std::string_view text) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (text.starts_with(scheme) && text.size() > scheme.size()) {
            return true;
        }
    }
    return false;
}

// A page script emits this event to have the picture taken. A payload of lower-case letters,
// digits and hyphens names a picture of its own beside the set one: "shot.png" with the payload
// "offer" becomes "shot-offer.png".
constexpr std::string_view SNAPSHOT_EVENT = "test-snapshot";

// Falls back to the set path for a payload that is not a string. It also falls back for a name
// that is empty, longer than 40 characters, or holds any other character such as an upper-case
// letter, a dot or a slash. Because of this, the name stays inside the set file's directory.
std::string snapshot_path(const std::string& base, const json::Value& payload) {
    if (!payload.is_string()) {
        return base;
    }
    const std::string name = payload.get<std::string>();
    const bool plain_name =
        !name.empty() && name.size() <= 40 && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        });
    if (!plain_name) {
        return base;
    }
    std::filesystem::path path(base);
    // Example: base "/tmp/shot.png" with payload "offer" gives stem "shot" + "-offer" + ".png", so
    // "/tmp/shot-offer.png"; a base with no extension would give "shot-offer".
    path.replace_filename(path.stem().string() + "-" + name + path.extension().string());
    return path.string();
}

// Follows the program into the trace file and acts on its window as the settings ask.
class TestHooks final : public shell::Observer, public shell::gtk::WindowObserver {
  public:
    // Each setting is read only here, so later changes to the environment are not seen by this
    // object.
    TestHooks()
        : trace_file_(setting("TOVRIN_TEST_TRACE")),
          page_script_(setting("TOVRIN_TEST_PAGE_SCRIPT")),
          resize_(setting("TOVRIN_TEST_RESIZE")),
          snapshot_(setting("TOVRIN_TEST_SNAPSHOT")) {}

    // --- The application's life

    void handed_over() override { trace("handed over to the running instance"); }
    void setup_started() override { trace("setup"); }
    void launch_argument(std::string_view argument) override {
        trace("import-link " + std::string(argument));
    }
    void launch_argument_skipped() override { trace("skipped argument"); }
    void second_launch(std::span<const std::string> arguments) override {
        trace("second-instance " + std::to_string(arguments.size()));
    }
    void exiting() override { trace("exit"); }
    // A false in_time adds a line before the usual "probes stopped", so a test can tell helpers
    // that outlived the wait.
    void probes_stopped(bool in_time) override {
        if (!in_time) {
            trace("probe helpers still running at exit");
        }
        trace("probes stopped");
    }
    void installer_started() override { trace("installer started"); }

    // --- The page

    void page_loaded(std::string_view uri) override { trace("loaded " + std::string(uri)); }
    void navigation_refused(std::string_view uri) override {
        trace("refused navigation " + std::string(uri));
    }
    void call_received(std::string_view command, const json::Value& args) override {
        trace("call " + std::string(command) + " " + json::to_text(args));
    }
    void call_answered(std::string_view command, const shell::Reply& reply) override {
        trace("answer " + std::string(command) + (reply.ok ? " ok " : " error ") + reply.text);
    }
    // The picture is only requested here and written later from snapshot_taken, while the emit
    // line is traced now. Without TOVRIN_TEST_SNAPSHOT the event is only traced.
    void event_emitted(std::string_view event, const json::Value& payload) override {
        if (event == SNAPSHOT_EVENT && !snapshot_.empty()) {
            take_snapshot(snapshot_path(snapshot_, payload));
        }
        trace("emit " + std::string(event));
    }
    void window_closing(std::string_view, std::string_view title) override {
        trace("closing title " + std::string(title));
    }

    // --- The window

    void content_prepared(WebKitUserContentManager* content,
                          const char* const* page_addresses) override {
        // Without a page script nothing is injected, and page_shown takes the timed snapshot
        // instead.
        if (page_script_.empty()) {
            return;
        }
        // An unreadable file is traced, and the page then loads with no script at all.
        auto script = platform::read_file(std::filesystem::path(page_script_));
        if (!script) {
            trace("page script unreadable " + script.error().message);
            return;
        }
        // The prelude and the script share one function's scope: the script sees the prelude's
        // helpers, the page's globals see neither.
        const std::string source =
            "(function () {\n" + std::string(PAGE_SCRIPT_PRELUDE) + "\n" + *script + "\n})();\n";
        // The script runs only in the top frame, once the document has been parsed, and only on
        // pages that match page_addresses; no block list is given.
        WebKitUserScript* user_script = webkit_user_script_new(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, page_addresses, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        // The content manager keeps its own reference after add_script, so this one is released
        // here.
        webkit_user_script_unref(user_script);
    }

    // Remembers this window and view as the ones that resize and take_snapshot act on; a later
    // page_shown replaces them.
    void page_shown(std::string_view label, GtkWindow* window, WebKitWebView* view) override {
        window_ = window;
        view_ = view;
        int width = 0;
        int height = 0;
        // The traced line reads, for example, "window main 800x600 title Example", with an empty
        // title when the window has none.
        gtk_window_get_size(window, &width, &height);
        const char* title = gtk_window_get_title(window);
        trace("window " + std::string(label) + " " + std::to_string(width) + "x" +
              std::to_string(height) + " title " + (title == nullptr ? "" : title));
        resize();
        // With a page script, the script says when the page is worth a picture.
        if (!snapshot_.empty() && page_script_.empty()) {
            // The timer is passed the raw object pointer, and it stays valid because
            // from_environment never destroys the hooks object; if the window is already gone by
            // then, take_snapshot does nothing.
            g_timeout_add(
                1500,
                [](gpointer data) -> gboolean {
                    auto* self = static_cast<TestHooks*>(data);
                    self->take_snapshot(self->snapshot_);
                    return G_SOURCE_REMOVE;
                },
                this);
        }
    }

    // After this, a pending timed snapshot or a later test-snapshot event finds no view and takes
    // no picture.
    void window_gone() override {
        window_ = nullptr;
        view_ = nullptr;
    }

  private:
    // The file is opened in append mode and closed again for each line, so each line reaches the
    // file at once. The "e" flag makes the descriptor close-on-exec on glibc, so it does not pass
    // to child processes. The mutex keeps lines from different threads from interleaving, and a
    // failed open drops the line without a trace.
    void trace(const std::string& line) {
        if (trace_file_.empty()) {
            return;
        }
        std::lock_guard lock(trace_mutex_);
        if (std::FILE* file = std::fopen(trace_file_.c_str(), "ae")) {
            const std::string text = line + "\n";
            std::fwrite(text.data(), 1, text.size(), file);
            std::fclose(file);
        }
    }

    // Asks for the set size. From then on, each size the window takes is traced as it takes it
    // (the request is answered asynchronously, after however long a loaded display needs), so a
    // test waits for the size it expects and sees every size on the way.
    void resize() {
        int width = 0;
        int height = 0;
        // A value that does not read as two integers around an "x", such as "800", is ignored;
        // "1024x768" asks for 1024 by 768.
        if (resize_.empty() || std::sscanf(resize_.c_str(), "%dx%d", &width, &height) != 2) {
            return;
        }
        // Resetting to -1,-1 makes the first allocation after the request traced, even if it
        // equals the size traced before.
        traced_size_ = {-1, -1};
        // The handler stays connected, so every later allocation of the window is reported too,
        // not only the one answering this request.
        g_signal_connect(window_, "size-allocate", G_CALLBACK(&TestHooks::size_allocated), this);
        gtk_window_resize(window_, width, height);
    }

    // Allocation fires on many layout passes that do not change the size. Only a size different
    // from the last traced one makes a line, so 1024x768 twice in a row gives a single "resized
    // 1024x768".
    static void size_allocated(GtkWidget*, GdkRectangle* allocation, gpointer data) {
        auto* self = static_cast<TestHooks*>(data);
        const std::pair<int, int> size{allocation->width, allocation->height};
        if (size == self->traced_size_) {
            return;
        }
        self->traced_size_ = size;
        self->trace("resized " + std::to_string(size.first) + "x" + std::to_string(size.second));
    }

    // A picture taken, for the file it goes to.
    struct Snapshot {
        // The target path travels with the object into the asynchronous callback, because an event
        // can name its own file; take_snapshot allocates it and snapshot_taken frees it.
        TestHooks* hooks;
        std::string path;
    };

    void take_snapshot(const std::string& path) {
        // Nothing is captured before a page is shown, after the window is gone, or for an empty
        // path; only the visible region is taken.
        if (view_ == nullptr || path.empty()) {
            return;
        }
        webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                     &TestHooks::snapshot_taken, new Snapshot{this, path});
    }

    static void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
        // Taking ownership first frees the Snapshot on every return path, failure included.
        const std::unique_ptr<Snapshot> snapshot(static_cast<Snapshot*>(data));
        TestHooks* self = snapshot->hooks;
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // A failure is traced with WebKit's message, or with none when no error was set, and the
        // error is then released.
        if (surface == nullptr) {
            self->trace(std::string("snapshot failed ") + (error ? error->message : ""));
            g_clear_error(&error);
            return;
        }
        // The surface is destroyed whether or not the PNG was written, and the trace line names
        // the path either way.
        const bool written =
            cairo_surface_write_to_png(surface, snapshot->path.c_str()) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(surface);
        self->trace((written ? "snapshot " : "snapshot failed ") + snapshot->path);
    }

    const std::string trace_file_;
    const std::string page_script_;
    const std::string resize_;
    const std::string snapshot_;
    std::mutex trace_mutex_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::pair<int, int> traced_size_{-1, -1};  // the window's size last traced after a resize
};

}  // namespace

// Each call returns a fresh Instrumentation, but the hooks and the elevation answers are created
// once, on the first call, and shared by every result.
app::Instrumentation from_environment() {
    // Never destroyed: the program ends through _exit while its threads may still report.
    static auto* hooks = new TestHooks;
    static auto* answers = new ElevationAnswers(controller::ProcessRunner::system());
    app::Instrumentation instrumentation;
    instrumentation.observer = hooks;
    instrumentation.window_observer = hooks;
    instrumentation.processes = answers;
    // The same certificate file also reaches the connectivity settings, through
    // connectivity_from_environment.
    if (const std::string ca_file = setting("TOVRIN_TEST_CA_FILE"); !ca_file.empty()) {
        instrumentation.extra_ca_file = std::filesystem::path(ca_file);
    }
    instrumentation.connectivity = connectivity_from_environment();
    instrumentation.adjust_plugins = adjust_plugins_from_environment;
    if (std::string site = setting("TOVRIN_TEST_SERVICE_SITE"); is_web_url(site)) {
        while (site.ends_with('/')) {
            site.pop_back();
        }
        instrumentation.service_site = std::move(site);
    }
    if (const std::string socket = setting("TOVRIN_TEST_URL_OPENER"); !socket.empty()) {
        // A new opener is built on each call; the socket is contacted only when a URL is opened.
        instrumentation.url_opener = std::make_shared<SocketUrlOpener>(socket);
    }
    return instrumentation;
}

std::optional<std::array<std::string, 2>> parse_check_urls(std::string_view text) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view first = text.substr(0, space);
    const std::string_view second = text.substr(space + 1);
    if (!is_web_url(first) || !is_web_url(second) ||
        second.find_first_of(" \t\r\n") != std::string_view::npos ||
        first.find_first_of("\t\r\n") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::array<std::string, 2>{std::string(first), std::string(second)};
}

controller::ConnectivitySettings connectivity_from_environment() {
    controller::ConnectivitySettings settings;
    // The tunnel route is fixed for every test build, whatever the environment holds.
    settings.tunnel_route = controller::TunnelRoute::standin_proxy;
    if (auto urls = parse_check_urls(setting("TOVRIN_TEST_CHECK_URLS"))) {
        settings.urls = std::move(*urls);
        // Plain http is turned on only together with the test's own endpoints; without a valid
        // TOVRIN_TEST_CHECK_URLS both are left as they were.
        settings.plain_http = true;
    }
    if (const std::string ca_file = setting("TOVRIN_TEST_CA_FILE"); !ca_file.empty()) {
        settings.extra_ca_file = std::filesystem::path(ca_file);
    }
    return settings;
}

void adjust_plugins_from_environment(updates::PluginSettings& plugins) {
    // The compiled-in plugin settings are parsed once, on the first call, and kept for the whole
    // process. A configuration that fails to parse counts as having no plugins, so then no entry
    // is ever found equal to it.
    static const updates::PluginSettings* compiled = [] {
        auto parsed = shell::parse_application_config(shell::compiled_config_text());
        return new updates::PluginSettings(parsed ? parsed->config.plugins
                                                  : updates::PluginSettings{});
    }();
    // The variable wins over everything else: a JSON object replaces the entry, and any other
    // text, invalid JSON included, removes it.
    if (const std::string entry = setting("TOVRIN_TEST_UPDATER_CONFIG"); !entry.empty()) {
        auto parsed = json::parse_strict(entry);
        if (parsed && parsed->value.is_object()) {
            plugins["updater"] = parsed->value;
        } else {
            plugins.erase("updater");
        }
        return;
    }
    // Without the variable, an entry identical to the compiled-in one is removed, so the built-in
    // channel is not used; an entry that differs from it stays.
    const auto own = plugins.find("updater");
    const auto built_in = compiled->find("updater");
    if (own != plugins.end() && built_in != compiled->end() && own->second == built_in->second) {
        plugins.erase(own);
    }
}

}  // namespace tovrin::test_hooks
