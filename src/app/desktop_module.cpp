// The desktop module's entry in the program as it ships: the application with the program's own
// command bodies.
#include "app/desktop_module.hpp"

#include "app/startup.hpp"

extern "C" int tovrin_desktop_main() {
    tovrin::app::desktop_main();
    return 0;
}
