/*
 * Finds out whether the desktop wants a dark look or reduced motion, and reports later colour
 * scheme changes. For the dark setting, an explicit answer from the desktop portal over D-Bus
 * wins; otherwise the GTK_THEME variable and then the GTK settings files decide. Reduced motion is
 * read from the settings files alone. The watcher listens for portal signals on its own thread and
 * connection, and falls back to the same GTK lookup when the portal reports no preference. Builds
 * without D-Bus use GTK only, and their watcher never calls back.
 */
#include "internal/platform/appearance.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/core/strings.h"
#include "internal/platform/folders.h"

#ifdef VELMORA_HAVE_DBUS
#include <dbus/dbus.h>
#endif

namespace platform {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values, which non-ASCII
  // bytes would give as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

#ifdef VELMORA_HAVE_DBUS

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsIface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNS = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";

// The session bus address, never the X11 autolaunch that would start a bus.
std::string sessionBusAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != 0) return a;
  std::string runtime = UserRuntimeDir();
  if (runtime.empty()) return {};
  struct stat st {};
  std::string sock = runtime + "/bus";
  // Only an existing socket counts. A runtime directory of /run/user/1000 gives
  // unix:path=/run/user/1000/bus.
  if (::stat(sock.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return "unix:path=" + sock;
}

// A private connection to the session bus; none when there is no bus.
DBusConnection* openSessionBus() {
  std::string addr = sessionBusAddress();
  if (addr.empty()) return nullptr;
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* conn = dbus_connection_open_private(addr.c_str(), &err);
  if (conn == nullptr) {
    dbus_error_free(&err);
    return nullptr;
  }
  // Losing the bus must not make libdbus exit the whole process.
  dbus_connection_set_exit_on_disconnect(conn, FALSE);
  if (!dbus_bus_register(conn, &err)) {
    dbus_error_free(&err);
    // A private connection has to be closed explicitly before its last reference is dropped.
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return nullptr;
  }
  return conn;
}

void closeBus(DBusConnection* conn) {
  if (conn == nullptr) return;
  dbus_connection_close(conn);
  dbus_connection_unref(conn);
}

// Reads a uint32 out of a value, unwrapping nested variants.
std::optional<std::uint32_t> readU32(DBusMessageIter* it) {
  // Four passes allow at most three variants around the number. Read typically wraps it twice:
  // passes 0 and 1 unwrap, pass 2 returns the value. The caller's iterator is moved inward along
  // the way.
  for (int depth = 0; depth < 4; depth++) {
    int type = dbus_message_iter_get_arg_type(it);
    if (type == DBUS_TYPE_UINT32) {
      dbus_uint32_t v = 0;
      dbus_message_iter_get_basic(it, &v);
      return v;
    }
    if (type != DBUS_TYPE_VARIANT) return std::nullopt;
    DBusMessageIter inner;
    dbus_message_iter_recurse(it, &inner);
    *it = inner;
  }
  return std::nullopt;
}

std::optional<ColorScheme> toScheme(std::uint32_t v) {
  // The cast relies on ColorScheme using the portal's numbers: 0 for no preference, 1 for dark, 2
  // for light. Larger values count as no answer.
  if (v > 2) return std::nullopt;
  return static_cast<ColorScheme>(v);
}

std::optional<ColorScheme> readPortal(DBusConnection* conn, int timeoutMs) {
  // Read is tried only if ReadOne is an unknown method, so a portal that does not respond costs
  // one time-out, not two.
  for (const char* method : {"ReadOne", "Read"}) {
    DBusMessage* msg = dbus_message_new_method_call(kPortalName, kPortalPath, kSettingsIface, method);
    if (msg == nullptr) return std::nullopt;
    const char* ns = kAppearanceNS;
    const char* key = kColorSchemeKey;
    dbus_message_append_args(msg, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, msg, timeoutMs, &err);
    dbus_message_unref(msg);
    if (reply == nullptr) {
      // An older portal lacks ReadOne; anything else (no portal, time-out) ends the attempt.
      bool unknown = dbus_error_has_name(&err, DBUS_ERROR_UNKNOWN_METHOD);
      dbus_error_free(&err);
      if (unknown) continue;
      return std::nullopt;
    }
    std::optional<ColorScheme> out;
    DBusMessageIter it;
    if (dbus_message_iter_init(reply, &it)) {
      if (auto v = readU32(&it)) out = toScheme(*v);
    }
    dbus_message_unref(reply);
    return out;
  }
  return std::nullopt;
}

#endif  // VELMORA_HAVE_DBUS

std::optional<bool> readIniFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return GtkSettingsDark(ss.str());
}

}  // namespace

