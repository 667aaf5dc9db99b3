/*
 * Gives the product's connectivity settings, the struct's own defaults.
 */
#include "controller/connectivity.hpp"

namespace tovrin::controller {

ConnectivitySettings connectivity_settings() {
    return ConnectivitySettings{};
}

}  // namespace tovrin::controller
