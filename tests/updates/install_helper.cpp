// A program that goes the whole road of an update as the application does, for the end-to-end
// test: it holds the single-instance guard, brings the tunnel up through the stand-in
// controller, checks the local update channel, downloads and verifies the package and installs
// it with the updater component, which starts the installer, gives the guard up and ends this
// process with exit status 0. Any other end is a failure, told on standard output.
//
//   install_helper LAYOUT_ROOT ENDPOINT CA_FILE PUBKEY INSTANCE_DIR TEMP_DIR
//
// The stand-ins are found through SystemRoot and PATH, as the test's layout set them.

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/runtime.hpp"
#include "controller/controller_lock.hpp"
#include "controller/update_stop.hpp"
#include "controller/windows/controller_client.hpp"
#include "shell/gtk/single_instance.hpp"
#include "support/windows_layout.hpp"
#include "updates/update_check.hpp"
#include "updates/update_download.hpp"
#include "updates/update_install.hpp"

namespace {

using namespace tovrin;
namespace fs = std::filesystem;

int give_up(const std::string& why) {
    std::printf("%s\n", why.c_str());
    std::fflush(stdout);
    return 1;
}

std::string phase_of(const Result<updates::UpdateStatus>& status) {
    if (!status) {
        return "refused: " + status.error().message;
    }
    return std::string(updates::phase_text(status->phase)) + " " + status->error.value_or("-");
}

}  // namespace

// A test's child: an exception that escapes ends it with an abort, which the test reports.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    if (argc != 7) {
        return give_up("usage: install_helper ROOT ENDPOINT CA PUBKEY INSTANCE_DIR TEMP_DIR");
    }
    const fs::path root = argv[1];
    const std::string endpoint = argv[2];
    const fs::path ca_file = argv[3];
    const std::string pubkey = argv[4];
    const fs::path instance_dir = argv[5];
    const fs::path temp_dir = argv[6];

    shell::gtk::SingleInstanceOptions guard_options;
    guard_options.directory = instance_dir;
    auto guard = shell::gtk::SingleInstanceGuard::acquire(guard_options, {{"install_helper"}, "/"});
    if (!guard || (*guard)->role() != shell::gtk::SingleInstanceGuard::Role::primary) {
        return give_up("no single-instance guard");
    }

    controller::ConnectionDependencies connection{test_support::WindowsLayout::paths_at(root)};
    connection.timings.readiness_interval = std::chrono::milliseconds(10);
    if (auto started = controller::run_controller_command(connection, "start"); !started) {
        return give_up("tunnel not started: " + started.error().message);
    }
    std::printf("tunnel up\n");

    updates::UpdateContext context;
    context.plugins = {{"updater",
                        {{"endpoints", {endpoint}},
                         {"pubkey", pubkey},
                         {"windows", {{"installMode", "passive"}}}}}};
    shell::updater::UpdaterSettings settings;
    settings.config = context.plugins.at("updater");
    settings.current_version = "0.2.16";
    settings.extra_ca_file = ca_file;
    context.make_builder = [settings] { return shell::updater::UpdaterBuilder(settings); };
    context.extra_ca_file = ca_file;
    context.lock_controller = [] {
        return std::make_shared<controller::ControllerGuard>(controller::lock_controller());
    };
    context.confirm_vpn_stopped = [connection] {
        return controller::confirm_vpn_stopped_for_update(connection);
    };
    context.run_blocking = [](std::function<void()> task) {
        runtime::blocking_pool().spawn(std::move(task));
    };
    shell::gtk::SingleInstanceGuard* held = guard->get();
    context.install = [settings, temp_dir, held](const updates::UpdateRecord& record,
                                                 const updates::Package& package) {
        shell::updater::InstallOptions options;
        options.temp_parent = temp_dir;
        options.exit_cleanup = [held] { held->release(); };
        return shell::updater::install(settings, record, package->view(), options);
    };
    context.restart = [] { return fail("no restart in this test"); };

    updates::Updates state;
    std::printf("check: %s\n", phase_of(updates::check_update(context, state)).c_str());
    std::printf("download: %s\n", phase_of(updates::download_update(context, state)).c_str());
    std::fflush(stdout);
    const auto installed = updates::install_update(context, state);
    return give_up("install returned: " +
                   (installed ? std::string("no error") : installed.error().message));
}
