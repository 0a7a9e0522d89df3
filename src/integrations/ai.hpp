#pragma once
// The three AI providers: the structured auto-reply decision and the AI e-mail writer.
// Each operation makes at most one request on a client of its own and keeps nothing.
// The plain functions block (run them on the blocking pool); the Task forms do that themselves.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "integrations/http.hpp"
#include "runtime/runtime.hpp"
#include "storage/models/ai.hpp"

namespace quillmarsh::integrations {

enum class Provider { openai, claude, gemini };

// Only the exact stored values "openai", "claude" and "gemini".
std::optional<Provider> provider_from(std::string_view stored);
// "OpenAI", "Claude" or "Gemini": how every message names the provider.
std::string_view provider_label(Provider provider);

inline constexpr std::size_t kSystemTextLimit = 100'000;
inline constexpr std::size_t kUserTextLimit = 300'000;

// The JSON Schema every decision request carries: the wire form of an auto-reply decision.
Json decision_schema();

// Asks the provider for a decision under the schema; answers its text, trimmed and never empty.
Result<std::string> request_guarded_text(std::string_view provider, std::string_view model, std::string_view api_key,
                                         std::string_view system_text, std::string_view user_text);
runtime::Task<Result<std::string>> generate_guarded_text(runtime::Runtime& runtime, std::string provider,
                                                       std::string model, std::string api_key,
                                                       std::string system_text, std::string user_text);

inline constexpr std::size_t kInstructionLimit = 20'000;        // Unicode characters, trimmed
inline constexpr std::size_t kCurrentEmailLimit = 500'000;      // bytes, untrimmed

// The writer's two fixed system texts.
std::string_view designer_text();
std::string_view writer_text();

Result<std::string> user_prompt(std::string_view instruction, std::string_view mode,
                                const std::optional<std::string>& current_email, std::string_view output_format);
Result<std::string> clean_email_output(std::string_view answer);

// One e-mail text from the provider; blocks for the one request, which `stop` (when given) abandons.
Result<models::AiEmailResult> generate_ai_email(std::string_view provider, std::string_view model,
                                                std::string_view api_key, std::string_view instruction,
                                                std::string_view mode, const std::optional<std::string>& current_email,
                                                std::string_view output_format,
                                                std::shared_ptr<const std::atomic<bool>> stop = nullptr);

}  // namespace quillmarsh::integrations
