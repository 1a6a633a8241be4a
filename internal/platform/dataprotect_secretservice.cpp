// The Secret Service half of the data protection, through libsecret. Items
// carry one attribute, the random reference kept in the blob, under our own
// schema; nothing else about the user or the data directory is stored there.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "internal/core/encoding.h"
#include "internal/platform/dataprotect.h"
#include "internal/platform/sharedlib.h"

#ifdef VELMORA_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace platform::secretservice {

bool SessionBusConfigured() {
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr != nullptr && *addr != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

#ifdef VELMORA_HAVE_LIBSECRET

namespace {

// libsecret is opened when the device key is first stored or read (it brings
// GLib and GIO with it, which nothing else here needs).
struct SecretAPI {
  decltype(&::secret_service_get_sync) service_get_sync;
  decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync;
  decltype(&::secret_collection_get_locked) collection_get_locked;
  decltype(&::secret_password_store_sync) password_store_sync;
  decltype(&::secret_password_lookup_sync) password_lookup_sync;
  decltype(&::secret_password_clear_sync) password_clear_sync;
  decltype(&::secret_password_free) password_free;
  decltype(&::g_error_free) error_free;
  decltype(&::g_object_unref) object_unref;
};

// The table, or the reason libsecret cannot be used.
core::Result<const SecretAPI*> secretLib() {
  static const core::Result<const SecretAPI*> loaded = []() -> core::Result<const SecretAPI*> {
    static SharedLibrary lib("libsecret-1.so.0");
    static SecretAPI a{};
    if (auto st = lib.Open(); !st) return core::Fail("data protection: Secret Service: " + st.error().Message());
    if (!lib.Bind(a.service_get_sync, "secret_service_get_sync") ||
        !lib.Bind(a.collection_for_alias_sync, "secret_collection_for_alias_sync") ||
        !lib.Bind(a.collection_get_locked, "secret_collection_get_locked") ||
        !lib.Bind(a.password_store_sync, "secret_password_store_sync") ||
        !lib.Bind(a.password_lookup_sync, "secret_password_lookup_sync") ||
        !lib.Bind(a.password_clear_sync, "secret_password_clear_sync") ||
        !lib.Bind(a.password_free, "secret_password_free") || !lib.Bind(a.error_free, "g_error_free") ||
        !lib.Bind(a.object_unref, "g_object_unref")) {
      return core::Fail(std::string("data protection: Secret Service: libsecret-1.so.0 lacks a function we call"));
    }
    return &a;
  }();
  return loaded;
}

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.velmora.DeviceKey",
      SECRET_SCHEMA_NONE,
      {{"velmora-device-key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

core::Error serviceError(const SecretAPI& lib, std::string_view what, GError* err) {
  std::string text = "data protection: Secret Service: ";
  text.append(what);
  if (err != nullptr) {
    text.append(": ").append(err->message != nullptr ? err->message : "unknown error");
    lib.error_free(err);
  }
  return core::Error(std::move(text));
}

// Whether the default collection exists and is unlocked, asked without any
// prompt: storing into a missing or locked collection would make the service
// ask the user (create or unlock a keyring), and the device key needs no
// interaction; the caller then keeps the file form.
core::Status defaultCollectionOpen(const SecretAPI& lib) {
  GError* err = nullptr;
  SecretService* svc = lib.service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (svc == nullptr) return core::Fail(serviceError(lib, "connecting", err));
  SecretCollection* col = lib.collection_for_alias_sync(svc, "default", SECRET_COLLECTION_NONE, nullptr, &err);
  lib.object_unref(svc);
  if (col == nullptr) return core::Fail(serviceError(lib, "no default collection", err));
  const bool locked = lib.collection_get_locked(col) != FALSE;
  lib.object_unref(col);
  if (locked) return core::Fail(serviceError(lib, "the default collection is locked", nullptr));
  return core::Ok();
}

}  // namespace

core::Status Store(std::string_view ref, std::span<const std::uint8_t> secret) {
  // The item holds the bytes as hexadecimal text; the text is wiped after use.
  auto lib = secretLib();
  if (!lib) return core::Fail(lib.error());
  if (auto open = defaultCollectionOpen(**lib); !open) return open;
  const std::string r(ref);
  static constexpr char kDigits[] = "0123456789abcdef";
  core::SecretBytes hex(2 * secret.size() + 1);  // NUL-terminated
  for (std::size_t i = 0; i < secret.size(); ++i) {
    hex.data()[2 * i] = static_cast<std::uint8_t>(kDigits[secret[i] >> 4]);
    hex.data()[2 * i + 1] = static_cast<std::uint8_t>(kDigits[secret[i] & 0x0f]);
  }
  GError* err = nullptr;
  const gboolean ok = (*lib)->password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Velmora device key",
                                                  reinterpret_cast<const gchar*>(hex.data()), nullptr, &err,
                                                  "velmora-device-key", r.c_str(), nullptr);
  if (!ok) return core::Fail(serviceError(**lib, "storing the device key", err));
  return core::Ok();
}

core::Result<core::SecretBytes> Lookup(std::string_view ref) {
  if (!SessionBusConfigured()) {
    return core::Fail(
        "data protection: the device key is kept by the desktop's Secret Service, but no session bus is "
        "configured (DBUS_SESSION_BUS_ADDRESS)");
  }
  auto lib = secretLib();
  if (!lib) return core::Fail(lib.error());
  const std::string r(ref);
  GError* err = nullptr;
  gchar* text = (*lib)->password_lookup_sync(schema(), nullptr, &err, "velmora-device-key", r.c_str(), nullptr);
  if (err != nullptr) return core::Fail(serviceError(**lib, "reading the device key", err));
  if (text == nullptr) {
    return core::Fail("data protection: the Secret Service holds no device key " + r +
                      " (a data directory copied from another account or machine does not carry its "
                      "device key)");
  }
  auto decoded = core::HexDecode(text);
  (*lib)->password_free(text);
  if (!decoded) return core::Fail("data protection: the Secret Service item " + r + " is damaged");
  core::SecretBytes out{std::span<const std::uint8_t>(*decoded)};
  core::Wipe(*decoded);
  return out;
}

core::Status Remove(std::string_view ref) {
  if (!SessionBusConfigured()) return core::Ok();
  auto lib = secretLib();
  if (!lib) return core::Fail(lib.error());
  const std::string r(ref);
  GError* err = nullptr;
  (void)(*lib)->password_clear_sync(schema(), nullptr, &err, "velmora-device-key", r.c_str(), nullptr);
  if (err != nullptr) return core::Fail(serviceError(**lib, "removing the device key", err));
  return core::Ok();
}

#else  // no libsecret in this build: the service is never used

core::Status Store(std::string_view, std::span<const std::uint8_t>) {
  return core::Fail("data protection: this build has no Secret Service support");
}

core::Result<core::SecretBytes> Lookup(std::string_view) {
  return core::Fail("data protection: the device key is kept by a Secret Service, which this build cannot reach");
}

core::Status Remove(std::string_view) { return core::Ok(); }

#endif

}  // namespace platform::secretservice
