/*
 * Builds the window around a web view, joins the view to the command handler through the bridge,
 * and turns a close request into a hide or a refusal. window_ and context_ are references this
 * class releases, while view_ lives in the window's container. Pages reach the view through
 * load(); clicked links come back as bridge events.
 */
#include "shell/gtk/main_window.hpp"

#include <cstring>

#include "shell/gtk/web_view.hpp"

namespace quillmarsh::desktop {

MainWindow::MainWindow(GtkApplication* application, const ApplicationContext& context, CommandHandler commands,
                       const WebViewOptions& web_options) {
  GtkWidget* widget = application ? gtk_application_window_new(application) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(widget);
  // Our own reference keeps window_ valid through gtk_widget_destroy until the destructor's unref.
  g_object_ref_sink(window_);
  // The label is stored as the widget name, which is what find_window compares.
  gtk_widget_set_name(widget, context.window.label.c_str());
  gtk_window_set_title(window_, context.window.title.c_str());
  gtk_window_set_default_size(window_, context.window.width, context.window.height);
  GdkGeometry geometry{};
  geometry.min_width = context.window.min_width;
  geometry.min_height = context.window.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window_, TRUE);
  if (context.icon) gtk_window_set_icon(window_, context.icon);

  context_ = create_web_context(web_options);
  // A clicked web link is the page's to confirm; it arrives as an event that the message viewer hears.
  view_ = create_web_view(context_, window_, [this](const std::string& url) {
    // The view is made before the bridge, and the destructor drops the bridge first, so a link can
    // arrive while there is none.
    if (bridge_) bridge_->emit(kExternalLinkEvent, runtime::Json{{"url", url}});
  });
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  bridge_ = std::make_unique<ScriptBridge>(view_, window_, std::move(commands));
  g_signal_connect(window_, "delete-event", G_CALLBACK(delete_event), this);
}

MainWindow::~MainWindow() {
  // The bridge was given the view and the window, so it goes while both still exist. The signal
  // handlers go next, before the destroy, so that none can call into a dying object.
  bridge_.reset();
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
  g_object_unref(context_);
}

void MainWindow::load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

void MainWindow::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void MainWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

bool MainWindow::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

gboolean MainWindow::delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // Without a handler, or when it returns false, the window stays as it is.
  if (self->close_handler_ && self->close_handler_()) {
    self->hide();
  }
  // The window is never destroyed by a close: either it hides, or the handler has asked to quit.
  return TRUE;
}

GtkWindow* find_window(GtkApplication* application, const char* label) {
  for (GList* item = gtk_application_get_windows(application); item; item = item->next) {
    if (std::strcmp(gtk_widget_get_name(GTK_WIDGET(item->data)), label) == 0) return GTK_WINDOW(item->data);
  }
  return nullptr;
}

}  // namespace quillmarsh::desktop
