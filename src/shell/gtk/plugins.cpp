/*
 * Provides two plugins. The updater plugin's init does nothing and reports success. The opener
 * plugin's init installs a URL opener on the app handle: the one given, or else a GioOpener that
 * opens addresses with the desktop's default handler through GIO.
 */
#include "shell/gtk/plugins.hpp"

#include <gio/gio.h>

#include <string>
#include <utility>

namespace tovrin::shell::gtk {

namespace {

class UpdaterPlugin final : public Plugin {
  public:
    std::string_view name() const override { return "updater"; }
    Result<bool> init(AppHandle&) override { return true; }
};

class GioOpener final : public UrlOpener {
  public:
    Result<> open_url(std::string_view url) override {
        const std::string address(url);
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
            // The failure carries GIO's message, or "no application" when GIO set no error.
            std::string reason = error != nullptr ? error->message : "no application";
            g_clear_error(&error);
            return fail(reason);
        }
        return {};
    }
};

class OpenerPlugin final : public Plugin {
  public:
    explicit OpenerPlugin(std::shared_ptr<UrlOpener> opener) : opener_(std::move(opener)) {}
    std::string_view name() const override { return "opener"; }
    Result<bool> init(AppHandle& app) override {
        // A null opener falls back at init time, so each such init makes a fresh GioOpener.
        app.set_url_opener(opener_ ? opener_ : std::make_shared<GioOpener>());
        return true;
    }

  private:
    std::shared_ptr<UrlOpener> opener_;
};

}  // namespace

std::unique_ptr<Plugin> updater_plugin() {
    return std::make_unique<UpdaterPlugin>();
}

std::unique_ptr<Plugin> opener_plugin(std::shared_ptr<UrlOpener> opener) {
    return std::make_unique<OpenerPlugin>(std::move(opener));
}

}  // namespace tovrin::shell::gtk
