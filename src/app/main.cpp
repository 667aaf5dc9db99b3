/*
 * launch never returns, so main returns no value of its own.
 */
#include "app/launcher.hpp"

int main() {
    tovrin::app::launch();
}
