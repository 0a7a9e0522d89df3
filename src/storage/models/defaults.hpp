#pragma once
// The named defaults that input records take when a key is absent.
#include <string>

namespace quillmarsh::models {

inline std::string default_layout_theme() { return "office"; }
inline std::string default_contact_consent() { return "unknown"; }
inline std::string default_duplicate_action() { return "update"; }
inline std::string default_unknown_field_action() { return "create"; }
inline std::string default_campaign_status_filter() { return "subscribed"; }
inline std::string default_campaign_consent_filter() { return "all"; }

}  // namespace quillmarsh::models
