#include "shell/gtk/page_window.hpp"

#include <string>

#include "shell/bridge/page_gate.hpp"
#include "shell/gtk/page_scheme.hpp"

namespace tovrin::shell::gtk {

namespace {

// The web view stands in for the Windows web view, and the page takes its Windows branch from
// the user agent.
constexpr const char* USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.0 Safari/605.1.15";

// A web context whose data lives in `data_dir`, serving the embedded page.
WebKitWebContext* new_web_context(const std::string& data_dir, const EmbeddedAssets& assets) {
    const std::string cache_dir = data_dir + "/cache";
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_page_scheme(web_context, assets);
    return web_context;
}

}  // namespace

void paint_pages_on_the_cpu() {
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

Result<std::unique_ptr<PageWindow>> PageWindow::open(const WindowConfig& config, Needs needs) {
    std::unique_ptr<PageWindow> window(new PageWindow(config.label, std::move(needs)));
    if (auto built = window->build(config); !built) {
        return std::unexpected(built.error());
    }
    return window;
}

PageWindow::PageWindow(std::string label, Needs needs)
    : label_(std::move(label)), needs_(std::move(needs)) {}

PageWindow::~PageWindow() {
    if (window_ != nullptr) {
        // Going away with the window still open (a failed start): nothing may call back into
        // this object any more.
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(window_);
    }
}

Result<> PageWindow::build(const WindowConfig& config) {
    AppHandle& app = needs_.app;
    auto local = app.paths().app_local_data_dir();
    if (!local) {
        return std::unexpected(local.error());
    }
    const std::string data_dir = (*local / "webview").string();
    if (g_mkdir_with_parents(data_dir.c_str(), 0700) != 0) {
        return fail("cannot create the web view's data folder " + data_dir);
    }
    WebKitWebContext* web_context = new_web_context(data_dir, app.context().assets);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto bridge =
        ScriptBridge::attach(content, bridge::PageGate(needs_.launch_key, app.context().access),
                             app.main_queue(), needs_.commands, label_, app.observer());
    if (!bridge) {
        g_object_unref(content);
        g_object_unref(web_context);
        return std::unexpected(bridge.error());
    }
    bridge_ = *std::move(bridge);
    if (needs_.window_observer != nullptr) {
        needs_.window_observer->content_prepared(content, ScriptBridge::page_addresses());
    }

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                         "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(web_context);
    bridge_->show_in(view_);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_user_agent(settings, USER_AGENT);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    keep_on_page(view_, app.observer());
    g_signal_connect(view_, "load-changed", G_CALLBACK(&PageWindow::on_load_changed), this);
    // The web processes start with the load: starting it before the window is built and shown
    // lets them start while this process does that.
    const std::string entry = std::string(bridge::PAGE_ORIGIN) + config.url;
    webkit_web_view_load_uri(view_, entry.c_str());

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(config.width),
                                static_cast<int>(config.height));
    // The minimum size is the web view's own: the window cannot be made smaller than it.
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(config.min_width),
                                static_cast<int>(config.min_height));
    const WindowIcon& icon = app.context().icon;
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, WindowIcon::SIDE,
                                 WindowIcon::SIDE, WindowIcon::SIDE * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&PageWindow::on_destroy), this);
    gtk_widget_show_all(window_);
    app.window_opened(label_);
    return {};
}

void PageWindow::raise() {
    if (window_ == nullptr) {
        return;
    }
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
    // The page hears that its window came forward, whether or not the window system tells the
    // web view (without a window manager, or when the window already had the focus).
    if (view_ != nullptr) {
        webkit_web_view_evaluate_javascript(view_, "window.dispatchEvent(new Event('focus'))", -1,
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

void PageWindow::emit(std::string_view event, const json::Value& payload) {
    if (bridge_ != nullptr && view_ != nullptr) {
        bridge_->events().emit(event, payload);
    }
}

void PageWindow::close() {
    if (window_ != nullptr) {
        gtk_widget_destroy(window_);
    }
}

void PageWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<PageWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: the old page's listeners are gone with it.
        self->bridge_->events().page_replaced();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        if (Observer* observer = self->needs_.app.observer()) {
            const char* uri = webkit_web_view_get_uri(view);
            observer->page_loaded(uri == nullptr ? "" : uri);
        }
        if (self->needs_.window_observer != nullptr) {
            self->needs_.window_observer->page_shown(self->label_, GTK_WINDOW(self->window_), view);
        }
    }
}

void PageWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<PageWindow*>(data);
    if (Observer* observer = self->needs_.app.observer()) {
        const char* title = gtk_window_get_title(GTK_WINDOW(self->window_));
        observer->window_closing(self->label_, title == nullptr ? "" : title);
    }
    if (self->needs_.window_observer != nullptr) {
        self->needs_.window_observer->window_gone();
    }
    self->needs_.app.window_closed(self->label_);
    self->bridge_->show_in(nullptr);
    self->bridge_->events().page_replaced();
    self->window_ = nullptr;
    self->view_ = nullptr;
    if (self->needs_.on_destroyed) {
        self->needs_.on_destroyed();
    }
}

}  // namespace tovrin::shell::gtk
