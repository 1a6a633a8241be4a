/*
 * Puts an icon with a menu into the desktop's tray by serving two D-Bus objects, the status item
 * and its menu, on a private session bus connection. Create connects, claims a bus name, registers
 * with the watcher and only then starts a thread that answers the desktop's calls through handle.
 * SetTooltip and SetMenu change the shared state under a mutex and then send a signal, after which
 * the desktop can read the new values back. Clicks travel the other way, from handle to the
 * callbacks in the options or the menu items. Built without D-Bus, Create fails.
 */
#include "internal/platform/tray.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#ifdef VELMORA_HAVE_DBUS
#include <dbus/dbus.h>
#endif

namespace platform {

namespace {

// handle routes calls by these two paths. The desktop learns the menu's path from the item's Menu
// property, so that property and the routing have to agree.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kPropsIface = "org.freedesktop.DBus.Properties";

// The menu flattened: node 0 is the root, every entry gets an id from 1.
struct MenuNode {
  TrayMenuItem item;  // without its children
  std::vector<int> children;
};

// Numbers entries in preorder through the shared counter `next`. With File holding Open and Quit,
// followed by Help, the ids are File 1, Open 2, Quit 3 and Help 4; the root lists 1 and 4. The
// items passed in are moved from.
void flatten(std::vector<TrayMenuItem>& items, int parent, std::map<int, MenuNode>& out, int& next) {
  for (auto& it : items) {
    const int id = next++;
    // The children are taken out before the item itself is moved, so the stored item carries none
    // and they live on only as ids.
    std::vector<TrayMenuItem> kids = std::move(it.Children);
    out[parent].children.push_back(id);
    out[id].item = std::move(it);
    flatten(kids, id, out, next);
  }
}

}  // namespace

#ifdef VELMORA_HAVE_DBUS

// The state behind a tray. `mu` guards tooltip, menu and revision, which the loop thread reads
// while other threads set them. opts, conn and busName are set in Create before the loop starts
// and stay unchanged until destruction, so they are read without the lock.
struct Tray::Impl {
  TrayOptions opts;
  DBusConnection* conn = nullptr;
  std::string busName;
  std::thread loop;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::string tooltip;
  // The root exists from the start, so a layout asked for before the first SetMenu is an empty
  // menu.
  std::map<int, MenuNode> menu{{0, MenuNode{}}};
  // Raised by each SetMenu; the desktop compares it to tell whether its copy of the layout is old.
  std::uint32_t revision = 1;

  // The loop uses conn, so it has to be joined before the connection is closed. Because of the
  // join, the tray must be destroyed from a thread other than the loop's own.
  ~Impl() {
    stop = true;
    if (loop.joinable()) loop.join();
    // A private connection needs an explicit close before its last reference is dropped. Early
    // failures in Create also end here, with no thread to join.
    if (conn) {
      dbus_connection_close(conn);
      dbus_connection_unref(conn);
    }
  }

