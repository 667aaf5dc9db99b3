// The desktop module's entry in test builds: the program itself, with the test hooks the
// environment asks for.
#include "app/desktop_module.hpp"
#include "app/startup.hpp"
#include "test_hooks/test_hooks.hpp"

extern "C" int tovrin_desktop_main() {
    tovrin::app::desktop_main(tovrin::test_hooks::from_environment());
    return 0;
}
