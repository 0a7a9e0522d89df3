/*
 * Shows a tray icon by serving two objects on the session bus: the StatusNotifierItem itself and
 * its dbusmenu menu. create() prepares the pixmaps, registers both objects, then claims a bus name
 * and watches for the tray's watcher; the item is announced once both have come. From then on the
 * host reads properties and calls methods, and clicks end in the open and quit handlers. The bus
 * callbacks share one State through a raw pointer, and its destructor withdraws them. set_sending
 * swaps the icon by posting to the main loop.
 */
#include "shell/gtk/tray.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "shell/gtk/main_thread.hpp"

namespace quillmarsh::desktop {
namespace {

// The item is announced by bus name alone, so hosts look for it at this standard path. The menu's
// path is passed on through the Menu property.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls and reads against this description before the handlers see them. A
// property added here needs a value of the same type from item_property, or it falls into that
// function's empty string.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The "in" arguments of a method arrive as one tuple, so the format strings in menu_method have to
// match these types: GetLayout's i, i, as is read as "(ii^a&s)".
constexpr const char* kMenuXml = R"XML(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ia{s})" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)XML";

// Menu items by their dbusmenu number; 0 is the root.
enum MenuItem : int { kRoot = 0, kOpen = 1, kQuit = 2 };

// The rows are packed without padding, so argb holds width * height * 4 bytes.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<guint8> argb;  // network byte order
};

// Scales the icon to a square, stretching one that isn't square, and reorders its bytes for the
// bus.
Pixmap to_pixmap(GdkPixbuf* source, int size) {
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR);
  // Both branches give a new reference, so `rgba` and `scaled` are each released once at the end,
  // even when they are the same pixbuf.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(scaled) ? GDK_PIXBUF(g_object_ref(scaled))
                                                      : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
  Pixmap pixmap{size, size, {}};
  // Rows in a pixbuf may be padded, so each row start comes from the stride and not from size * 4.
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  pixmap.argb.reserve(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < size; ++x) {
      const guint8* p = row + x * 4;
      // GdkPixbuf stores R, G, B, A and the tray wants A, R, G, B: 1f 8a 4c ff becomes ff 1f 8a
      // 4c. Writing single bytes gives the same order on every machine.
      pixmap.argb.insert(pixmap.argb.end(), {p[3], p[0], p[1], p[2]});
    }
  }
  g_object_unref(rgba);
  g_object_unref(scaled);
  return pixmap;
}

// The sending state: the icon with a green dot in its lower right corner.
GdkPixbuf* sending_variant(GdkPixbuf* icon) {
  // Either way the result has pixels of its own and an alpha byte, so the drawing below leaves the
  // caller's icon alone and p[3] exists.
  GdkPixbuf* copy = gdk_pixbuf_get_has_alpha(icon) ? gdk_pixbuf_copy(icon) : gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0);
  const int width = gdk_pixbuf_get_width(copy);
  const int height = gdk_pixbuf_get_height(copy);
  const int stride = gdk_pixbuf_get_rowstride(copy);
  guint8* pixels = gdk_pixbuf_get_pixels(copy);
  // For a 64 by 64 icon the radius is 14.08 and the centre lies at 48.92, so the dot ends at 63,
  // the last row and column.
  const double radius = width * 0.22;
  const double cx = width - radius - 1;
  const double cy = height - radius - 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double distance = std::hypot(x - cx, y - cy);
      if (distance > radius) continue;
      guint8* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
      // The outer 22 percent of the radius is a white rim. At radius 14.08, pixels farther than
      // about 10.98 from the centre are white and the rest of the dot is green.
      bool rim = distance > radius * 0.78;
      p[0] = rim ? 255 : 0x1f;
      p[1] = rim ? 255 : 0x8a;
      p[2] = rim ? 255 : 0x4c;
      p[3] = 255;
    }
  }
  return copy;
}

// The builder is given its full type, so an empty list still makes a valid empty a(iiay). The
// pixel bytes are copied into the variant, which may outlive the vector.
GVariant* pixmap_variant(const std::vector<Pixmap>& pixmaps) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& pixmap : pixmaps) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

