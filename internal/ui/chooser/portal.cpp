/*
 * Asks the desktop portal over D-Bus to show its file dialog and turns the answer into local
 * paths. PortalOpenFile opens a private bus connection, subscribes to the Response signal of a
 * request path it works out beforehand, sends the call, then polls until the signal arrives or the
 * context is done. The result has three forms: nullopt when no portal can be used, a failure when
 * the portal went wrong, and a list that is empty when the user cancelled or the caller gave up.
 * Small holder structs release the connection, messages and error on each return path.
 */
#include "internal/ui/chooser/portal.h"

#include <dbus/dbus.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>

namespace workspace {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";

// Errors that mean "no portal here": the caller falls back to its own dialog.
bool noPortal(const DBusError& err) {
  // The no-reply and timeout errors are in the list too, so a portal that does not answer the call
  // in time is treated like an absent one.
  for (const char* name : {DBUS_ERROR_SERVICE_UNKNOWN, DBUS_ERROR_NAME_HAS_NO_OWNER, DBUS_ERROR_UNKNOWN_METHOD,
                           DBUS_ERROR_UNKNOWN_OBJECT, DBUS_ERROR_UNKNOWN_INTERFACE, DBUS_ERROR_NO_REPLY,
                           DBUS_ERROR_TIMEOUT, DBUS_ERROR_SPAWN_CHILD_EXITED, DBUS_ERROR_SPAWN_EXEC_FAILED}) {
    if (dbus_error_has_name(&err, name)) return true;
  }
  return false;
}

// Adds one key and variant pair to an open a{sv} array. `value` is the address of the value, as
// libdbus expects for basic types: a `const char**` for a string, a `dbus_bool_t*` for a boolean.
// Containers must be closed in the reverse order of opening.
void appendVariant(DBusMessageIter* dict, const char* key, int type, const void* value) {
  DBusMessageIter entry, var;
  // D-Bus type codes are ASCII characters, so the code itself serves as a one-letter signature.
  const char sig[2] = {char(type), 0};
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, sig, &var);
  dbus_message_iter_append_basic(&var, type, value);
  dbus_message_iter_close_container(&entry, &var);
  dbus_message_iter_close_container(dict, &entry);
}

// A byte string ending in NUL ("ay"), as the portal takes a folder.
void appendBytes(DBusMessageIter* dict, const char* key, const std::string& value) {
  DBusMessageIter entry, var, arr;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "ay", &var);
  dbus_message_iter_open_container(&var, DBUS_TYPE_ARRAY, "y", &arr);
  // Runs one step past the last character to append the closing NUL: "/tmp" is sent as 5 bytes.
  for (std::size_t i = 0; i <= value.size(); i++) {
    const unsigned char b = i < value.size() ? static_cast<unsigned char>(value[i]) : 0;
    dbus_message_iter_append_basic(&arr, DBUS_TYPE_BYTE, &b);
  }
  dbus_message_iter_close_container(&var, &arr);
  dbus_message_iter_close_container(&entry, &var);
  dbus_message_iter_close_container(dict, &entry);
}

// "filters": a(sa(us)), each pattern a glob of type 0 ("*.png").
void appendFilters(DBusMessageIter* dict, const std::vector<FileFilter>& filters) {
  DBusMessageIter entry, var, arr;
  const char* key = "filters";
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a(sa(us))", &var);
  dbus_message_iter_open_container(&var, DBUS_TYPE_ARRAY, "(sa(us))", &arr);
  for (const auto& f : filters) {
    DBusMessageIter st, pats;
    // Structs and dict entries take no signature of their own; arrays and variants must state what
    // they contain.
    dbus_message_iter_open_container(&arr, DBUS_TYPE_STRUCT, nullptr, &st);
    const char* name = f.Name.c_str();
    dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &name);
    dbus_message_iter_open_container(&st, DBUS_TYPE_ARRAY, "(us)", &pats);
    for (const auto& e : f.Extensions) {
      // Globs match case-sensitively: offer both cases of each extension.
      std::string lowerCase = e, upperCase = e;
      for (char& ch : lowerCase) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      for (char& ch : upperCase) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      std::vector<std::string> cases{lowerCase};
      // "png" yields "*.png" and "*.PNG", while an extension without letters, such as "001",
      // yields a single pattern.
      if (upperCase != lowerCase) cases.push_back(upperCase);
      for (const std::string& x : cases) {
        DBusMessageIter pat;
        const dbus_uint32_t kind = 0;
        const std::string glob = "*." + x;
        const char* g = glob.c_str();
        dbus_message_iter_open_container(&pats, DBUS_TYPE_STRUCT, nullptr, &pat);
        dbus_message_iter_append_basic(&pat, DBUS_TYPE_UINT32, &kind);
        dbus_message_iter_append_basic(&pat, DBUS_TYPE_STRING, &g);
        dbus_message_iter_close_container(&pats, &pat);
      }
    }
    dbus_message_iter_close_container(&st, &pats);
    dbus_message_iter_close_container(&arr, &st);
  }
  dbus_message_iter_close_container(&var, &arr);
  dbus_message_iter_close_container(&entry, &var);
  dbus_message_iter_close_container(dict, &entry);
}

