#include "app/startup.hpp"
#include "platform/platform.hpp"

int main() {
    tovrin::app::app_main();
    tovrin::platform::end_process(0);
}
