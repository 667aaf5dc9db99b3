#pragma once

#include <string_view>

// The node checks' own texts, shown to the user as they stand.
namespace tovrin::node_checks::messages {

// Probe core profiles.
inline constexpr std::string_view PROFILE_NOT_CHECKABLE = "Профиль не поддерживает проверку";

}  // namespace tovrin::node_checks::messages
