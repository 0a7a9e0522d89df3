#pragma once
// The application handle: a cheap copyable handle to the runtime, the managed state, the
// notification and event sinks and the exit request of whichever shell runs the backend.
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "common/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sinks.hpp"

namespace quillmarsh::runtime {

class App {
 public:
  struct Services {
    std::function<void(int)> exit{};  // ends the application with this code
    std::shared_ptr<NotificationSink> notifications{};
    std::shared_ptr<EventSink> events{};
    // Switches the tray icon and tooltip between idle and sending; absent without a tray.
    std::function<void(bool)> tray_sending{};
    // Switches launch at login on (true) or off (false); absent where the shell offers none.
    std::function<Status(bool)> launch_at_login{};
    // Opens a checked web address in the user's browser and waits for the opener to hand it over;
    // absent where the shell offers none.
    std::function<Status(std::string_view)> open_external_url{};
  };

  // The runtime belongs to the shell's entry and outlives every use of the handle; tasks hold
  // copies of the handle, so the handle must not own the runtime that runs them.
  App(Runtime& runtime, Services services);

  Runtime& runtime() const { return *inner_->runtime; }

  // Managed state: one value per type for the life of the process, looked up by type.
  template <class T>
  void manage(T value) const {
    auto held = std::make_shared<T>(std::move(value));
    std::lock_guard lock(inner_->mutex);
    inner_->managed.insert_or_assign(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(held)));
  }
  // Null when no value of the type is managed.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(inner_->mutex);
    auto found = inner_->managed.find(std::type_index(typeid(T)));
    if (found == inner_->managed.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

  void notify(std::string_view title, std::string_view body) const;
  void emit(std::string_view event, const Json& payload = nullptr) const;
  void exit(int code) const;
  // The tray shows whether a campaign is sending; any thread, failures ignored.
  void show_sending(bool sending) const;
  // Enables or disables launch at login through the shell's service; the error is the service's cause.
  Status set_launch_at_login(bool enabled) const;
  // Opens the address through the shell's service; the caller has checked it.
  Status open_external_url(std::string_view url) const;

 private:
  struct Inner {
    Runtime* runtime = nullptr;
    Services services;
    std::mutex mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> managed;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace quillmarsh::runtime