  // ---- writing values ----
  static void variantString(DBusMessageIter* it, const char* sig, const std::string& s) {
    DBusMessageIter v;
    dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, sig, &v);
    const char* p = s.c_str();
    // The first letter of the signature doubles as the type code, so `sig` must be a single
    // string-like type such as "s" or "o".
    dbus_message_iter_append_basic(&v, sig[0], &p);
    dbus_message_iter_close_container(it, &v);
  }
  static void variantBool(DBusMessageIter* it, bool b) {
    DBusMessageIter v;
    dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "b", &v);
    // libdbus reads a boolean as a 32-bit dbus_bool_t, so the one-byte bool is widened before its
    // address is passed.
    dbus_bool_t x = b;
    dbus_message_iter_append_basic(&v, DBUS_TYPE_BOOLEAN, &x);
    dbus_message_iter_close_container(it, &v);
  }
  static void variantU32(DBusMessageIter* it, std::uint32_t u) {
    DBusMessageIter v;
    dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "u", &v);
    dbus_message_iter_append_basic(&v, DBUS_TYPE_UINT32, &u);
    dbus_message_iter_close_container(it, &v);
  }
  static void variantEmptyStrings(DBusMessageIter* it) {
    DBusMessageIter v, a;
    dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "as", &v);
    // An empty array is still opened and closed, because the variant has to hold a complete value
    // of its signature.
    dbus_message_iter_open_container(&v, DBUS_TYPE_ARRAY, "s", &a);
    dbus_message_iter_close_container(&v, &a);
    dbus_message_iter_close_container(it, &v);
  }
  // a(iiay): the icon as ARGB32 in network byte order.
  void pixmaps(DBusMessageIter* it) const {
    DBusMessageIter arr;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "(iiay)", &arr);
    const int n = opts.IconSize;
    // An icon whose byte count does not match its size is left out and the array stays empty. A 16
    // by 16 icon needs 16*16*4 = 1024 bytes.
    if (n > 0 && opts.IconRGBA.size() == std::size_t(n) * n * 4) {
      DBusMessageIter st, bytes;
      dbus_message_iter_open_container(&arr, DBUS_TYPE_STRUCT, nullptr, &st);
      dbus_int32_t w = n, h = n;
      dbus_message_iter_append_basic(&st, DBUS_TYPE_INT32, &w);
      dbus_message_iter_append_basic(&st, DBUS_TYPE_INT32, &h);
      std::vector<std::uint8_t> argb(opts.IconRGBA.size());
      // Alpha moves from last to first: the RGBA bytes 10, 20, 30, 255 become 255, 10, 20, 30.
      // Working byte by byte gives network order on any host.
      for (std::size_t i = 0; i + 3 < argb.size(); i += 4) {
        argb[i] = opts.IconRGBA[i + 3];
        argb[i + 1] = opts.IconRGBA[i];
        argb[i + 2] = opts.IconRGBA[i + 1];
        argb[i + 3] = opts.IconRGBA[i + 2];
      }
      const std::uint8_t* p = argb.data();
      dbus_message_iter_open_container(&st, DBUS_TYPE_ARRAY, "y", &bytes);
      dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &p, int(argb.size()));
      dbus_message_iter_close_container(&st, &bytes);
      dbus_message_iter_close_container(&arr, &st);
    }
    dbus_message_iter_close_container(it, &arr);
  }
  // Writes one property as a variant. A name without a branch writes nothing, which would leave
  // the message incomplete, so callers pass only names from kItemProps. The ToolTip branch takes
  // `mu` itself; a caller must not hold it.
  void itemProperty(DBusMessageIter* it, const std::string& name) const {
    if (name == "Category") {
      variantString(it, "s", "ApplicationStatus");
    } else if (name == "Id") {
      variantString(it, "s", opts.ID);
    } else if (name == "Title") {
      variantString(it, "s", opts.Title);
    } else if (name == "Status") {
      variantString(it, "s", "Active");
    } else if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
               name == "IconThemePath") {
      variantString(it, "s", "");
    } else if (name == "Menu") {
      variantString(it, "o", kMenuPath);
    } else if (name == "ItemIsMenu") {
      variantBool(it, false);
    } else if (name == "WindowId") {
      DBusMessageIter v;
      dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "i", &v);
      dbus_int32_t z = 0;
      dbus_message_iter_append_basic(&v, DBUS_TYPE_INT32, &z);
      dbus_message_iter_close_container(it, &v);
    } else if (name == "IconPixmap") {
      DBusMessageIter v;
      dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "a(iiay)", &v);
      pixmaps(&v);
      dbus_message_iter_close_container(it, &v);
    } else if (name == "ToolTip") {
      // (icon name, icon pixmaps, title, description)
      DBusMessageIter v, st, arr;
      dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "(sa(iiay)ss)", &v);
      dbus_message_iter_open_container(&v, DBUS_TYPE_STRUCT, nullptr, &st);
      const char* empty = "";
      dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &empty);
      // The pixmap array is empty but must be present, since the struct's signature fixes all four
      // fields.
      dbus_message_iter_open_container(&st, DBUS_TYPE_ARRAY, "(iiay)", &arr);
      dbus_message_iter_close_container(&st, &arr);
      std::string tip;
      {
        // SetTooltip may replace the text from another thread, so it is copied and the lock
        // released before the message is written.
        std::lock_guard l(mu);
        tip = tooltip;
      }
      const char* title = tip.c_str();
      dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &title);
      dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &empty);
      dbus_message_iter_close_container(&v, &st);
      dbus_message_iter_close_container(it, &v);
    }
  }
  // Used both to check the name in Get and to list the answer to GetAll. A name added here needs
  // its branch in itemProperty.
  static constexpr const char* kItemProps[] = {"Category",   "Id",      "Title", "Status",     "IconName",
                                               "IconPixmap", "ToolTip", "Menu",  "ItemIsMenu", "WindowId"};

  // a{sv} of one menu node (the lock is held).
  void nodeProps(DBusMessageIter* it, int id, const std::vector<std::string>& only) const {
    DBusMessageIter dict;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    // Writes one key and its value unless `only` is non-empty and lacks the key; an empty `only`
    // lets everything through.
    auto entry = [&](const char* key, auto&& write) {
      if (!only.empty() && std::find(only.begin(), only.end(), key) == only.end()) return;
      DBusMessageIter e;
      dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
      dbus_message_iter_append_basic(&e, DBUS_TYPE_STRING, &key);
      write(&e);
      dbus_message_iter_close_container(&dict, &e);
    };
    auto found = menu.find(id);
    // An unknown id yields an empty dictionary, which still has to be opened and closed to keep
    // the message well formed.
    if (found != menu.end()) {
      const MenuNode& n = found->second;
      if (id == 0 || !n.children.empty())
        entry("children-display", [](DBusMessageIter* e) { variantString(e, "s", "submenu"); });
      if (id != 0) {
        // A separator gets its type but no label or enabled state.
        if (n.item.Separator) {
          entry("type", [](DBusMessageIter* e) { variantString(e, "s", "separator"); });
        } else {
          std::string label = n.item.Label;
          if (!n.item.Detail.empty()) label += "  ·  " + n.item.Detail;
          // An underscore would mark a mnemonic.
          std::string escaped;
          // Each underscore is doubled to show as a plain one: "a_b" is sent as "a__b". The detail
          // has already been joined on, so it is escaped too.
          for (char ch : label) {
            escaped += ch;
            if (ch == '_') escaped += '_';
          }
          entry("label", [&](DBusMessageIter* e) { variantString(e, "s", escaped); });
          entry("enabled", [&](DBusMessageIter* e) { variantBool(e, !n.item.Disabled); });
        }
      }
    }
    dbus_message_iter_close_container(it, &dict);
  }
  // (ia{sv}av) of a node and its children down to `depth` (-1: all).
  void layout(DBusMessageIter* it, int id, int depth, const std::vector<std::string>& only) const {
    DBusMessageIter st, kids;
    dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
    dbus_int32_t i = id;
    dbus_message_iter_append_basic(&st, DBUS_TYPE_INT32, &i);
    nodeProps(&st, id, only);
    dbus_message_iter_open_container(&st, DBUS_TYPE_ARRAY, "v", &kids);
    auto found = menu.find(id);
    // Depth 0 writes the node with an empty child list. Depth 1 adds the direct children, each
    // written with depth 0; a negative depth is passed on as -1 and never runs out.
    if (depth != 0 && found != menu.end()) {
      for (int child : found->second.children) {
        DBusMessageIter v;
        dbus_message_iter_open_container(&kids, DBUS_TYPE_VARIANT, "(ia{sv}av)", &v);
        layout(&v, child, depth < 0 ? -1 : depth - 1, only);
        dbus_message_iter_close_container(&kids, &v);
      }
    }
    dbus_message_iter_close_container(&st, &kids);
    dbus_message_iter_close_container(it, &st);
  }

  // Hands a callback to opts.Dispatch when there is one; otherwise it runs right here, on the
  // thread that handled the message. An empty callback is dropped.
  void dispatch(std::function<void()> fn) {
    if (!fn) return;
    if (opts.Dispatch)
      opts.Dispatch(std::move(fn));
    else
      fn();
  }
  // Clicks on unknown or disabled ids are ignored.
  void clicked(int id) {
    std::function<void()> fn;
    {
      std::lock_guard l(mu);
      auto found = menu.find(id);
      if (found == menu.end() || found->second.item.Disabled) return;
      // The handler is copied and run after the lock is released. It may call SetMenu or
      // SetTooltip, which take the same non-recursive mutex, and SetMenu would destroy the stored
      // original.
      fn = found->second.item.OnClick;
    }
    dispatch(std::move(fn));
  }

  // Reads through a second iterator and leaves `it` in front of the array, so this has to be the
  // last argument read.
  static std::vector<std::string> readStrings(DBusMessageIter* it) {
    std::vector<std::string> out;
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return out;
    DBusMessageIter a;
    dbus_message_iter_recurse(it, &a);
    for (; dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_STRING; dbus_message_iter_next(&a)) {
      const char* s = nullptr;
      dbus_message_iter_get_basic(&a, &s);
      out.emplace_back(s);
    }
    return out;
  }

  // Calls `fill` before returning, so the lambdas passed in may capture locals by reference. A
  // null `fill` sends an answer without arguments.
  void reply(DBusMessage* m, const std::function<void(DBusMessageIter*)>& fill) {
    DBusMessage* r = dbus_message_new_method_return(m);
    if (!r) return;
    DBusMessageIter it;
    dbus_message_iter_init_append(r, &it);
    if (fill) fill(&it);
    dbus_connection_send(conn, r, nullptr);
    dbus_message_unref(r);
  }
  // Answers with an error so that the caller does not wait for its timeout. It also serves Get for
  // an item property that is not in kItemProps.
  void fail(DBusMessage* m) {
    DBusMessage* r = dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
    if (!r) return;
    dbus_connection_send(conn, r, nullptr);
    dbus_message_unref(r);
  }

  // The arguments of one method call, read in order: a missing argument, or
  // one of another type, reads as empty.
  struct callArgs {
    DBusMessageIter it;
    bool has = false;

    // With no arguments the iterator is unusable; `has` keeps the readers below away from it.
    explicit callArgs(DBusMessage* m) { has = dbus_message_iter_init(m, &it); }
    // Moves on only after a match, so an argument of another type stays in place for the next
    // reader.
    std::string str() {
      if (!has || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return "";
      const char* s = nullptr;
      dbus_message_iter_get_basic(&it, &s);
      dbus_message_iter_next(&it);
      return s;
    }
    int int32() {
      if (!has || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_INT32) return 0;
      dbus_int32_t v = 0;
      dbus_message_iter_get_basic(&it, &v);
      dbus_message_iter_next(&it);
      return v;
    }
    std::vector<std::string> strings() { return has ? readStrings(&it) : std::vector<std::string>{}; }
    // A list of menu item ids.
    std::vector<int> ids() {
      std::vector<int> out;
      if (has && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
        DBusMessageIter a;
        dbus_message_iter_recurse(&it, &a);
        for (; dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_INT32; dbus_message_iter_next(&a)) {
          dbus_int32_t v = 0;
          dbus_message_iter_get_basic(&a, &v);
          out.push_back(v);
        }
        // Steps past the array, so that strings() can read the property names that follow it in
        // GetGroupProperties.
        dbus_message_iter_next(&it);
      }
      return out;
    }
    // The ids of the "clicked" events in a list of (id, event, data, time).
    std::vector<int> clickedIDs() {
      std::vector<int> out;
      if (has && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
        DBusMessageIter a;
        dbus_message_iter_recurse(&it, &a);
        for (; dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&a)) {
          DBusMessageIter st;
          dbus_message_iter_recurse(&a, &st);
          dbus_int32_t id = 0;
          const char* ev = "";
          dbus_message_iter_get_basic(&st, &id);
          dbus_message_iter_next(&st);
          dbus_message_iter_get_basic(&st, &ev);
          if (std::string(ev) == "clicked") out.push_back(id);
        }
      }
      return out;
    }
  };

  // Entry point for every message taken off the connection, called by Create while it waits for
  // the watcher and by run afterwards. Signals and stray replies need no answer and are ignored.
  void handle(DBusMessage* m) {
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
    // libdbus returns null for a header field the message does not have, and a std::string cannot
    // be built from that.
    const std::string path = dbus_message_get_path(m) ? dbus_message_get_path(m) : "";
    const std::string iface = dbus_message_get_interface(m) ? dbus_message_get_interface(m) : "";
    const std::string member = dbus_message_get_member(m) ? dbus_message_get_member(m) : "";
    callArgs args(m);
    // Introspect is answered on any path, so it comes before the routing by path.
    if (member == "Introspect") return introspect(m, path);
    if (path == kItemPath) return handleItem(m, iface, member, args);
    if (path == kMenuPath) return handleMenu(m, iface, member, args);
    fail(m);
  }

  void introspect(DBusMessage* m, const std::string& path) {
    reply(m, [&](DBusMessageIter* it) {
      std::string xml = "<node><interface name=\"" + std::string(path == kMenuPath ? kMenuIface : kItemIface) +
                        "\"/><interface name=\"org.freedesktop.DBus.Properties\"/></node>";
      const char* p = xml.c_str();
      dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
    });
  }

  // The StatusNotifierItem: its properties and its activation.
  void handleItem(DBusMessage* m, const std::string& iface, const std::string& member, callArgs& args) {
    if (iface == kPropsIface && member == "Get") {
      // Get carries the interface name first and the property name second; the first is read only
      // to step past it.
      args.str();
      std::string name = args.str();
      bool known = std::find(std::begin(kItemProps), std::end(kItemProps), name) != std::end(kItemProps);
      if (!known) return fail(m);
      reply(m, [&](DBusMessageIter* it) { itemProperty(it, name); });
    } else if (iface == kPropsIface && member == "GetAll") {
      reply(m, [&](DBusMessageIter* it) {
        propertyDict(it, kItemProps, [&](DBusMessageIter* e, const char* name) { itemProperty(e, name); });
      });
    } else if (member == "Activate" || member == "SecondaryActivate") {
      // The answer is sent before the callback is dispatched, because without opts.Dispatch the
      // callback runs on this thread and would hold it up.
      reply(m, nullptr);
      dispatch(opts.OnActivate);
    } else if (member == "ContextMenu" || member == "Scroll" || member == "ProvideXdgActivationToken") {
      reply(m, nullptr);
    } else {
      fail(m);
    }
  }

  // The dbusmenu: its properties, its layout, the items' properties and the
  // clicks on them.
  void handleMenu(DBusMessage* m, const std::string& iface, const std::string& member, callArgs& args) {
    if (iface == kPropsIface && (member == "Get" || member == "GetAll")) {
      menuProperties(m, member, args);
    } else if (member == "GetLayout") {
      // The arguments share one cursor, so these reads must stay in the order of the call: parent,
      // depth, property names.
      int parent = args.int32();
      int depth = args.int32();
      std::vector<std::string> only = args.strings();
      reply(m, [&](DBusMessageIter* it) {
        // Revision and layout are read under one lock, so the number sent belongs to the tree sent
        // with it. SetMenu changes both under the same lock.
        std::lock_guard l(mu);
        dbus_uint32_t rev = revision;
        dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &rev);
        // A parent that does not exist falls back to the root.
        layout(it, menu.count(parent) ? parent : 0, depth, only);
      });
    } else if (member == "GetGroupProperties") {
      std::vector<int> ids = args.ids();
      std::vector<std::string> only = args.strings();
      groupProperties(m, std::move(ids), only);
    } else if (member == "Event") {
      int id = args.int32();
      std::string event = args.str();
      // As with Activate, the answer goes out before the handler runs. Events other than "clicked"
      // are only acknowledged.
      reply(m, nullptr);
      if (event == "clicked") clicked(id);
    } else if (member == "EventGroup") {
      std::vector<int> clickedIDs = args.clickedIDs();
      // The answer is an empty id list, sent before the clicks are run in the order received.
      reply(m, [](DBusMessageIter* it) {
        DBusMessageIter arr;
        dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "i", &arr);
        dbus_message_iter_close_container(it, &arr);
      });
      for (int id : clickedIDs) clicked(id);
    } else if (member == "AboutToShow") {
      reply(m, [](DBusMessageIter* it) {
        // False tells the desktop that no refresh is needed before showing: SetMenu stores the
        // whole tree at once and announces it itself.
        dbus_bool_t no = false;
        dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &no);
      });
    } else if (member == "AboutToShowGroup") {
      reply(m, [](DBusMessageIter* it) {
        // The answer has two id lists, the menus to refresh and the ids not found; both are sent
        // empty.
        for (int k = 0; k < 2; k++) {
          DBusMessageIter arr;
          dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "i", &arr);
          dbus_message_iter_close_container(it, &arr);
        }
      });
    } else {
      fail(m);
    }
  }

  // Get and GetAll of the menu's own properties.
  void menuProperties(DBusMessage* m, const std::string& member, callArgs& args) {
    // Steps past the interface name, which comes first in both Get and GetAll.
    args.str();
    std::string name = member == "Get" ? args.str() : "";
    auto prop = [](DBusMessageIter* it, const std::string& n) {
      if (n == "Version")
        variantU32(it, 3);
      else if (n == "TextDirection")
        variantString(it, "s", "ltr");
      else if (n == "Status")
        variantString(it, "s", "normal");
      else
        variantEmptyStrings(it);
    };
    if (member == "Get") {
      reply(m, [&](DBusMessageIter* it) { prop(it, name); });
      return;
    }
    static constexpr const char* kMenuProps[] = {"Version", "TextDirection", "Status", "IconThemePath"};
    reply(m, [&](DBusMessageIter* it) { propertyDict(it, kMenuProps, prop); });
  }

  // An a{sv} of the properties `names`, each value written by `value`.
  template <typename Names, typename Value>
  static void propertyDict(DBusMessageIter* it, const Names& names, Value&& value) {
    DBusMessageIter dict;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    for (const char* name : names) {
      DBusMessageIter e;
      dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
      dbus_message_iter_append_basic(&e, DBUS_TYPE_STRING, &name);
      value(&e, name);
      dbus_message_iter_close_container(&dict, &e);
    }
    dbus_message_iter_close_container(it, &dict);
  }

  // The properties of the items `ids` (every item when empty), each
  // limited to `only` when that is not empty.
  void groupProperties(DBusMessage* m, std::vector<int> ids, const std::vector<std::string>& only) {
    reply(m, [&](DBusMessageIter* it) {
      // Held for the whole list, as nodeProps requires; the ids are looked up in the same menu
      // they are collected from.
      std::lock_guard l(mu);
      if (ids.empty())
        for (const auto& [id, n] : menu) ids.push_back(id);
      DBusMessageIter arr;
      dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "(ia{sv})", &arr);
      for (int id : ids) {
        // Ids that are not in the menu are skipped, so the answer can be shorter than the request.
        if (!menu.count(id)) continue;
        DBusMessageIter st;
        dbus_message_iter_open_container(&arr, DBUS_TYPE_STRUCT, nullptr, &st);
        dbus_int32_t i = id;
        dbus_message_iter_append_basic(&st, DBUS_TYPE_INT32, &i);
        nodeProps(&st, id, only);
        dbus_message_iter_close_container(&arr, &st);
      }
      dbus_message_iter_close_container(it, &arr);
    });
  }

  // Runs on the thread of the SetTooltip or SetMenu caller, beside the loop, on the same
  // connection. The flush blocks until the signal is written, so callers release `mu` first.
  void signal(const char* path, const char* iface, const char* name,
              const std::function<void(DBusMessageIter*)>& fill = nullptr) {
    DBusMessage* s = dbus_message_new_signal(path, iface, name);
    if (!s) return;
    DBusMessageIter it;
    dbus_message_iter_init_append(s, &it);
    if (fill) fill(&it);
    dbus_connection_send(conn, s, nullptr);
    dbus_connection_flush(conn);
    dbus_message_unref(s);
  }

  void run() {
    while (!stop) {
      // The 100 ms limit bounds how long an idle loop takes to notice `stop`. A false result means
      // the connection is gone, which ends the loop.
      if (!dbus_connection_read_write(conn, 100)) break;
      // One read can bring in several messages, so the queue is emptied before waiting again. Each
      // popped message is owned here and released after handling.
      while (DBusMessage* m = dbus_connection_pop_message(conn)) {
        handle(m);
        dbus_message_unref(m);
      }
    }
  }
};

