#pragma once

#include <chrono>

#include "base/result.hpp"
#include "common/http.hpp"
#include "updates/context.hpp"
#include "updates/updates.hpp"

namespace tovrin::updates {

// The client hook of the manifest request: redirects are not followed (a redirect is the final
// answer) and the connect limit is `connect_timeout`; everything else stays.
http::Settings configure_update_client(http::Settings settings,
                                       std::chrono::milliseconds connect_timeout);

// The page's command `check_update`: asks the configured endpoints in turn, each with an updater
// of its own, and records what the first one that answers says. Refused while another update
// command runs and on an invalid channel; every later failure is reported in the status.
Result<UpdateStatus> check_update(const UpdateContext& context, Updates& updates);

}  // namespace tovrin::updates