// The Response signal's body: u response, a{sv} results with "uris" as.
core::Result<std::vector<std::string>> parseResponse(DBusMessage* m) {
  DBusMessageIter it;
  // The type is checked before reading because dbus_message_iter_get_basic writes whatever type is
  // there into the given variable.
  if (!dbus_message_iter_init(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32) {
    return core::Fail("file chooser portal: malformed response");
  }
  dbus_uint32_t code = 0;
  dbus_message_iter_get_basic(&it, &code);
  // Code 1 is the user's cancel, which is an empty list and not a failure.
  if (code == 1) return std::vector<std::string>{};
  if (code != 0) return core::Fail("file chooser portal: the dialog ended without an answer");
  std::vector<std::string> out;
  if (!dbus_message_iter_next(&it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return out;
  DBusMessageIter dict;
  dbus_message_iter_recurse(&it, &dict);
  // The iterator reports an invalid type at the end of the array, which ends the loop; the inner
  // loop over strings stops the same way.
  for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
    DBusMessageIter entry, var, arr;
    dbus_message_iter_recurse(&dict, &entry);
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    // The last test also moves the entry from its key to its value, so it has to run after the key
    // comparison and before the recursion below.
    if (key == nullptr || std::strcmp(key, "uris") != 0 || !dbus_message_iter_next(&entry)) continue;
    dbus_message_iter_recurse(&entry, &var);
    if (dbus_message_iter_get_arg_type(&var) != DBUS_TYPE_ARRAY) continue;
    dbus_message_iter_recurse(&var, &arr);
    for (; dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRING; dbus_message_iter_next(&arr)) {
      const char* uri = nullptr;
      dbus_message_iter_get_basic(&arr, &uri);
      // URIs that do not map to a local path come back empty and are left out, so the list can be
      // shorter than what the portal sent.
      if (std::string p = pathFromFileURI(uri ? uri : ""); !p.empty()) out.push_back(std::move(p));
    }
  }
  return out;
}

// Owns a private connection. libdbus requires such a connection to be closed before its last
// reference is dropped, hence both calls in this order; a shared connection must not be put in
// here, as it may not be closed by its users.
struct connection {
  DBusConnection* c = nullptr;
  ~connection() {
    if (c != nullptr) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
    }
  }
};

// Owns one reference to a message, and may stay null when a call yields none.
struct message {
  DBusMessage* m = nullptr;
  ~message() {
    if (m != nullptr) dbus_message_unref(m);
  }
};

// libdbus requires an error to be initialised before it is passed to a call, and freed to release
// the message text it may hold.
struct dbusError {
  DBusError e;
  dbusError() { dbus_error_init(&e); }
  ~dbusError() { dbus_error_free(&e); }
};

}  // namespace

