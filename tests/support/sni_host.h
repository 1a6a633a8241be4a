// Plays the desktop panel for tray tests: a private session bus
// (dbus-daemon --session), a StatusNotifierWatcher that records the items
// registering with it, and a host that reads an item's tooltip and menu and
// clicks its entries.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include "tests/support/private_bus.h"

namespace testsupport {

// The connection is private, so whoever receives it must close it before dropping the last
// reference. Returns null when connecting or registering fails.
inline DBusConnection* connectBus(const std::string& address) {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  if (c == nullptr || !dbus_bus_register(c, &err)) {
    dbus_error_free(&err);
    return nullptr;
  }
  return c;
}

// The panel's side: owns org.kde.StatusNotifierWatcher and records the
// items that register with it.
struct Watcher {
  DBusConnection* conn = nullptr;
  std::thread loop;
  std::atomic<bool> stop{false};
  std::mutex mu;
  // Filled by the loop thread under mu; a test must hold mu while reading it.
  std::vector<std::string> items;

  // On failure no thread is started and items stays empty: conn is null if the bus was not
  // reached, and set if only the name was refused. The destructor copes with both.
  explicit Watcher(const std::string& address) {
    conn = connectBus(address);
    if (conn == nullptr) return;
    DBusError err;
    dbus_error_init(&err);
    // With DO_NOT_QUEUE a name that is already owned is refused at once instead of being waited
    // for, so only PRIMARY_OWNER means this watcher will receive registrations.
    if (dbus_bus_request_name(conn, "org.kde.StatusNotifierWatcher", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      dbus_error_free(&err);
      return;
    }
    loop = std::thread([this] {
      // The 50 ms limit bounds how long the thread takes to notice stop; a lost connection ends
      // the loop too.
      while (!stop && dbus_connection_read_write(conn, 50)) {
        while (DBusMessage* m = dbus_connection_pop_message(conn)) {
          if (dbus_message_is_method_call(m, "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem")) {
            const char* name = nullptr;
            dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
            {
              std::lock_guard l(mu);
              // The name points into the message, so it is copied before the unref below.
              // Recording it before replying means that an item which has its reply is already in
              // the list.
              items.emplace_back(name ? name : "");
            }
            DBusMessage* r = dbus_message_new_method_return(m);
            dbus_connection_send(conn, r, nullptr);
            dbus_message_unref(r);
          }
          dbus_message_unref(m);
        }
      }
    });
  }
  ~Watcher() {
    stop = true;
    // The thread uses conn until it ends, so it is joined before the connection is closed.
    if (loop.joinable()) loop.join();
    if (conn) {
      dbus_connection_close(conn);
      dbus_connection_unref(conn);
    }
  }
};

// A menu node as read back from GetLayout.
struct Node {
  int id = 0;
  std::string label, type;
  bool enabled = true;
  std::vector<Node> children;
};

// Expects st on a struct of id, property dictionary and array of children, read in that order.
// Calls itself for each child, so the whole tree below the entry is returned.
inline Node readNode(DBusMessageIter* st) {
  Node n;
  DBusMessageIter s;
  dbus_message_iter_recurse(st, &s);
  dbus_int32_t id = 0;
  dbus_message_iter_get_basic(&s, &id);
  n.id = id;
  dbus_message_iter_next(&s);
  DBusMessageIter dict;
  dbus_message_iter_recurse(&s, &dict);
  for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
    DBusMessageIter e, v;
    dbus_message_iter_recurse(&dict, &e);
    const char* key = nullptr;
    dbus_message_iter_get_basic(&e, &key);
    dbus_message_iter_next(&e);
    dbus_message_iter_recurse(&e, &v);
    // The variant's type is checked before its value is read, because get_basic writes whatever
    // type is there into the variable it is given.
    if (dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_STRING) {
      const char* val = nullptr;
      dbus_message_iter_get_basic(&v, &val);
      if (std::string(key) == "label") n.label = val;
      if (std::string(key) == "type") n.type = val;
    } else if (dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_BOOLEAN && std::string(key) == "enabled") {
      dbus_bool_t b = true;
      dbus_message_iter_get_basic(&v, &b);
      n.enabled = b;
    }
  }
  dbus_message_iter_next(&s);
  DBusMessageIter kids;
  dbus_message_iter_recurse(&s, &kids);
  for (; dbus_message_iter_get_arg_type(&kids) == DBUS_TYPE_VARIANT; dbus_message_iter_next(&kids)) {
    DBusMessageIter v;
    // Each child is a struct wrapped in a variant; stepping into the variant leaves v on the
    // struct, as readNode expects.
    dbus_message_iter_recurse(&kids, &v);
    n.children.push_back(readNode(&v));
  }
  return n;
}

struct Host {
  DBusConnection* conn;
  std::string item;
  // Blocks for up to 5 seconds. The caller owns the reply and must unref it. Without one the test
  // is marked failed but goes on, and null is returned, so callers check before reading.
  DBusMessage* call(const char* path, const char* iface, const char* member,
                    const std::function<void(DBusMessageIter*)>& fill) {
    DBusMessage* m = dbus_message_new_method_call(item.c_str(), path, iface, member);
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    fill(&it);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* r = dbus_connection_send_with_reply_and_block(conn, m, 5000, &err);
    dbus_message_unref(m);
    if (r == nullptr) {
      ADD_FAILURE() << member << ": " << (err.message ? err.message : "no reply");
      dbus_error_free(&err);
    }
    return r;
  }
  std::string tooltip() {
    DBusMessage* r = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get", [](DBusMessageIter* it) {
      const char* iface = "org.kde.StatusNotifierItem";
      const char* prop = "ToolTip";
      dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &iface);
      dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &prop);
    });
    if (!r) return "";
    DBusMessageIter it, v, st;
    // The reply is a variant holding a struct of icon name, pixmaps, title and text; two levels
    // are entered and two fields skipped to reach the title.
    dbus_message_iter_init(r, &it);
    dbus_message_iter_recurse(&it, &v);
    dbus_message_iter_recurse(&v, &st);
    dbus_message_iter_next(&st);  // icon name
    dbus_message_iter_next(&st);  // pixmaps
    const char* title = "";
    dbus_message_iter_get_basic(&st, &title);
    // Copied because title points into the reply, which is released next.
    std::string out = title;
    dbus_message_unref(r);
    return out;
  }
  Node layout() {
    DBusMessage* r = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", [](DBusMessageIter* it) {
      // Parent 0 is the menu's root and depth -1 asks for all levels; the empty name list below
      // asks for every property.
      dbus_int32_t parent = 0, depth = -1;
      dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &parent);
      dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &depth);
      DBusMessageIter a;
      dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "s", &a);
      dbus_message_iter_close_container(it, &a);
    });
    // A failed call gives a node without children, which looks like an empty menu, but call has
    // already marked the test failed.
    if (!r) return {};
    DBusMessageIter it;
    dbus_message_iter_init(r, &it);
    dbus_message_iter_next(&it);  // revision
    Node n = readNode(&it);
    dbus_message_unref(r);
    return n;
  }
  // Takes an id as found by layout and returns after the item has replied or the call has failed.
  // The event data and timestamp are required by the signature and carry only an empty string and
  // 0.
  void click(int id) {
    DBusMessage* r = call("/MenuBar", "com.canonical.dbusmenu", "Event", [id](DBusMessageIter* it) {
      dbus_int32_t i = id;
      const char* ev = "clicked";
      dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &i);
      dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &ev);
      DBusMessageIter v;
      dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "s", &v);
      const char* empty = "";
      dbus_message_iter_append_basic(&v, DBUS_TYPE_STRING, &empty);
      dbus_message_iter_close_container(it, &v);
      dbus_uint32_t t = 0;
      dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &t);
    });
    if (r) dbus_message_unref(r);
  }
  void activate() {
    DBusMessage* r = call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", [](DBusMessageIter* it) {
      dbus_int32_t x = 0, y = 0;
      dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &x);
      dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &y);
    });
    if (r) dbus_message_unref(r);
  }
};

}  // namespace testsupport
