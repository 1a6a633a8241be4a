// The device key kept by a desktop Secret Service: a real gnome-keyring-daemon
// on a private session bus, both started here. The vault code runs in forked
// children so that each one meets exactly the keyring (or none) of its
// environment.
#include "internal/vault/devicekey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "internal/core/encoding.h"
#include "internal/platform/dataprotect.h"
#include "internal/vault/startup.h"
#include "internal/vault/testutil_test.h"
#include "tests/support/child.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace vault {
namespace {

namespace fs = std::filesystem;

// A session bus with a gnome-keyring-daemon whose login keyring is created
// and unlocked with a fixed password; everything lives in one temporary
// directory and stops with the object. The bus activates no other service.
class Keyring {
 public:
  // Without `unlock` the daemon has no login keyring: storing would need the
  // user to create one.
  explicit Keyring(const std::string& name, bool unlock = true) : dir_("vault-keyring") {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    address_ = "unix:path=" + (dir_ / "bus").string();
    std::ofstream(dir_ / "bus.conf")
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)"
        << address_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    bus_ = testsupport::Process({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()},
                                dir_ / "bus.log");
    waitFor([&] { return fs::exists(dir_ / "bus"); }, "session bus " + name);
    std::ofstream(dir_ / "password") << "keyring-" << name;
    keyring_ =
        testsupport::Process({"/bin/sh", "-c",
                              "exec env " + Env() + " /usr/bin/gnome-keyring-daemon " + (unlock ? "--unlock " : "") +
                                  "--components=secrets --foreground < '" + (dir_ / "password").string() + "'"},
                             dir_ / "keyring.log");
    waitFor(
        [&] {
          std::string out;
          testsupport::RunCommand("dbus-send --bus='" + address_ +
                                      "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>&1",
                                  &out);
          return out.find("boolean true") != std::string::npos;
        },
        "gnome-keyring-daemon " + name);
  }
  ~Keyring() { Stop(); }

  void Stop() {
    keyring_.Stop();
    bus_.Stop();
  }

  // The environment a process of this desktop session has.
  std::string Env() const {
    return "DBUS_SESSION_BUS_ADDRESS='" + address_ + "' HOME='" + (dir_ / "home").string() + "' XDG_RUNTIME_DIR='" +
           (dir_ / "run").string() + "' XDG_DATA_HOME='" + (dir_ / "home/data").string() + "'";
  }
  // Puts that environment into the calling (child) process.
  void Enter() const {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  }

 private:
  template <typename F>
  void waitFor(F ready, const std::string& what) {
    // Generous: the machine may be busy; a peer that never comes up fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error(what + " did not start: " + testsupport::ReadFile(dir_ / "keyring.log") +
                                 testsupport::ReadFile(dir_ / "bus.log"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  testsupport::TempDir dir_;
  std::string address_;
  testsupport::Process bus_;
  testsupport::Process keyring_;
};

void LeaveDesktop() {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
}

std::string StartAndUse(const fs::path& data, bool seal) {
  return testing::StartAndUse(data, "sec_k", "hunter2", seal);
}

TEST(DeviceKeySecretService, ACopyOfTheDataDirectoryAloneOpensNothing) {
  if (!fs::exists("/usr/bin/gnome-keyring-daemon") || !fs::exists("/usr/bin/dbus-daemon")) {
    GTEST_SKIP() << "gnome-keyring-daemon and dbus-daemon are installed by scripts/setup";
  }
  testsupport::TempDir tmp("vault-ss");
  const fs::path data = tmp / "data";
  const fs::path copy = tmp / "copy";
  auto desktop = std::make_unique<Keyring>("one");

  // First start under the desktop session: the key goes to the keyring and
  // the file holds only a reference to it.
  EXPECT_EQ(testsupport::ForkedChild([&] {
              desktop->Enter();
              return StartAndUse(data, true);
            }).Wait(),
            "");
  const std::string blob = testsupport::ReadFile(data / "device.kek.dpapi");
  EXPECT_EQ(platform::ProtectionOf(core::AsBytes(blob)), platform::Protection::SecretService);
  EXPECT_EQ(blob.size(), 7u + 32u);
  // The next start in the same session opens the secret again.
  EXPECT_EQ(testsupport::ForkedChild([&] {
              desktop->Enter();
              return StartAndUse(data, false);
            }).Wait(),
            "");

  // The data directory copied elsewhere: another desktop's keyring, and no
  // Secret Service at all, both open nothing.
  fs::copy(data, copy, fs::copy_options::recursive);
  fs::permissions(copy, fs::perms::owner_all);
  Keyring elsewhere("two");
  const std::string other = testsupport::ForkedChild([&] {
                              elsewhere.Enter();
                              return StartAndUse(copy, false);
                            }).Wait();
  EXPECT_NE(other.find("unlock: "), std::string::npos) << other;
  EXPECT_NE(other.find("Secret Service"), std::string::npos) << other;
  const std::string none = testsupport::ForkedChild([&] {
                             LeaveDesktop();
                             return StartAndUse(copy, false);
                           }).Wait();
  EXPECT_NE(none.find("unlock: "), std::string::npos) << none;
  EXPECT_NE(none.find("session bus"), std::string::npos) << none;

  // Switching to a master password removes the key from the keyring too.
  EXPECT_EQ(testsupport::ForkedChild([&] {
              desktop->Enter();
              auto r = RemoveDeviceKEK(data);
              if (!r) return r.error().Message();
              auto gone = platform::UnprotectData(core::AsBytes(blob));
              return gone ? std::string("the keyring still holds the key") : std::string();
            }).Wait(),
            "");
  desktop.reset();
}

// A Secret Service that would have to ask the user (no unlocked default
// keyring) is not used: the key stays in its file and nothing waits.
TEST(DeviceKeySecretService, AServiceThatWouldAskTheUserLeavesTheKeyInItsFile) {
  if (!fs::exists("/usr/bin/gnome-keyring-daemon") || !fs::exists("/usr/bin/dbus-daemon")) {
    GTEST_SKIP() << "gnome-keyring-daemon and dbus-daemon are installed by scripts/setup";
  }
  testsupport::TempDir tmp("vault-askss");
  const fs::path data = tmp / "data";
  Keyring bare("four", false);
  EXPECT_EQ(testsupport::ForkedChild([&] {
              bare.Enter();
              return StartAndUse(data, true);
            }).Wait(),
            "");
  EXPECT_EQ(platform::ProtectionOf(core::AsBytes(testsupport::ReadFile(data / "device.kek.dpapi"))),
            platform::Protection::File);
}

// Without a session bus the key stays in its owner-only file, as before, and
// an existing file of that form keeps working whatever the desktop offers.
TEST(DeviceKeySecretService, WithoutASessionBusTheKeyStaysInItsFile) {
  testsupport::TempDir tmp("vault-nobus");
  const fs::path data = tmp / "data";
  EXPECT_EQ(testsupport::ForkedChild([&] {
              LeaveDesktop();
              return StartAndUse(data, true);
            }).Wait(),
            "");
  const std::string blob = testsupport::ReadFile(data / "device.kek.dpapi");
  EXPECT_EQ(platform::ProtectionOf(core::AsBytes(blob)), platform::Protection::File);
  struct stat st {};
  ASSERT_EQ(::stat((data / "device.kek.dpapi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (!fs::exists("/usr/bin/gnome-keyring-daemon")) return;
  Keyring desktop("three");
  EXPECT_EQ(testsupport::ForkedChild([&] {
              desktop.Enter();
              return StartAndUse(data, false);
            }).Wait(),
            "");
}

}  // namespace
}  // namespace vault
