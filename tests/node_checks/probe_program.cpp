// The desktop program's entry in node-probe mode and nothing else: the probe process of the
// node-check tests, with the same start as the program itself.
#include "node_checks/node_probe.hpp"
#include "platform/platform.hpp"

int main() {
    tovrin::platform::ignore_broken_pipe_signal();
    if (tovrin::node_checks::probe_helper_main()) {
        tovrin::platform::end_process(0);
    }
    return 3;
}
