// Libraries that only some commands need (HTTP for sync and the assistant,
// the desktop's Secret Service) are opened when first used rather than at
// start-up: every library linked into the program is loaded and relocated
// before main runs, which every start of the desktop and every `cli` command
// would otherwise pay for.
#pragma once

#include <mutex>
#include <string>

#include "internal/core/error.h"

namespace platform {

// A shared library opened on first use, by its versioned name
// ("libcurl.so.4"), and kept open for the rest of the process.
class SharedLibrary {
 public:
  explicit SharedLibrary(const char* soname) : soname_(soname) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Opens the library (once); an error names it and says why it could not be
  // loaded.
  core::Status Open();
  // The address of `name` in the opened library or the libraries it loaded;
  // nullptr when it is not there. Only after a successful Open.
  void* Symbol(const char* name) const;

  // Resolves `name` into the function pointer `fn`; false when missing.
  template <class F>
  bool Bind(F*& fn, const char* name) const {
    fn = reinterpret_cast<F*>(Symbol(name));
    return fn != nullptr;
  }

 private:
  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace platform
