// A private D-Bus session bus (dbus-daemon --session) for one test, ended
// with it.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

// A private bus for one test (dbus-daemon --session), ended with the test.
struct PrivateBus {
  std::string address;
  int pid = 0;
  PrivateBus() {
    FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (p == nullptr) return;
    char addr[512] = {}, pidText[64] = {};
    const bool ok = std::fgets(addr, sizeof addr, p) != nullptr && std::fgets(pidText, sizeof pidText, p) != nullptr;
    ::pclose(p);
    if (!ok) return;
    address = addr;
    address.erase(address.find_last_not_of('\n') + 1);
    pid = std::atoi(pidText);
  }
  ~PrivateBus() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
};

}  // namespace testsupport