std::string pathFromFileURI(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (!uri.starts_with(scheme)) return {};
  uri.remove_prefix(scheme.size());
  // An authority, if any, is the local host.
  const std::size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return {};
  uri.remove_prefix(slash);
  std::string out;
  for (std::size_t i = 0; i < uri.size(); i++) {
    // Only a percent sign followed by two hex digits is decoded; otherwise it is copied as it
    // stands, so "/50%" survives. The digit checks also mean stoi has valid input and cannot
    // throw.
    if (uri[i] == '%' && i + 2 < uri.size() && std::isxdigit(static_cast<unsigned char>(uri[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(uri[i + 2]))) {
      out += char(std::stoi(std::string(uri.substr(i + 1, 2)), nullptr, 16));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += uri[i];
    }
  }
  // A decoded %00 would cut the path short in C interfaces, so the whole URI is refused.
  if (out.find('\0') != std::string::npos) return {};
  return out;
}

core::Result<std::optional<std::vector<std::string>>> PortalOpenFile(const core::Context& ctx,
                                                                     const FileChooserRequest& req) {
  // Declared before the messages, so the connection and the error are destroyed after them on each
  // return.
  dbusError err;
  connection conn;
  // The address is read now (libdbus's own bus look-up keeps the first one
  // it saw for the life of the process).
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr != nullptr && *addr != 0) {
    conn.c = dbus_connection_open_private(addr, &err.e);
    // A connection opened by address must register with the bus before use; dbus_bus_get_private
    // does that itself.
    if (conn.c != nullptr && !dbus_bus_register(conn.c, &err.e)) return std::nullopt;
  } else {
    conn.c = dbus_bus_get_private(DBUS_BUS_SESSION, &err.e);
  }
  if (conn.c == nullptr) return std::nullopt;
  // Connections from dbus_bus_get_private end the process by default when the bus goes away.
  // Turned off, a lost bus shows up as a failed read in the loop below.
  dbus_connection_set_exit_on_disconnect(conn.c, FALSE);

  std::string sender = dbus_bus_get_unique_name(conn.c);
  // Builds the sender part of the request path: the unique name ":1.42" becomes "1_42", as colons
  // and dots are not allowed in object paths.
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& ch : sender) {
    if (ch == '.') ch = '_';
  }
  std::random_device rd;
  const std::string token = "velmora" + std::to_string(rd()) + std::to_string(rd());
  // The path is worked out from the sender and token before the call, so the subscription can be
  // in place before the portal is able to answer. The same token must go out as handle_token
  // below.
  std::string handle = std::string(kPortalPath) + "/request/" + sender + "/" + token;
  const std::string match =
      std::string("type='signal',interface='") + kRequestIface + "',member='Response',path='" + handle + "'";
  // Passing an error makes this call wait for the bus to confirm the rule, so it is active before
  // the request is sent.
  dbus_bus_add_match(conn.c, match.c_str(), &err.e);
  if (dbus_error_is_set(&err.e)) return core::Fail(std::string("file chooser portal: ") + err.e.message);

  message call;
  call.m = dbus_message_new_method_call(kPortalName, kPortalPath, "org.freedesktop.portal.FileChooser",
                                        req.Save ? "SaveFile" : "OpenFile");
  DBusMessageIter args, dict;
  dbus_message_iter_init_append(call.m, &args);
  const char* parent = "";
  const char* title = req.Title.c_str();
  dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent);
  dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &title);
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
  const char* tok = token.c_str();
  appendVariant(&dict, "handle_token", DBUS_TYPE_STRING, &tok);
  // Copied into dbus_bool_t because libdbus reads a 32-bit value through the pointer, and a C++
  // bool is usually smaller.
  const dbus_bool_t multiple = req.Multiple, directory = req.Directories;
  if (req.Save) {
    // The portal's save dialog asks before it replaces a file itself.
    const char* name = req.SaveName.c_str();
    appendVariant(&dict, "current_name", DBUS_TYPE_STRING, &name);
    if (!req.StartDir.empty()) appendBytes(&dict, "current_folder", req.StartDir);
  } else {
    appendVariant(&dict, "multiple", DBUS_TYPE_BOOLEAN, &multiple);
    if (req.Directories) appendVariant(&dict, "directory", DBUS_TYPE_BOOLEAN, &directory);
  }
  // Filters go along for opening and saving files, but have no use when folders are chosen.
  if (!req.Filters.empty() && !req.Directories) appendFilters(&dict, req.Filters);
  dbus_message_iter_close_container(&args, &dict);

  message reply;
  // The 5000 ms cover only the portal's immediate reply with the request path. The user's choice
  // comes later as a signal and has no time limit here.
  reply.m = dbus_connection_send_with_reply_and_block(conn.c, call.m, 5000, &err.e);
  if (reply.m == nullptr) {
    if (noPortal(err.e)) return std::nullopt;
    return core::Fail(std::string("file chooser portal: ") + (err.e.message ? err.e.message : "no answer"));
  }
  const char* got = nullptr;
  if (dbus_message_get_args(reply.m, &err.e, DBUS_TYPE_OBJECT_PATH, &got, DBUS_TYPE_INVALID) && got != nullptr &&
      handle != got) {
    // An older portal names the request itself.
    handle = got;
    const std::string m2 =
        std::string("type='signal',interface='") + kRequestIface + "',member='Response',path='" + handle + "'";
    dbus_bus_add_match(conn.c, m2.c_str(), nullptr);
  }

  while (!ctx.Done()) {
    // Waits at most 200 ms for traffic, which bounds how long a cancelled context goes unnoticed.
    // It returns false once the connection is lost.
    if (!dbus_connection_read_write(conn.c, 200)) return core::Fail("file chooser portal: the session bus went away");
    // One read can queue several messages, so the queue is emptied before waiting again.
    while (DBusMessage* m = dbus_connection_pop_message(conn.c)) {
      // A popped message belongs to the caller; the holder releases it whether or not it is the
      // awaited one.
      message held{m};
      // The bus also delivers messages of its own to this connection, so interface, member and
      // path are all checked.
      if (dbus_message_is_signal(m, kRequestIface, "Response") && dbus_message_has_path(m, handle.c_str())) {
        auto paths = parseResponse(m);
        if (!paths) return core::Fail(paths.error());
        return std::optional<std::vector<std::string>>(std::move(*paths));
      }
    }
  }
  // The caller gave up: close the portal's dialog.
  message close;
  close.m = dbus_message_new_method_call(kPortalName, handle.c_str(), kRequestIface, "Close");
  dbus_message_set_no_reply(close.m, TRUE);
  dbus_connection_send(conn.c, close.m, nullptr);
  // Sending only queues the message; without the flush, the connection could be closed on return
  // before Close goes out.
  dbus_connection_flush(conn.c);
  // An empty list, not nullopt, so that giving up reads as a cancel and not as a missing portal
  // that calls for the fallback dialog.
  return std::optional<std::vector<std::string>>(std::vector<std::string>{});
}

}  // namespace workspace