// Opens and closes its own connection on each call and blocks for the reply. An empty result means
// no usable answer, which differs from an explicit NoPreference.
std::optional<ColorScheme> PortalColorScheme(int timeoutMs) {
#ifdef VELMORA_HAVE_DBUS
  DBusConnection* conn = openSessionBus();
  if (conn == nullptr) return std::nullopt;
  auto out = readPortal(conn, timeoutMs);
  closeBus(conn);
  return out;
#else
  (void)timeoutMs;
  return std::nullopt;
#endif
}

bool GtkThemeNameIsDark(std::string_view name) {
  std::string n = lower(core::TrimmedCopy(name));
  if (n.empty()) return false;
  // "Adwaita:dark" names a variant; otherwise a "-dark" or "_dark" suffix word.
  if (n.ends_with(":dark")) return true;
  // The markers match anywhere in the name, so "Adwaita-dark-hdpi" is dark too, while a bare
  // "dark" is not.
  for (std::string_view marker : {"-dark", "_dark", " dark"}) {
    if (n.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Returns empty when neither key is present, so the caller can try another source. Section headers
// are skipped rather than tracked, and the last occurrence of a repeated key wins.
std::optional<bool> GtkSettingsDark(std::string_view ini) {
  std::optional<bool> prefer, themeDark;
  std::istringstream in{std::string(ini)};
  for (std::string line; std::getline(in, line);) {
    std::string t = core::TrimmedCopy(line);
    if (t.empty() || t[0] == '#' || t[0] == ';' || t[0] == '[') continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = lower(core::TrimmedCopy(t.substr(0, eq)));
    std::string val = core::TrimmedCopy(t.substr(eq + 1));
    if (key == "gtk-application-prefer-dark-theme") {
      std::string v = lower(val);
      prefer = v == "1" || v == "true" || v == "yes";
    } else if (key == "gtk-theme-name") {
      // Strips one pair of quotes, as a trailing quote would hide a ":dark" ending.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      themeDark = GtkThemeNameIsDark(val);
    }
  }
  // A true preference beats the theme name, but a false one does not: prefer 0 with theme
  // "Adwaita-dark" gives dark. Prefer 0 with no theme gives false, not empty.
  if (prefer && *prefer) return true;
  if (themeDark) return *themeDark;
  return prefer;
}

std::optional<bool> GtkPreferDark() {
  // A non-empty GTK_THEME settles the matter, even when it names a light theme; the files are then
  // not read.
  if (const char* t = std::getenv("GTK_THEME"); t != nullptr && *t != 0) return GtkThemeNameIsDark(t);
  std::string cfg = UserConfigDir();
  if (cfg.empty()) return std::nullopt;
  for (const char* dir : {"/gtk-4.0/settings.ini", "/gtk-3.0/settings.ini"}) {
    // A GTK 4 file with neither key yields empty, so the GTK 3 file is still consulted.
    if (auto v = readIniFile(cfg + dir)) return v;
  }
  return std::nullopt;
}

std::optional<bool> GtkSettingsEnableAnimations(std::string_view ini) {
  std::optional<bool> out;
  std::istringstream in{std::string(ini)};
  for (std::string line; std::getline(in, line);) {
    std::string t = core::TrimmedCopy(line);
    if (t.empty() || t[0] == '#' || t[0] == ';' || t[0] == '[') continue;
    auto eq = t.find('=');
    if (eq == std::string::npos || lower(core::TrimmedCopy(t.substr(0, eq))) != "gtk-enable-animations") continue;
    std::string v = lower(core::TrimmedCopy(t.substr(eq + 1)));
    // Only 0, false and no turn animations off; any other text, even an empty value, counts as on.
    out = !(v == "0" || v == "false" || v == "no");
  }
  return out;
}

bool SystemReducesMotion() {
  std::string cfg = UserConfigDir();
  if (cfg.empty()) return false;
  for (const char* dir : {"/gtk-4.0/settings.ini", "/gtk-3.0/settings.ini"}) {
    std::ifstream f(cfg + dir);
    if (!f) continue;
    std::stringstream ss;
    ss << f.rdbuf();
    // The first file that has the key decides, and the sense is inverted: gtk-enable-animations=0
    // returns true. With no file or key, motion is not reduced.
    if (auto on = GtkSettingsEnableAnimations(ss.str())) return !*on;
  }
  return false;
}

SystemAppearance ReadSystemAppearance(int portalTimeoutMs) {
  SystemAppearance a;
  // NoPreference is treated like a missing portal, so GTK settings can still select dark. If they
  // are silent too, the default SystemAppearance is returned.
  if (auto s = PortalColorScheme(portalTimeoutMs); s && *s != ColorScheme::NoPreference) {
    a.Dark = *s == ColorScheme::PreferDark;
    return a;
  }
  if (auto g = GtkPreferDark()) a.Dark = *g;
  return a;
}

struct AppearanceWatcher::Impl {
  // Written by the destroying thread and polled by the watcher thread, hence atomic.
  std::atomic<bool> stop{false};
  std::thread th;
};

// The callback runs on the watcher thread and must not destroy the watcher, since the destructor
// would then join its own thread.
std::unique_ptr<AppearanceWatcher> AppearanceWatcher::Start(std::function<void(SystemAppearance)> onChange) {
  std::unique_ptr<AppearanceWatcher> w(new AppearanceWatcher());
  w->impl_ = std::make_unique<Impl>();
#ifdef VELMORA_HAVE_DBUS
  Impl* impl = w->impl_.get();
  // The thread keeps a plain pointer to Impl, which stays valid because the destructor joins
  // before impl_ is freed.
  impl->th = std::thread([impl, onChange = std::move(onChange)] {
    DBusConnection* conn = openSessionBus();
    if (conn == nullptr) return;
    // The rule narrows signals to the appearance namespace but not to one key, so the key is
    // compared again below.
    std::string rule = std::string("type='signal',interface='") + kSettingsIface + "',member='SettingChanged',path='" +
                       kPortalPath + "',arg0='" + kAppearanceNS + "'";
    dbus_bus_add_match(conn, rule.c_str(), nullptr);
    dbus_connection_flush(conn);
    while (!impl->stop.load()) {
      // Waits at most 200 ms for traffic, which bounds how long an idle thread takes to notice
      // stop.
      if (!dbus_connection_read_write(conn, 200)) break;  // disconnected
      while (DBusMessage* msg = dbus_connection_pop_message(conn)) {
        if (dbus_message_is_signal(msg, kSettingsIface, "SettingChanged")) {
          DBusMessageIter it;
          const char* ns = nullptr;
          const char* key = nullptr;
          if (dbus_message_iter_init(msg, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) {
            // The strings read here belong to the message, so they are used only before the unref
            // below.
            dbus_message_iter_get_basic(&it, &ns);
            if (dbus_message_iter_next(&it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) {
              dbus_message_iter_get_basic(&it, &key);
              if (dbus_message_iter_next(&it) && ns != nullptr && key != nullptr &&
                  std::string_view(ns) == kAppearanceNS && std::string_view(key) == kColorSchemeKey) {
                if (auto v = readU32(&it); v && onChange) {
                  SystemAppearance a;
                  // 0 means the portal has no preference, so GTK is asked again, with light as the
                  // last resort. Otherwise 1 is dark and other values are light.
                  if (*v == 0) {
                    a = SystemAppearance{GtkPreferDark().value_or(false), false};
                  } else {
                    a.Dark = *v == 1;
                  }
                  onChange(a);
                }
              }
            }
          }
        }
        dbus_message_unref(msg);
      }
    }
    closeBus(conn);
  });
#else
  (void)onChange;
#endif
  return w;
}

AppearanceWatcher::~AppearanceWatcher() {
  if (!impl_) return;
  impl_->stop = true;
  // Not joinable in a build without D-Bus, where no thread was started.
  if (impl_->th.joinable()) impl_->th.join();
}

}  // namespace platform