// Returns a floating variant that the caller passes on or sinks. An id other than root and open
// gets the quit label, so callers have to rule out unknown ids with known_item.
GVariant* menu_item_properties(int id) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  if (id == kRoot) {
    g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else {
    g_variant_builder_add(&builder, "{sv}", "label",
                          g_variant_new_string(id == kOpen ? "Open Quillmarsh" : "Quit Quillmarsh"));
    g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&builder, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&builder);
}

// Builds an item and the levels below it. Depth 0 gives the item alone, 1 adds its children, and a
// negative depth has no limit. The root with depth 1 calls this for open and quit with depth 0;
// with -1 the children get -1 again.
GVariant* menu_layout(int id, int depth) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == kRoot && depth != 0) {
    for (int child : {kOpen, kQuit}) {
      g_variant_builder_add(&children, "v", menu_layout(child, depth < 0 ? -1 : depth - 1));
    }
  }
  // The call consumes the children builder and takes over the floating properties, so neither is
  // released here.
  return g_variant_new("(i@a{sv}av)", id, menu_item_properties(id), &children);
}

// Ids come from the bus and may be any number, so requests are tested here before they are
// answered.
bool known_item(int id) { return id == kRoot || id == kOpen || id == kQuit; }

}  // namespace

// What the icon and its bus callbacks share. The callbacks get a bare pointer to it, so its
// address must stay fixed and it has to outlive every registration made with it.
struct TrayIcon::State : std::enable_shared_from_this<TrayIcon::State> {
  TrayHandlers handlers;
  GDBusConnection* bus = nullptr;
  std::string bus_name;
  // Zero in these four ids means not registered. That lets the destructor also clear up a State
  // that create() gave up halfway.
  guint name_owner = 0;
  guint watcher = 0;
  guint item_object = 0;
  guint menu_object = 0;
  std::vector<Pixmap> idle_icon;
  std::vector<Pixmap> sending_icon;
  bool sending = false;
  bool name_acquired = false;
  bool watcher_present = false;

  // The watch and the name go first, so that neither can call back into a dying State. The
  // connection goes last, because unregistering the objects still needs it.
  ~State() {
    if (watcher) g_bus_unwatch_name(watcher);
    if (name_owner) g_bus_unown_name(name_owner);
    if (bus && item_object) g_dbus_connection_unregister_object(bus, item_object);
    if (bus && menu_object) g_dbus_connection_unregister_object(bus, menu_object);
    if (bus) g_object_unref(bus);
  }

  void emit(const char* signal, GVariant* parameters = nullptr) {
    // The null destination broadcasts the signal, so any host that listens hears it.
    g_dbus_connection_emit_signal(bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", signal, parameters,
                                  nullptr);
  }

  // The host is told once the item's name is ours and a host is there, and again after a host restarts.
  void register_with_watcher() {
    // The two events may come in either order, so both callbacks call this and the later one gets
    // past the test. After a watcher restart the name is still ours, and the call goes out again.
    if (!name_acquired || !watcher_present) return;
    // Nobody waits for the reply, so a slow host can't hold up the main loop.
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
  }
};

namespace {

GVariant* item_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                        gpointer data) {
  auto& state = *static_cast<TrayIcon::State*>(data);
  std::string_view property = name;
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string("quillmarsh");
  if (property == "Title") return g_variant_new_string("Quillmarsh");
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  // The choice is made at the time of reading: after NewIcon the host asks again and gets the set
  // that fits the flag.
  if (property == "IconPixmap") return pixmap_variant(state.sending ? state.sending_icon : state.idle_icon);
  if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return pixmap_variant({});
  if (property == "ToolTip") {
    // The four parts are icon name, pixmaps, title and text; just the title is filled in.
    return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant({}), state.sending ? kTraySendingTooltip : kTrayTooltip,
                         "");
  }
  // False tells the host that a primary click should call Activate instead of opening the menu.
  if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (property == "Menu") return g_variant_new_object_path(kMenuPath);
  return g_variant_new_string("");  // the icon names and theme path: the pixmaps carry the icon
}

void item_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto& state = *static_cast<TrayIcon::State*>(data);
  // The host calls Activate for a primary click once the button is released over the icon.
  if (std::string_view(method) == "Activate" && state.handlers.open) state.handlers.open();
  // Every call is answered, also those that do nothing here, since a caller would otherwise wait
  // until its timeout. Null stands for an empty result.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Hosts also report events such as "opened" or "hovered"; those do nothing, and neither does a