core::Result<std::unique_ptr<Tray>> Tray::Create(TrayOptions opts) {
  // Has to come before the connection is used, because the loop and the setters work on it from
  // different threads.
  dbus_threads_init_default();
  DBusError err;
  dbus_error_init(&err);
  std::string address = opts.BusAddress;
  // An address in the options wins over the environment; an empty variable counts as unset.
  if (address.empty()) {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) address = a;
  }
  if (address.empty()) return core::Fail("tray: no session bus");
  // The connection is private, so ~Impl may close it without touching other users of libdbus in
  // the process. Opened this way, it still has to be registered with the bus.
  DBusConnection* conn = dbus_connection_open_private(address.c_str(), &err);
  if (conn == nullptr || !dbus_bus_register(conn, &err)) {
    // The message is copied first, since dbus_error_free releases its text.
    std::string msg = err.message ? err.message : "cannot connect";
    dbus_error_free(&err);
    if (conn) {
      dbus_connection_close(conn);
      dbus_connection_unref(conn);
    }
    return core::Fail("tray: " + msg);
  }
  // With this off, losing the bus ends the loop instead of the process.
  dbus_connection_set_exit_on_disconnect(conn, false);
  // From here on impl owns the connection, and each early return closes it through ~Impl.
  auto impl = std::make_unique<Tray::Impl>();
  impl->conn = conn;
  // Copied before the next line moves the options away.
  impl->tooltip = opts.Tooltip;
  impl->opts = std::move(opts);
  if (!dbus_bus_name_has_owner(conn, "org.kde.StatusNotifierWatcher", &err)) {
    dbus_error_free(&err);
    return core::Fail("tray: no StatusNotifierWatcher on the session bus");
  }
  // The counter keeps names apart when one process makes several trays: process 1234 gets names
  // ending in -1234-1, then -1234-2.
  static std::atomic<int> serial{0};
  impl->busName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  // Without queueing, the name is either owned at once or refused, so anything but primary owner
  // is a failure.
  if (dbus_bus_request_name(conn, impl->busName.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    dbus_error_free(&err);
    return core::Fail("tray: cannot own " + impl->busName);
  }
  DBusMessage* call = dbus_message_new_method_call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                   "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem");
  if (call == nullptr) return core::Fail("tray: out of memory");
  const char* name = impl->busName.c_str();
  dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  // The watcher may call back (properties) before it answers: serve those
  // calls while waiting for the answer.
  dbus_uint32_t callSerial = 0;
  if (!dbus_connection_send(conn, call, &callSerial)) {
    dbus_message_unref(call);
    return core::Fail("tray: cannot register with the watcher");
  }
  dbus_message_unref(call);
  DBusMessage* answer = nullptr;
  // The wait is limited to about six seconds, so a silent watcher cannot block Create for good.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (answer == nullptr && std::chrono::steady_clock::now() < deadline) {
    if (!dbus_connection_read_write(conn, 50)) break;
    while (DBusMessage* m = dbus_connection_pop_message(conn)) {
      const int type = dbus_message_get_type(m);
      // The serial picks out the answer to this call. Its reference is kept in `answer` and
      // released further down, so `continue` skips the unref while the rest of the queue is still
      // drained.
      if ((type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) &&
          dbus_message_get_reply_serial(m) == callSerial && answer == nullptr) {
        answer = m;
        continue;
      }
      impl->handle(m);
      dbus_message_unref(m);
    }
  }
  if (answer == nullptr || dbus_message_get_type(answer) == DBUS_MESSAGE_TYPE_ERROR) {
    // A timeout and a lost connection both leave `answer` null and are reported as "no answer".
    std::string why = answer && dbus_message_get_error_name(answer) ? dbus_message_get_error_name(answer) : "no answer";
    if (answer) dbus_message_unref(answer);
    return core::Fail("tray: the watcher refused the item: " + why);
  }
  dbus_message_unref(answer);
  Tray::Impl* raw = impl.get();
  // Started last, because the loop would otherwise take the watcher's answer off the queue. The
  // raw pointer survives the move of `impl`, which leaves the object in place, and ~Impl joins the
  // thread before the object goes away.
  impl->loop = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

