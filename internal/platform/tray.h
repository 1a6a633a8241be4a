// The system-tray icon: a StatusNotifierItem on the session bus with its menu
// exported as com.canonical.dbusmenu. It exists only where a
// StatusNotifierWatcher answers (most desktop panels); elsewhere Create fails
// and the program runs without a tray.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace platform {

// One entry of the tray menu.
struct TrayMenuItem {
  std::string Label;
  // A second line (the panel shows it after the label).
  std::string Detail;
  bool Disabled = false;
  bool Separator = false;
  std::vector<TrayMenuItem> Children;  // a submenu when not empty
  std::function<void()> OnClick;
};

struct TrayOptions {
  std::string ID;
  std::string Title;
  std::string Tooltip;
  // The icon as RGBA pixels, `IconSize` square.
  std::vector<std::uint8_t> IconRGBA;
  int IconSize = 0;
  // A click on the icon.
  std::function<void()> OnActivate;
  // Runs the icon's and the menu's callbacks; they arrive on the tray's bus
  // thread, so this hands them to the UI thread.
  std::function<void(std::function<void()>)> Dispatch;
  // The bus to use; empty: the session bus.
  std::string BusAddress;
};

class Tray {
 public:
  // Registers the icon with the panel's watcher. Fails without a session
  // bus or without a StatusNotifierWatcher on it.
  static core::Result<std::unique_ptr<Tray>> Create(TrayOptions opts);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void SetTooltip(const std::string& text);
  void SetMenu(std::vector<TrayMenuItem> items);
  std::string Tooltip() const;
  // The bus name the item is registered under.
  std::string BusName() const;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
