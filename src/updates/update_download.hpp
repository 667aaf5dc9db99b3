#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "common/http.hpp"
#include "updates/context.hpp"
#include "updates/updates.hpp"

namespace tovrin::updates {

// The largest package accepted; exactly this many bytes pass.
inline constexpr std::uint64_t MAX_UPDATE_PACKAGE_SIZE = 268'435'456;

// The package client: redirects not followed, the connect and whole-request limits of the
// timings, no other header (in particular no compressed body is asked for or decoded, so the
// bytes are exactly the ones that were signed).
http::Settings download_client(const UpdateContext& context);

// Fetches the package through `transfer` into one growing buffer, refusing an announced length
// and every chunk that would pass `limit`, and writes the progress into the state after each
// chunk. `cancelled` is asked while the transfer runs; when it says so the transfer is broken
// off and the result is an error whose text is not meant to be shown.
DownloadOutcome download_update_package(const http::Settings& client, const std::string& url,
                                        std::uint64_t limit, Updates& updates,
                                        const std::function<bool()>& cancelled = {},
                                        const PackageTransfer& transfer = http::get);

// The page's command `download_update`: fetches the package of the update on record, verifies
// its signature and keeps it. Refused while another update command runs, on an invalid or
// missing channel, without an update on record and for an unsafe package URL; every later
// failure is reported in the status. `cancel_update` breaks the transfer off.
Result<UpdateStatus> download_update(const UpdateContext& context, Updates& updates);

}  // namespace tovrin::updates
