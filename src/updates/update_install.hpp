#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"
#include "updates/context.hpp"
#include "updates/updates.hpp"

namespace tovrin::updates {

// What the install task owns from its start to its end.
struct InstallTask {
    OperationLock::Guard operation;
    std::shared_ptr<void> controller;  // the guard of the connection operation lock
    UpdateRecord record;
    Package package;
};

// The install task on the blocking pool: confirms the tunnel down, hands the package to the
// updater component (which ends the program) and, should the component return, restarts the
// application. Returns only with an error, after putting it into the state as phase "ready" and
// releasing the connection lock, then the operation lock.
std::string install_update_blocking(const UpdateContext& context, Updates& updates,
                                    InstallTask task);

// The page's command `install_update`: answers only when the install fails.
Result<> install_update(const UpdateContext& context, Updates& updates);

}  // namespace tovrin::updates
