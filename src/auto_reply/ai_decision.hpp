#pragma once
// The two deterministic checks between a provider's answer and an AI reply leaving the machine.
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "storage/models/auto_reply.hpp"

namespace quillmarsh::auto_reply {

inline constexpr std::string_view kInvalidAiResponse = "The AI agent returned an invalid response and no email was sent.";
inline constexpr std::string_view kUnsupportedAiAction =
    "The AI agent returned an unsupported action and no email was sent.";

// The provider's answer as a decision: one strict JSON object (repeated keys and nulls refused),
// else the first complete top-level object found in the text, a fence around it allowed.
Result<models::AiDecision> parse_ai_decision(std::string_view answer);

// False when the reply text looks like it discloses secrets, local paths or source code. A
// best-effort screen: it looks for fixed fragments after lower-casing, nothing more.
bool response_is_safe(std::string_view text);

}  // namespace quillmarsh::auto_reply
