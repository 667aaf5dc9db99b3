#pragma once

#include <string_view>

namespace tovrin::test_hooks {

// page_script_prelude.js as the build embedded it: the helpers every page script shares.
extern const std::string_view PAGE_SCRIPT_PRELUDE;

}  // namespace tovrin::test_hooks
