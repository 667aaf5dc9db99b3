#include "app/instrumentation.hpp"

namespace tovrin::app {

namespace {

Instrumentation& installed() {
    static Instrumentation* current = new Instrumentation;  // threads may read it until the end
    return *current;
}

}  // namespace

const Instrumentation& instrumentation() {
    return installed();
}

void install_instrumentation(Instrumentation instrumentation) {
    installed() = std::move(instrumentation);
}

}  // namespace tovrin::app
