#pragma once
// Desktop notifications through the freedesktop notification service.
#include <memory>
#include <string>

namespace quillmarsh::desktop {

// Shows notifications from a thread of its own: a caller never waits, whether the notification
// server is missing, slow or hung. A backlog beyond a few dozen is dropped.
class DesktopNotifier {
 public:
  explicit DesktopNotifier(std::string app_name = "Quillmarsh");
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  void notify(std::string title, std::string body);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillmarsh::desktop