// click on the root.
void menu_event(TrayIcon::State& state, int id, std::string_view event) {
  if (event != "clicked") return;
  if (id == kOpen && state.handlers.open) state.handlers.open();
  if (id == kQuit && state.handlers.quit) state.handlers.quit();
}

GVariant* menu_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                        gpointer) {
  std::string_view property = name;
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string("ltr");
  if (property == "Status") return g_variant_new_string("normal");
  // What remains is IconThemePath, a list of strings, so the fallback is an empty list and not an
  // empty string.
  return g_variant_new_strv(nullptr, 0);
}

// Answers the host's menu calls. Each path has to reply exactly once, because the reply gives up
// the invocation, and with it the parameters that borrowed strings point into.
void menu_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto& state = *static_cast<TrayIcon::State*>(data);
  std::string_view name = method;
  if (name == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = -1;
    // The null skips the list of wanted property names, so the answer carries all properties of
    // each item.
    g_variant_get(parameters, "(ii^a&s)", &parent, &depth, nullptr);
    if (!known_item(parent)) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such menu item");
      return;
    }
    // The revision can stay 1 because the layout is fixed. Parent 0 with depth -1 gives items 0, 1
    // and 2; parent 1 gives the open item alone.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", 1u, menu_layout(parent, depth)));
  } else if (name == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai^a&s)", &ids, nullptr);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    bool any = false;
    while (g_variant_iter_next(ids, "i", &id)) {
      // Unknown ids are left out without an error: a request for 1 and 9 answers for 1. If none is
      // known, `any` stays false and the whole menu is sent, as for an empty request.
      if (!known_item(id)) continue;
      g_variant_builder_add(&builder, "(i@a{sv})", id, menu_item_properties(id));
      any = true;
    }
    g_variant_iter_free(ids);
    if (!any) {
      // An empty request means every item.
      for (int item : {kRoot, kOpen, kQuit}) g_variant_builder_add(&builder, "(i@a{sv})", item, menu_item_properties(item));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&builder)));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const char* key = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &key);
    GVariant* properties = menu_item_properties(id);
    // The lookup returns a reference of its own, so the value survives the release of its
    // dictionary on the next line.
    GVariant* value = known_item(id) ? g_variant_lookup_value(properties, key, nullptr) : nullptr;
    // The dictionary is still floating; sinking it first makes the unref free it.
    g_variant_unref(g_variant_ref_sink(properties));
    if (!value) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such property");
      return;
    }
    // The reply takes its own reference to the value, so ours is dropped afterwards.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (name == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    // `event` points into the parameters, which may go with the reply, so the text is copied
    // first. The reply comes before the handler, so the host needn't wait for opening or quitting
    // to finish.
    std::string event_name = event;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    menu_event(state, id, event_name);
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Clicks are collected as copies and carried out after the reply, for the same reasons as in
    // Event.
    std::vector<std::pair<int, std::string>> chosen;
    gint32 id = 0;
    const char* event = nullptr;
    GVariant* payload = nullptr;
    guint32 timestamp = 0;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, &payload, &timestamp)) {
      if (known_item(id)) {
        chosen.emplace_back(id, event);
      } else {
        // Ids that aren't in the menu are reported back. Events for 2 and 7 answer with the list
        // [7], and just the one for 2 is carried out.
        g_variant_builder_add(&errors, "i", id);
      }
      // Each round hands out a new reference to the payload, while the event text is merely
      // borrowed.
      g_variant_unref(payload);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    for (const auto& [item, what] : chosen) menu_event(state, item, what);
  } else if (name == "AboutToShow") {
    // The menu doesn't change, so the host needn't fetch it again before showing it.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    GVariantBuilder none;
    GVariantBuilder errors;
    g_variant_builder_init(&none, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &none, &errors));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "Unknown method");
  }
}

// Numbers the icons of this process from 1, so that each gets a bus name of its own.
std::atomic<int> tray_count{0};

}  // namespace

