/*
 * Loads a library at most once per object and keeps the outcome, so after a failed load each later
 * Open returns the stored error without trying again.
 */
#include "internal/platform/sharedlib.h"

#include <dlfcn.h>

namespace platform {

core::Status SharedLibrary::Open() {
  std::call_once(once_, [this] {
    // RTLD_NOW makes unresolved functions fail here rather than at their first call.
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      error_ = std::string("cannot load ") + soname_ + ": " + (why != nullptr ? why : "unknown error");
    }
  });
  if (handle_ == nullptr) return core::Fail(error_);
  return core::Ok();
}

void* SharedLibrary::Symbol(const char* name) const { return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr; }

}  // namespace platform