void Tray::SetTooltip(const std::string& text) {
  {
    std::lock_guard l(impl_->mu);
    // An unchanged text sends no signal, which spares the desktop a needless read.
    if (impl_->tooltip == text) return;
    impl_->tooltip = text;
  }
  // The signal carries no text; the desktop asks for the ToolTip property, and answering that
  // takes `mu` on the loop thread.
  impl_->signal(kItemPath, kItemIface, "NewToolTip");
}

void Tray::SetMenu(std::vector<TrayMenuItem> items) {
  // The new tree is built without the lock, so calls from the desktop wait only for the swap
  // below.
  std::map<int, MenuNode> flat{{0, MenuNode{}}};
  int next = 1;
  flatten(items, 0, flat, next);
  dbus_uint32_t rev = 0;
  {
    std::lock_guard l(impl_->mu);
    impl_->menu = std::move(flat);
    // Raised under the same lock as the swap, so GetLayout cannot pair the new tree with the old
    // number. The first call makes it 2.
    rev = ++impl_->revision;
  }
  impl_->signal(kMenuPath, kMenuIface, "LayoutUpdated", [rev](DBusMessageIter* it) {
    dbus_uint32_t r = rev;
    // Parent 0 marks the whole tree as changed, which is needed because the ids are given out
    // afresh.
    dbus_int32_t parent = 0;
    dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &r);
    dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &parent);
  });
}

#else  // no libdbus: no tray

// Holds just what Tooltip and BusName below use, since those are compiled in both builds.
struct Tray::Impl {
  mutable std::mutex mu;
  std::string tooltip, busName;
};

// Reports failure as a result, so callers need no build switch of their own.
core::Result<std::unique_ptr<Tray>> Tray::Create(TrayOptions) { return core::Fail("tray: built without D-Bus"); }
void Tray::SetTooltip(const std::string& text) { impl_->tooltip = text; }
void Tray::SetMenu(std::vector<TrayMenuItem>) {}

#endif

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined where Impl is complete, as deleting it through unique_ptr requires. In the D-Bus build
// this stops the loop and closes the connection.
Tray::~Tray() = default;

std::string Tray::Tooltip() const {
  // Returns a copy made under the lock, as SetTooltip may be running on another thread.
  std::lock_guard l(impl_->mu);
  return impl_->tooltip;
}

// Needs no lock, because the name no longer changes once Create has returned.
std::string Tray::BusName() const { return impl_->busName; }

}  // namespace platform