// Builds everything in a shared State and wraps it at the end. On an early return the State goes
// out of scope, and its destructor takes back what was registered so far.
Result<std::unique_ptr<TrayIcon>> TrayIcon::create(GdkPixbuf* icon, TrayHandlers handlers) {
  if (!icon) return fail("The Quillmarsh application icon is unavailable.");
  auto state = std::make_shared<State>();
  state->handlers = std::move(handlers);
  // Two sizes let the host pick one close to its panel's, with less scaling of its own.
  for (int size : {32, 64}) {
    state->idle_icon.push_back(to_pixmap(icon, size));
  }
  // The dot is drawn on the icon at its original size, so it shrinks along with it and keeps its
  // proportion in both sizes.
  GdkPixbuf* sending = sending_variant(icon);
  for (int size : {32, 64}) state->sending_icon.push_back(to_pixmap(sending, size));
  g_object_unref(sending);

  GError* error = nullptr;
  state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!state->bus) {
    // The message is copied before g_clear_error frees it.
    std::string cause = error ? error->message : "no session bus";
    g_clear_error(&error);
    return fail("Unable to build the tray icon: " + cause);
  }
  // The third entry, the setter, is null because both interfaces declare their properties as
  // read-only.
  static const GDBusInterfaceVTable item_vtable{item_method, item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable{menu_method, menu_property, nullptr, {}};
  GDBusNodeInfo* item_info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  GDBusNodeInfo* menu_info = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  state->item_object = g_dbus_connection_register_object(state->bus, kItemPath, item_info->interfaces[0],
                                                         &item_vtable, state.get(), nullptr, &error);
  // The menu is tried only after the item has worked, so `error` is still null when it is passed
  // again, as GLib requires.
  if (state->item_object) {
    state->menu_object = g_dbus_connection_register_object(state->bus, kMenuPath, menu_info->interfaces[0],
                                                           &menu_vtable, state.get(), nullptr, &error);
  }
  // A registration keeps its own reference to its interface, so the parsed descriptions can go
  // now.
  g_dbus_node_info_unref(item_info);
  g_dbus_node_info_unref(menu_info);
  if (!state->item_object || !state->menu_object) {
    std::string cause = error ? error->message : "the bus refused the tray objects";
    g_clear_error(&error);
    return fail("Unable to build the tray icon: " + cause);
  }

  // Process id and counter make the name unique on the bus, for example
  // org.kde.StatusNotifierItem-4321-1 for the first icon of process 4321.
  state->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++tray_count);
  // The name is claimed after both objects are registered, so a host that sees it can read them at
  // once.
  state->name_owner = g_bus_own_name_on_connection(
      state->bus, state->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer data) {
        auto* state = static_cast<State*>(data);
        state->name_acquired = true;
        state->register_with_watcher();
      },
      nullptr, state.get(), nullptr);
  state->watcher = g_bus_watch_name_on_connection(
      state->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, gpointer data) {
        auto* state = static_cast<State*>(data);
        state->watcher_present = true;
        state->register_with_watcher();
      },
      [](GDBusConnection*, const char*, gpointer data) {
        auto* state = static_cast<State*>(data);
        // GLib also reports the name as vanished at the start when no watcher is running.
        // host_gone is meant for a host that was there before, hence the earlier value.
        const bool was_present = state->watcher_present;
        state->watcher_present = false;
        if (was_present && state->handlers.host_gone) state->handlers.host_gone();
      },
      state.get(), nullptr);
  // Moving the shared pointer leaves the State where it is, so the pointers given to GDBus stay
  // valid.
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(state)));
}

// Letting go of state_ runs the State destructor, which takes the icon off the bus.
TrayIcon::~TrayIcon() = default;

std::string TrayIcon::bus_name() const { return state_->bus_name; }

// Tells whether a watcher is on the bus, not whether it accepted the item.
bool TrayIcon::has_host() const { return state_->watcher_present; }

void TrayIcon::set_sending(bool sending) {
  // The weak pointer lets a queued change find out that the icon has gone meanwhile, and do
  // nothing.
  std::weak_ptr<State> weak = state_;
  run_on_main_thread([weak, sending] {
    auto state = weak.lock();
    if (!state || state->sending == sending) return;
    // The flag has to change before the signals: they carry no data, and the host answers them by
    // reading the icon and tooltip again.
    state->sending = sending;
    state->emit("NewIcon");
    state->emit("NewToolTip");
  });
}

}  // namespace quillmarsh::desktop
