#pragma once
// The tray icon "main" as a StatusNotifierItem with its menu "Open Quillmarsh" / "Quit Quillmarsh".
//
// The item is exported on the session bus and registered with the desktop's tray host whenever one
// appears. A primary click (the host's Activate) opens the window; the menu is offered to the host for
// the secondary button only. Many desktops (GNOME without an extension, a bare X session) have no host:
// the icon is then shown nowhere until one appears.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace quillmarsh::desktop {

struct TrayHandlers {
  std::function<void()> open{};       // menu item "open" and the primary click
  std::function<void()> quit{};       // menu item "quit"
  std::function<void()> host_gone{};  // the desktop's tray host went away: the icon shows nowhere
};

inline constexpr const char* kTrayTooltip = "Quillmarsh";
inline constexpr const char* kTraySendingTooltip = "Quillmarsh \u00b7 Sending campaign";

class TrayIcon {
 public:
  // Fails with "The Quillmarsh application icon is unavailable." without an icon.
  static Result<std::unique_ptr<TrayIcon>> create(GdkPixbuf* icon, TrayHandlers handlers);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Switches icon and tooltip between the idle and the sending state; any thread.
  void set_sending(bool sending);

  // Whether a tray host is there to show the icon now; the main thread.
  bool has_host() const;

  // The bus name the item is exported under.
  std::string bus_name() const;

  struct State;

 private:
  explicit TrayIcon(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quillmarsh::desktop
