#include "shell/bridge/page_script.hpp"

#include "common/json.hpp"

namespace tovrin::shell::bridge {

std::string page_side_script(std::string_view launch_key, std::string_view channel) {
    // The line breaks keep the source's own comments from swallowing what follows.
    return "(\n" + std::string(PAGE_SIDE_SOURCE) + "\n)(" +
           json::to_text(json::Value(std::string(launch_key))) + ", " + std::string(channel) +
           ");\n";
}

}  // namespace tovrin::shell::bridge
