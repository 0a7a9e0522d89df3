#pragma once
// How the backend reaches the user outside a command's answer. The desktop shell shows
// notifications through the desktop's notification service and hands events to the web view;
// the command host writes both as JSON lines. Both may be called from any thread.
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmarsh::runtime {

// Key order of objects is kept as written, so records answer in their declared order.
using Json = nlohmann::ordered_json;

class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  virtual void notify(std::string_view title, std::string_view body) = 0;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace quillmarsh::runtime
