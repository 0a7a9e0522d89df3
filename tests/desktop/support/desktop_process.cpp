/*
 * Runs the built program as a child process on a private D-Bus session bus, plays the tray watcher
 * for it, and looks at its windows through Xlib. A test makes the bus first, then the tray host on
 * the bus's connection, then starts the program with the bus's address, so the watcher's name is
 * already served when the program looks for it. The tray host answers from this process's main
 * loop, so waits here turn that loop instead of blocking it. Child processes lead groups of their
 * own, which lets the destructors end their helpers too.
 */
#include "desktop/support/desktop_process.hpp"

// Before the X11 headers, whose `Status` macro would rename the project's own.
#include "storage/db.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "desktop/support/gtk_support.hpp"
#include "test_paths.hpp"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace quillmarsh::test {
namespace {

// GDBus checks incoming calls and property reads against this description before the handlers of
// `FakeTrayHost` run, so those handlers can rely on the argument types and names given here.
constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

// Inherited entries with an overridden name are dropped, not just followed by the new one: with
// two `HOME=` entries in the block, it would be open which of them the child reads.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    auto name = text.substr(0, text.find('='));
    if (!overrides.contains(name)) entries.push_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

// The result points into `texts`, which must outlive it and stay unchanged. The null at the end is
// how `posix_spawn` finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Returns as soon as the child is started; the caller has to reap the pid and then call
// `end_group`. Throws when the program cannot be started.
pid_t spawn_program(const std::filesystem::path& home, const std::string& bus_address,
                    std::vector<std::string> arguments, const std::filesystem::path& log,
                    const LaunchOptions& options = {}) {
  // This also creates `home` itself, which must exist before the child's log is opened in it.
  std::filesystem::create_directories(home / "data");
  std::filesystem::create_directories(home / "config");
  std::filesystem::create_directories(home / "cache");
  std::map<std::string, std::string> overrides{
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"NO_AT_BRIDGE", "1"},
  };
  // Applied after the defaults, so a test can replace any of them, the bus address included.
  for (const auto& [name, value] : options.environment) overrides[name] = value;
  auto environment = environment_with(overrides);
  // Inserted before `pointers` runs, because growing the vector may move the strings it points to.
  arguments.insert(arguments.begin(), program_path().string());
  auto argv = pointers(arguments);
  auto envp = pointers(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added: standard output goes to the log first, then
  // standard error is made a copy of it. Appending keeps the output of an earlier start in the
  // same home.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!options.working_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str());
  // A process group of its own: the web view's processes go with the program (see `end_group`).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which is why callers can pass that
  // pid to `end_group`.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw std::runtime_error("cannot start " + program_path().string());
  return pid;
}

// Kills what is left of a program's process group (its web and network processes may outlive it) and
// waits until none is left, so nothing writes into the test's folders once the test removes them.
void end_group(pid_t group) {
  // A negative pid addresses the whole group. The call fails when the group has no process left,
  // and then there is nothing to wait for.
  if (kill(-group, SIGKILL) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Signal 0 only asks whether the group still exists. An unreaped leader counts as existing, so
  // callers reap it first; otherwise this would wait for the full 30 seconds.
  while (kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Polls instead of blocking in `waitpid`, so this process's bus objects keep answering while the
// child shuts down. Empty means no exit was seen within the limit. The child is checked before the
// clock, so a limit of zero still notices one that has ended.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    // Follows the shell's convention: an exit with 3 gives 3, a death by SIGKILL (9) gives 128 + 9
    // = 137.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    spin_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::filesystem::path program_path() { return std::filesystem::path(QUILLMARSH_BINARY_DIR) / "quillmarsh"; }

// Returns an empty string on success, otherwise the error text of the connection or the statement.
std::string run_sql_beside(const std::filesystem::path& database, const std::string& sql) {
  auto connection = Database::at_path(database).connect();
  if (!connection) return connection.error();
  auto done = connection->execute(sql);
  return done ? "" : done.error().message;
}

// Returns the object's registration id first and the name's owner id second; both are needed to
// undo this. The object is registered before the name is requested, so whoever sees the name finds
// the object behind it. `data` must live until the object is unregistered.
std::pair<guint, guint> serve_on_bus(GDBusConnection* bus, const char* name, const char* path, const char* xml,
                                     const GDBusInterfaceVTable* vtable, void* data) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  guint object = g_dbus_connection_register_object(bus, path, info->interfaces[0], vtable, data, nullptr, nullptr);
  // The registration holds its own reference to the interface description, so the parsed node can
  // go.
  g_dbus_node_info_unref(info);
  bool acquired = false;
  guint owner = g_bus_own_name_on_connection(
      bus, name, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer flag) { *static_cast<bool*>(flag) = true; }, nullptr, &acquired,
      nullptr);
  // The name is granted through a callback that the main loop delivers, so the loop has to turn
  // here.
  spin_until([&] { return acquired; }, std::chrono::seconds(30));
  return {object, owner};
}

// Starts the daemon, learns its address through a pipe and connects to it. Throws if any of these
// steps fails.
PrivateBus::PrivateBus() {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The daemon's standard output becomes the pipe's write end, the descriptor that
  // `--print-address=1` names below.
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  // The daemon and the services it starts (an accessibility bus and its registry, say) write nowhere,
  // so none holds the test's output open, and they form a process group that ends with the bus.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::string program = "dbus-daemon";
  std::string session = "--session";
  // Without this the daemon could go to the background under another pid, and `pid_` would no
  // longer be the process to signal and reap.
  std::string nofork = "--nofork";
  std::string print = "--print-address=1";
  char* argv[] = {program.data(), session.data(), nofork.data(), print.data(), nullptr};
  const int spawned = posix_spawnp(&pid_, "dbus-daemon", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    pid_ = -1;
    throw std::runtime_error("cannot start dbus-daemon");
  }
  // With the parent's write end closed, the read below meets the end of the pipe if the daemon
  // dies before printing an address, instead of waiting forever.
  close(pipe_ends[1]);
  // Read byte by byte up to the newline, since the daemon keeps running and the pipe need not end
  // after the address. The newline is not kept.
  char c;
  while (read(pipe_ends[0], &c, 1) == 1 && c != '\n') address_ += c;
  close(pipe_ends[0]);
  GError* error = nullptr;
  // The second flag makes GDBus introduce itself to the daemon and get a unique name, without
  // which it could not own names or call other clients.
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) {
    std::string message = error ? error->message : "unknown";
    g_clear_error(&error);
    throw std::runtime_error("cannot reach the private bus: " + message);
  }
}

// The connection closes while the daemon still runs. The signal then goes to the whole group,
// while `waitpid` reaps the daemon, the only direct child in it. Whatever uses the connection,
// such as a `FakeTrayHost`, must be gone before.
PrivateBus::~PrivateBus() {
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// The handlers receive `this` as their data, so the object must stay at its address while it is
// registered. The bus connection is borrowed and has to outlive it.
FakeTrayHost::FakeTrayHost(GDBusConnection* bus) : bus_(bus) {
  static const GDBusInterfaceVTable vtable{
      [](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* host = static_cast<FakeTrayHost*>(data);
        if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
          const char* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          // An item may register with an object path instead of a bus name; its sender is then the
          // address to call. From sender `:1.7`, `/some/path` is stored as `:1.7`, while
          // `org.example.Item` is stored as it is.
          host->items_.push_back(service[0] == '/' ? sender : service);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
         gpointer data) -> GVariant* {
        auto* host = static_cast<FakeTrayHost*>(data);
        if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // Only the item list is left of the declared properties. The explicit `as` type lets the
        // builder produce a valid empty array while no item has registered.
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const auto& item : host->items_) g_variant_builder_add(&builder, "s", item.c_str());
        return g_variant_builder_end(&builder);
      },
      nullptr,
      {}};
  std::tie(object_, owner_) =
      serve_on_bus(bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml, &vtable, this);
}

FakeTrayHost::~FakeTrayHost() {
  g_bus_unown_name(owner_);
  g_dbus_connection_unregister_object(bus_, object_);
}

// Calls the item that registered first. The caller owns the reply, which is null when no item has
// registered or the call fails.
GVariant* FakeTrayHost::call_item(const char* path, const char* interface, const char* method,
                                  GVariant* parameters) {
  if (items_.empty()) return nullptr;
  // Asynchronous with the loop turning, so an item served by this very process can answer.
  struct Pending {
    bool done = false;
    GVariant* reply = nullptr;
  } pending;
  g_dbus_connection_call(
      bus_, items_.front().c_str(), path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        pending->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        pending->done = true;
      },
      &pending);
  // The call itself times out after 5 seconds, well inside this limit, so the callback normally
  // writes to `pending` while it is still in scope.
  spin_until([&] { return pending.done; }, std::chrono::seconds(30));
  return pending.reply;
}

