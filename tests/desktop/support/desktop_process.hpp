#pragma once
// Running the built `quillmarsh` from outside: a private session bus, a stand-in tray host, the
// program's process, and its X11 windows.
#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Xlib stays out of this header: its `Status` macro would break the project's own `Status`.
struct _XDisplay;

namespace quillmarsh::test {

using XWindowId = unsigned long;

// A dbus-daemon of its own, so runs in parallel never meet; stopped with the object.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }
  GDBusConnection* connection() const { return connection_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
};

// Exports `vtable` at `path` for the only interface of `xml` and owns `name`, waiting until it is ours.
// Answers the registration and the name owner id.
std::pair<guint, guint> serve_on_bus(GDBusConnection* bus, const char* name, const char* path, const char* xml,
                                     const GDBusInterfaceVTable* vtable, void* data);

// Plays the desktop's tray host: owns the watcher name and records the items that register.
class FakeTrayHost {
 public:
  explicit FakeTrayHost(GDBusConnection* bus);
  ~FakeTrayHost();
  const std::vector<std::string>& items() const { return items_; }

  // Calls a method of the first registered item; answers the reply (null on failure).
  GVariant* call_item(const char* path, const char* interface, const char* method, GVariant* parameters);
  GVariant* item_property(const char* name);

 private:
  GDBusConnection* bus_;
  guint owner_ = 0;
  guint object_ = 0;
  std::vector<std::string> items_;
};

// What a launch adds to the defaults: more environment variables, and the folder it starts in
// (empty: the test's own).
struct LaunchOptions {
  std::map<std::string, std::string> environment;
  std::filesystem::path working_folder;
};

// The program, started with its own data and config folders and the given bus.
class AppProcess {
 public:
  AppProcess(const std::filesystem::path& home, const std::string& bus_address, std::vector<std::string> arguments,
             const LaunchOptions& options = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once it ended within `limit`, else nullopt (and it keeps running).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// Runs a second launch to its end; answers its exit code (or -1 when it did not end in time).
int run_second_launch(const std::filesystem::path& home, const std::string& bus_address,
                      std::vector<std::string> arguments, const LaunchOptions& options = {});

std::filesystem::path program_path();

// Runs `sql` on the program's database file while the program may be writing to it, on a connection
// configured as the program's own (it waits out brief locks); answers the error, empty when it ran.
std::string run_sql_beside(const std::filesystem::path& database, const std::string& sql);

struct WindowInfo {
  XWindowId id = 0;
  bool viewable = false;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

class X11Display {
 public:
  X11Display();
  ~X11Display();
  int screen_width() const;
  int screen_height() const;
  // The top-level window titled "Quillmarsh" of this process, if it has one.
  std::optional<WindowInfo> main_window(pid_t pid) { return window_titled(pid, "Quillmarsh"); }
  std::optional<WindowInfo> window_titled(pid_t pid, const char* title);
  void request_close(XWindowId window);
  // Saves the window's pixels as PNG; answers the number of distinct colours and whether `rgb` occurs.
  struct Shot {
    std::size_t colours = 0;
    bool has_colour = false;
  };
  Shot screenshot(XWindowId window, const std::filesystem::path& png, unsigned rgb);

 private:
  _XDisplay* display_ = nullptr;
};

}  // namespace quillmarsh::test
