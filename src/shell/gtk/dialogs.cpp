/*
 * Turns the page's JSON options into FileDialogOptions and runs the GTK dialogs, which answer
 * through a callback. The two option readers only check and copy: the first value of a wrong type
 * ends them with an error. show_file_dialog and ask_question return once their dialog is on
 * screen. The callback is moved into a heap box that travels as signal data, and the "response"
 * handler, run later from the GTK main loop, takes the box back, frees it and lets go of the
 * dialog.
 */
#include "shell/gtk/dialogs.hpp"

#include <filesystem>
#include <memory>

namespace quillmarsh::desktop {
namespace {

// Reads what both kinds of dialog share. A null title or filter list counts as absent; an error
// may leave `options` half filled, so the callers drop it.
Status read_common(const nlohmann::json& body, FileDialogOptions& options) {
  if (!body.is_object()) return fail("The dialog options must be an object.");
  if (body.contains("title") && !body["title"].is_null()) {
    if (!body["title"].is_string()) return fail("The dialog title must be text.");
    options.title = body["title"].get<std::string>();
  }
  if (body.contains("filters") && !body["filters"].is_null()) {
    if (!body["filters"].is_array()) return fail("The dialog filters must be a list.");
    for (const auto& entry : body["filters"]) {
      // The order of tests matters: operator[] on a const object needs the key to exist, so each
      // contains() comes before its lookup.
      if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
          !entry.contains("extensions") || !entry["extensions"].is_array()) {
        return fail("Each dialog filter needs a name and a list of extensions.");
      }
      FileFilter filter{entry["name"].get<std::string>(), {}};
      for (const auto& extension : entry["extensions"]) {
        if (!extension.is_string()) return fail("Each dialog filter needs a name and a list of extensions.");
        filter.extensions.push_back(extension.get<std::string>());
      }
      options.filters.push_back(std::move(filter));
    }
  }
  return {};
}

// Only a JSON true counts. A missing key, null, 1 or "yes" all read as false, without an error.
bool flag(const nlohmann::json& body, const char* key) {
  return body.contains(key) && body[key].is_boolean() && body[key].get<bool>();
}

std::string file_path(GFile* file) {
  // A GFile without a local path gives null, which std::string can't take; it becomes an empty
  // path. The returned text is ours to free, and g_free accepts null.
  char* raw = g_file_get_path(file);
  std::string path = raw ? raw : "";
  g_free(raw);
  return path;
}

}  // namespace

Result<FileDialogOptions> open_dialog_options(const nlohmann::json& body) {
  FileDialogOptions options;
  if (auto read = read_common(body, options); !read) return std::unexpected(read.error());
  options.kind = flag(body, "directory") ? FileDialogOptions::Kind::open_folder : FileDialogOptions::Kind::open_file;
  options.multiple = flag(body, "multiple");
  return options;
}

Result<FileDialogOptions> save_dialog_options(const nlohmann::json& body) {
  FileDialogOptions options;
  options.kind = FileDialogOptions::Kind::save;
  if (auto read = read_common(body, options); !read) return std::unexpected(read.error());
  if (body.contains("defaultPath") && !body["defaultPath"].is_null()) {
    if (!body["defaultPath"].is_string()) return fail("The suggested file name must be text.");
    options.default_path = body["defaultPath"].get<std::string>();
  }
  return options;
}

void show_file_dialog(GtkWindow* parent, const FileDialogOptions& options,
                      std::function<void(nlohmann::json)> done) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  if (options.kind == FileDialogOptions::Kind::open_folder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "_Select";
  } else if (options.kind == FileDialogOptions::Kind::save) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "_Save";
  }
  // An empty title goes in as null, that is, no title of our own. The underscore in the button
  // labels marks the keyboard mnemonic.
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), parent, action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // GTK doesn't allow several choices when saving. The same condition goes into Pending below, so
  // the handler reads the chooser the way it was set up.
  gtk_file_chooser_set_select_multiple(chooser, options.multiple && action != GTK_FILE_CHOOSER_ACTION_SAVE);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.default_path.empty()) {
      // "/tmp/out/list.csv" opens in /tmp/out with "list.csv" filled in, if that folder exists.
      // Plain "list.csv", or a path whose folder is missing, sets just the name.
      std::filesystem::path suggested(options.default_path);
      if (suggested.has_parent_path() && std::filesystem::is_directory(suggested.parent_path())) {
        gtk_file_chooser_set_current_folder(chooser, suggested.parent_path().c_str());
      }
      gtk_file_chooser_set_current_name(chooser, suggested.filename().c_str());
    }
  }
  for (const auto& filter : options.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      // "csv" becomes "*.csv". A lone "*" stays as it is, since "*.*" would leave out names
      // without a dot.
      std::string pattern = extension == "*" ? "*" : "*." + extension;
      gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    }
    // The chooser takes over the new filter's floating reference, so there is nothing to unref
    // here.
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }

  struct Pending {
    std::function<void(nlohmann::json)> done;
    bool multiple;
  };
  // A lambda that captures nothing can serve as a C callback, so its state has to travel through
  // the data pointer.
  auto* pending = new Pending{std::move(done), options.multiple && action != GTK_FILE_CHOOSER_ACTION_SAVE};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                     nlohmann::json chosen;  // null: cancelled
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
                       if (pending->multiple) {
                         chosen = nlohmann::json::array();
                         GSList* files = gtk_file_chooser_get_files(chooser);
                         for (GSList* item = files; item; item = item->next) {
                           chosen.push_back(file_path(G_FILE(item->data)));
                         }
                         // The list and the references in it are both ours, so each file is
                         // released along with its node.
                         g_slist_free_full(files, g_object_unref);
                       } else if (GFile* file = gtk_file_chooser_get_file(chooser)) {
                         chosen = file_path(file);
                         g_object_unref(file);
                       }
                     }
                     pending->done(std::move(chosen));
                     // The native chooser is a plain object, not a widget: this drops the
                     // reference from its creation, after the answer has been given.
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void ask_question(GtkWindow* parent, const std::string& text, std::function<void(bool)> done) {
  // The text goes in through "%s" so that a percent sign in it isn't read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Quillmarsh");
  auto* pending = new std::function<void(bool)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
                     std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
                     // The dialog goes before the answer is given, so the callback can open
                     // another window without this modal one in the way.
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     (*done)(response == GTK_RESPONSE_YES);
                   }),
                   pending);
  gtk_widget_show(dialog);
}

}  // namespace quillmarsh::desktop