// `Get` wraps its answer in a variant: a reply of `(<'Active'>,)` gives `'Active'`. The unpacked
// value has its own reference, so the reply can be released; the caller owns the value, or gets
// null if the call failed.
GVariant* FakeTrayHost::item_property(const char* name) {
  GVariant* reply = call_item("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

AppProcess::AppProcess(const std::filesystem::path& home, const std::string& bus_address,
                       std::vector<std::string> arguments, const LaunchOptions& options)
    : pid_(spawn_program(home, bus_address, std::move(arguments), home / "first-instance.log", options)) {}

// A stored exit code means the process is already reaped and its pid may belong to another, so it
// is killed and waited for only without one. The group is ended in both cases.
AppProcess::~AppProcess() {
  if (pid_ <= 0) return;
  if (!code_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  end_group(pid_);
}

// A child can be reaped only once, so its exit code is kept and later calls return it at once,
// whatever their limit.
std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) {
  if (!code_) code_ = reap(pid_, limit);
  return code_;
}

// A single poll that also stores the exit code once the program has ended.
bool AppProcess::running() { return !wait_exit(std::chrono::milliseconds(0)); }

// Waits up to 60 seconds for the launch to end by itself. Returns its exit code, or -1 if it had
// to be killed.
int run_second_launch(const std::filesystem::path& home, const std::string& bus_address,
                      std::vector<std::string> arguments, const LaunchOptions& options) {
  pid_t pid = spawn_program(home, bus_address, std::move(arguments), home / "second-launch.log", options);
  auto code = reap(pid, std::chrono::seconds(60));
  if (!code) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  end_group(pid);
  return code.value_or(-1);
}

X11Display::X11Display() : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("no X display");
}

X11Display::~X11Display() { XCloseDisplay(display_); }

int X11Display::screen_width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
int X11Display::screen_height() const { return DisplayHeight(display_, DefaultScreen(display_)); }

// Looks at the root's direct children, where top-level windows sit unless a window manager has put
// them into frames. The first one with both the pid and the exact title wins; the pid alone is not
// enough, as a program may own several windows.
std::optional<WindowInfo> X11Display::window_titled(pid_t pid, const char* title) {
  Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count);
  std::optional<WindowInfo> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // A window without the property also yields `Success`, but with no data, so both are checked.
    if (XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) != Success || !data) {
      continue;
    }
    // Xlib hands out 32-bit property items as `long`s, even where those have 64 bits, hence the
    // type of this read.
    bool ours = items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
    XFree(data);
    char* name = nullptr;
    if (!ours || !XFetchName(display_, children[i], &name) || !name) continue;
    bool titled = std::strcmp(name, title) == 0;
    XFree(name);
    if (!titled) continue;
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, children[i], &attributes);
    // The position is relative to the parent, here the root, so these are screen coordinates. The
    // minimum size stays 0 by 0 unless the window declares one.
    WindowInfo info{children[i], attributes.map_state == IsViewable, attributes.x, attributes.y,
                    attributes.width, attributes.height, 0, 0};
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(display_, children[i], &hints, &supplied) && (hints.flags & PMinSize)) {
      info.min_width = hints.min_width;
      info.min_height = hints.min_height;
    }
    found = info;
  }
  if (children) XFree(children);
  return found;
}

