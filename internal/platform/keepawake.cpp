#include "internal/platform/keepawake.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace platform {

namespace {

// The few sd-bus entry points used, loaded from libsystemd at run time so
// the program neither links nor needs it.
struct SdBusError {
  const char* name;
  const char* message;
  int needFree;
};
using OpenSystemFn = int (*)(void**);
using CallMethodFn = int (*)(void*, const char*, const char*, const char*, const char*, SdBusError*, void**,
                             const char*, ...);
using MessageReadFn = int (*)(void*, const char*, ...);
using MessageUnrefFn = void* (*)(void*);
using BusUnrefFn = void* (*)(void*);
using ErrorFreeFn = void (*)(SdBusError*);

struct SdBus {
  void* lib = nullptr;
  OpenSystemFn openSystem = nullptr;
  CallMethodFn callMethod = nullptr;
  MessageReadFn messageRead = nullptr;
  MessageUnrefFn messageUnref = nullptr;
  BusUnrefFn busUnref = nullptr;
  ErrorFreeFn errorFree = nullptr;

  core::Status Load() {
    if (lib != nullptr) return core::Ok();
    void* h = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return core::Fail(std::string("platform: keep-awake unavailable: libsystemd not found"));
    openSystem = reinterpret_cast<OpenSystemFn>(dlsym(h, "sd_bus_open_system"));
    callMethod = reinterpret_cast<CallMethodFn>(dlsym(h, "sd_bus_call_method"));
    messageRead = reinterpret_cast<MessageReadFn>(dlsym(h, "sd_bus_message_read"));
    messageUnref = reinterpret_cast<MessageUnrefFn>(dlsym(h, "sd_bus_message_unref"));
    busUnref = reinterpret_cast<BusUnrefFn>(dlsym(h, "sd_bus_flush_close_unref"));
    errorFree = reinterpret_cast<ErrorFreeFn>(dlsym(h, "sd_bus_error_free"));
    if (!openSystem || !callMethod || !messageRead || !messageUnref || !busUnref || !errorFree) {
      dlclose(h);
      return core::Fail(std::string("platform: keep-awake unavailable: libsystemd lacks sd-bus"));
    }
    lib = h;
    return core::Ok();
  }
};

class LogindWakeBackend : public WakeBackend {
 public:
  ~LogindWakeBackend() override { (void)Close(); }

  core::Status Acquire() override {
    if (fd_ >= 0) return core::Ok();
    if (auto st = bus_.Load(); !st) return st;
    void* bus = nullptr;
    int rc = bus_.openSystem(&bus);
    if (rc < 0 || bus == nullptr) {
      return core::Fail(std::string("platform: keep-awake unavailable: no system bus (logind is not running)"));
    }
    SdBusError err{nullptr, nullptr, 0};
    void* reply = nullptr;
    rc = bus_.callMethod(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &err, &reply, "ssss", "sleep", "Velmora", "文件传输进行中", "block");
    std::string why;
    if (rc < 0) {
      why = err.message != nullptr ? err.message : "Inhibit failed";
    } else {
      int held = -1;
      if (bus_.messageRead(reply, "h", &held) < 0 || held < 0) {
        why = "bad reply to Inhibit";
      } else {
        fd_ = fcntl(held, F_DUPFD_CLOEXEC, 3);
        if (fd_ < 0) why = "cannot keep the inhibitor descriptor";
      }
    }
    if (reply != nullptr) bus_.messageUnref(reply);
    bus_.errorFree(&err);
    bus_.busUnref(bus);
    if (fd_ < 0) return core::Fail("platform: keep-awake unavailable: " + why);
    return core::Ok();
  }

  core::Status Release() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return core::Ok();
  }

 private:
  SdBus bus_;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<WakeBackend> NewPlatformWakeBackend() { return std::make_unique<LogindWakeBackend>(); }

}  // namespace platform
