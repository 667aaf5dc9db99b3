#pragma once

#include <string>
#include <string_view>

// The texts of the application's composition, shown to the user as they stand.
namespace tovrin::app::messages {

// The answer of a command whose body this version does not have yet.
inline std::string not_available_yet(std::string_view command) {
    return "Команда " + std::string(command) + " пока недоступна";
}

}  // namespace tovrin::app::messages