// Asks the way a window manager does when its close button is pressed, so the program's own close
// handling runs and may decide to keep the window.
void X11Display::request_close(XWindowId window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  // Xlib buffers requests, and no later call here would send this one.
  XFlush(display_);
}

// Saves the window's picture and reports whether the exact colour `rgb` occurs in it and how many
// distinct colours there are. The window must be viewable, since X refuses to read the image of an
// unmapped one. Without an image the default `Shot` is returned and no file is written.
X11Display::Shot X11Display::screenshot(XWindowId window, const std::filesystem::path& png, unsigned rgb) {
  XWindowAttributes attributes;
  XGetWindowAttributes(display_, window, &attributes);
  XImage* image =
      XGetImage(display_, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  Shot shot;
  if (!image) return shot;
  const int width = attributes.width;
  const int height = attributes.height;
  std::vector<guint8> pixels(static_cast<std::size_t>(width) * height * 3);
  std::unordered_set<unsigned> colours;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      // The shifts fit a display with eight bits per channel and red on top: pixel 0x3d6e8f splits
      // into 0x3d, 0x6e and 0x8f. Masking also drops any bits above red, so the value compares
      // directly with `rgb`.
      unsigned r = (pixel & image->red_mask) >> 16;
      unsigned g = (pixel & image->green_mask) >> 8;
      unsigned b = pixel & image->blue_mask;
      unsigned value = (r << 16) | (g << 8) | b;
      colours.insert(value);
      if (value == rgb) shot.has_colour = true;
      // Rows are packed without padding, three bytes a pixel: in a window 100 wide, x = 5 and y =
      // 2 start at byte (2 * 100 + 5) * 3 = 615.
      auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<guint8>(r);
      p[1] = static_cast<guint8>(g);
      p[2] = static_cast<guint8>(b);
    }
  }
  XDestroyImage(image);
  shot.colours = colours.size();
  std::filesystem::create_directories(png.parent_path());
  // The pixbuf borrows the bytes of `pixels`, which therefore has to live until the pixbuf is
  // released below.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                               nullptr, nullptr);
  gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return shot;
}

}  // namespace quillmarsh::test
