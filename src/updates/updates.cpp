#include "updates/updates.hpp"

namespace tovrin::updates {

std::shared_ptr<Updates> new_updates() {
    return std::make_shared<Updates>();
}

}  // namespace tovrin::updates
