#pragma once
// The two deterministic checks between a provider's answer and an AI reply leaving the machine.
#include <string>
#include <string_view>
#include <vector>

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

inline constexpr std::string_view kRepeatsProtectedText =
    "The AI reply repeated the agent's instructions or a confidential knowledge file and was not sent.";

// Whether the reply repeats a line of the protected texts (the agent's instructions, the system
// text, knowledge files marked confidential): a run of eight of a line's words, or the whole of a
// line of five to seven words, in the line's order. Words are compared folded (letter case,
// full-width forms, punctuation and line breaks make no difference); shorter lines are not judged.
bool repeats_protected_text(std::string_view reply, const std::vector<std::string_view>& protected_texts);

}  // namespace quillmarsh::auto_reply
