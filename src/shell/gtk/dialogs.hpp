#pragma once
// Native file choosers and the yes/no question the page may ask for.
#include <gtk/gtk.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace quillmarsh::desktop {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogOptions {
  enum class Kind { open_file, open_folder, save };
  Kind kind = Kind::open_file;
  bool multiple = false;
  std::string title;
  std::string default_path;  // save only: a suggested name, or a path with its folder
  std::vector<FileFilter> filters;
};

// Reads the page's options: open {directory, multiple, title, filters}; save {defaultPath, title, filters}.
Result<FileDialogOptions> open_dialog_options(const nlohmann::json& body);
Result<FileDialogOptions> save_dialog_options(const nlohmann::json& body);

// Shows a modal native chooser; answers the chosen path (a list of paths when several may be chosen),
// or null when cancelled.
void show_file_dialog(GtkWindow* parent, const FileDialogOptions& options,
                      std::function<void(nlohmann::json)> done);

// A modal yes/no question; closing it counts as no.
void ask_question(GtkWindow* parent, const std::string& text, std::function<void(bool)> done);

}  // namespace quillmarsh::desktop
