#pragma once

#include <string>
#include <string_view>

namespace tovrin::shell::bridge {

// The page-side script's source, page_side.js, as the build embedded it: a function of the launch
// key and the host's channel.
extern const std::string_view PAGE_SIDE_SOURCE;

// The script a host injects into the embedded page: the source applied to `launch_key` and to
// `channel`, a script expression for the host's message channel (on WebKitGTK,
// "window.webkit.messageHandlers.tovrin").
std::string page_side_script(std::string_view launch_key, std::string_view channel);

}  // namespace tovrin::shell::bridge
