#include <dlfcn.h>

#include "platform/platform.hpp"

namespace tovrin::platform {

std::string module_file_name(std::string_view stem) {
    return std::string(stem) + ".so";
}

Result<ModuleFunction> load_module_function(const std::filesystem::path& path, const char* symbol) {
    // Every reference is bound at load time, so a module that lacks a library function fails
    // here with its name instead of in the middle of the run. The handle is kept for good.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = ::dlerror();
        return fail(reason != nullptr ? reason : "the module could not be loaded");
    }
    ::dlerror();
    void* address = ::dlsym(module, symbol);
    if (address == nullptr) {
        const char* reason = ::dlerror();
        return fail(reason != nullptr ? reason : "the module exports no " + std::string(symbol));
    }
    // POSIX guarantees that an object pointer from dlsym converts to a function pointer.
    return reinterpret_cast<ModuleFunction>(address);
}

}  // namespace tovrin::platform
