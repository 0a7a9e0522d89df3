/*
 * Forwards the application's outward actions to the services it was built with, kept in a shared
 * inner state. A missing service makes notifications, events, the tray state and exit do nothing,
 * while opening a URL fails with a message, as does turning launch at login on.
 */
#include "runtime/app.hpp"

namespace quillmarsh::runtime {

App::App(Runtime& runtime, Services services) : inner_(std::make_shared<Inner>()) {
  // Only the address is kept, so the runtime must outlive every use made of it through this state.
  inner_->runtime = &runtime;
  inner_->services = std::move(services);
}

void App::notify(std::string_view title, std::string_view body) const {
  if (inner_->services.notifications) inner_->services.notifications->notify(title, body);
}

void App::emit(std::string_view event, const Json& payload) const {
  if (inner_->services.events) inner_->services.events->emit(event, payload);
}

void App::show_sending(bool sending) const {
  if (inner_->services.tray_sending) inner_->services.tray_sending(sending);
}

Status App::set_launch_at_login(bool enabled) const {
  if (!inner_->services.launch_at_login) {
    // Where no login item can be made, none stands to be removed.
    if (!enabled) return {};
    return fail("launch at login is not available here");
  }
  return inner_->services.launch_at_login(enabled);
}

Status App::open_external_url(std::string_view url) const {
  if (!inner_->services.open_external_url) return fail("Unable to open the external URL: no opener is available here.");
  return inner_->services.open_external_url(url);
}

void App::exit(int code) const {
  if (inner_->services.exit) inner_->services.exit(code);
}

}  // namespace quillmarsh::runtime
