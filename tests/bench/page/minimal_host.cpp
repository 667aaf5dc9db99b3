// The floor of the page's start-up figure: the least a GTK 3 + WebKitGTK program can do to show a
// page, a window of the program's size whose web view shows one element. It ends on SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* PAGE =
    "<!doctype html><html lang=\"ru\"><meta charset=\"UTF-8\"><title>Tovrin VPN</title>"
    "<p style=\"font:600 28px sans-serif;color:#102b4d\">Tovrin VPN</p></html>";

}  // namespace

int main() {
    if (!gtk_init_check(nullptr, nullptr)) {
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tovrin VPN");
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 680);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(
        SIGTERM,
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), PAGE, "about:blank");
    gtk_main();
    return 0;
}
