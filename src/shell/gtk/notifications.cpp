#include "shell/gtk/notifications.hpp"

#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace quillmarsh::desktop {

namespace {
constexpr std::size_t kBacklog = 32;

struct Note {
  std::string title;
  std::string body;
};

// Servers read a notice's text as markup, and its parts (a campaign's name, a server's reply) come
// from outside: escaped, they show as written. GVariant also needs valid UTF-8.
std::string as_plain_text(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* escaped = g_markup_escape_text(valid, -1);
  std::string out(escaped);
  g_free(escaped);
  g_free(valid);
  return out;
}
}  // namespace

struct DesktopNotifier::Shared {
  std::string app_name;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Note> queue;
  bool stopping = false;
};

namespace {

void show_notes(const std::shared_ptr<DesktopNotifier::Shared>& shared) {
  bool ready = false;
  for (;;) {
    Note note;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
      if (shared->stopping) return;
      note = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    if (!ready) ready = notify_init(shared->app_name.c_str());
    if (!ready) continue;
    NotifyNotification* shown =
        notify_notification_new(as_plain_text(note.title).c_str(), as_plain_text(note.body).c_str(), nullptr);
    notify_notification_set_app_name(shown, shared->app_name.c_str());
    // No server, or one that refuses: the notification is dropped; nothing else depends on it.
    notify_notification_show(shown, nullptr);
    g_object_unref(shown);
  }
}

}  // namespace

DesktopNotifier::DesktopNotifier(std::string app_name) : shared_(std::make_shared<Shared>()) {
  shared_->app_name = std::move(app_name);
  std::thread([shared = shared_] { show_notes(shared); }).detach();
}

DesktopNotifier::~DesktopNotifier() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  // A worker held by a hung server finishes on its own; it owns its share of the state.
  shared_->wake.notify_all();
}

void DesktopNotifier::notify(std::string title, std::string body) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping || shared_->queue.size() >= kBacklog) return;
    shared_->queue.push_back({std::move(title), std::move(body)});
  }
  shared_->wake.notify_one();
}

}  // namespace quillmarsh::desktop
