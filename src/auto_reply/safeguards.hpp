#pragma once
// Mail that must never be answered automatically: automatic senders, automatic or bulk mail,
// "stop" requests, and security, delivery or marketing notices. Reads nothing but the message.
#include <optional>
#include <string>

#include "auto_reply/types.hpp"

namespace quillmarsh::auto_reply {

std::optional<std::string> safeguard_reason(const Candidate& candidate);

}  // namespace quillmarsh::auto_reply
