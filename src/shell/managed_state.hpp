#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <typeindex>

namespace tovrin::shell {

// Managed state: at most one object of each type, registered while the application is built and
// looked up by type afterwards. Nothing is registered once the application runs, so lookups need
// no lock.
class StateRegistry {
  public:
    // Registering a type twice is a programming error that ends the process.
    template <class T>
    void manage(std::shared_ptr<T> object) {
        if (!states_.emplace(std::type_index(typeid(T)), std::move(object)).second) {
            std::fputs("managed state registered twice\n", stderr);
            std::abort();
        }
    }

    template <class T>
    T* find() const {
        const auto at = states_.find(std::type_index(typeid(T)));
        return at == states_.end() ? nullptr : static_cast<T*>(at->second.get());
    }

  private:
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace tovrin::shell
