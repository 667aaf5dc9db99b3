#pragma once

#include "shell/assets.hpp"

namespace tovrin::shell {

// The page packed into this executable when it was built. The build's asset packer generates
// the definition; each executable links the one table it serves.
EmbeddedAssets packed_page_assets();

}  // namespace tovrin::shell
