// Prints the page-side script as the shell injects it, for the script's own tests: the launch key
// "test-key" and the channel `channel`, a global of the test's own.
#include <cstdio>

#include "shell/bridge/page_script.hpp"

int main() {
    const std::string script = tovrin::shell::bridge::page_side_script("test-key", "channel");
    std::fwrite(script.data(), 1, script.size(), stdout);
    return 0;
}
