#pragma once
// The fixed configuration the desktop application starts with, built once at start-up.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "common/result.hpp"

namespace quillmarsh::desktop {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Quillmarsh";
  int width = 1280;
  int height = 800;
  int min_width = 1024;
  int min_height = 680;
};

struct ApplicationContext {
  std::string identifier = "com.quillmarsh.desktop";
  std::string product_name = "Quillmarsh";
  std::string version;
  std::string description = "Consent-based bulk email campaign desktop application";
  WindowConfig window;
  std::string start_url;
  GdkPixbuf* icon = nullptr;  // the default window icon; null when it cannot be decoded

  ApplicationContext() = default;
  ApplicationContext(ApplicationContext&& other) noexcept;
  ApplicationContext& operator=(ApplicationContext&& other) noexcept;
  ApplicationContext(const ApplicationContext&) = delete;
  ApplicationContext& operator=(const ApplicationContext&) = delete;
  ~ApplicationContext();
};

// True for "MAJOR.MINOR.PATCH" with optional pre-release and build parts.
bool is_semantic_version(std::string_view version);

// Built on the start-up thread (shell::build_context); fails only on a broken build.
Result<ApplicationContext> build_application_context();

}  // namespace quillmarsh::desktop
