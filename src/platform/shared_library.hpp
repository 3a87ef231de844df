// A shared library opened at its first use instead of linked, and its functions found by
// name: for libraries most launches never need, whose loading would cost every launch.
#pragma once

#include "platform/result.hpp"

#include <dlfcn.h>

#include <string>

namespace tarvex::platform {

struct SharedLibrary {
    void* handle = nullptr;
    bool complete = true; // every function asked for so far was there

    template <class Function> void find(Function*& function, const char* name) {
        function = reinterpret_cast<Function*>(dlsym(handle, name));
        complete = complete && function;
    }
};

// Never closed: what it hands out lives as long as the program. `what` names it in the error.
inline Result<SharedLibrary> open_shared_library(const char* soname, const char* what) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return Result<SharedLibrary>::failure(std::string("cannot load ") + what + ": " +
                                              dlerror());
    return SharedLibrary{handle};
}

} // namespace tarvex::platform
