// The program's entry in test builds: the program itself, with the test hooks the environment
// asks for.
#include "app/startup.hpp"
#include "platform/platform.hpp"
#include "test_hooks/test_hooks.hpp"

int main() {
    tovrin::app::app_main(tovrin::test_hooks::from_environment());
    tovrin::platform::end_process(0);
}
