/*
 * Builds one request to OpenAI, Claude or Gemini in that provider's own shape, posts it and
 * reduces the JSON answer to a single text. Two operations share this path: request_guarded_text
 * asks for a decision bound to decision_schema, and generate_ai_email asks for a finished e-mail.
 * Each fills a body for the chosen provider and hands it to answer_text, which posts it through
 * send and provider_request and then picks the text out of the answer. A failing step ends the
 * operation with its message, and an answer that lacks the expected text is told apart from a
 * request that failed.
 */
#include "integrations/ai.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace quillmarsh::integrations {
namespace {

// Used for the tool in Claude's body, for its tool_choice and for the search of the answer; the
// three must match or the decision is not found.
constexpr std::string_view kDecisionTool = "record_auto_reply_decision";

// The request's place and credentials; the body is the caller's.
HttpRequest provider_request(const Client& client, Provider provider, std::string_view model, std::string_view key,
                             const Json& body) {
  HttpRequest request;
  const Endpoints& at = client.endpoints();
  switch (provider) {
    case Provider::openai:
      request.endpoint = at.openai;
      request.path = "/v1/chat/completions";
      request.headers = {{"Authorization", "Bearer " + std::string(key)}};
      break;
    case Provider::claude:
      request.endpoint = at.claude;
      request.path = "/v1/messages";
      // Claude takes the key bare, without a Bearer prefix, and requires a version header that
      // fixes the form of request and answer.
      request.headers = {{"x-api-key", std::string(key)}, {"anthropic-version", "2023-06-01"}};
      break;
    case Provider::gemini:
      request.endpoint = at.gemini;
      // Gemini is told the model in the path, so its bodies have no model member; OpenAI and
      // Claude are told it in the body.
      request.path = "/v1beta/models/" + std::string(model) + ":generateContent";
      request.headers = {{"x-goog-api-key", std::string(key)}};
      break;
  }
  // Appended after the switch because the cases assign the whole header list and would drop an
  // entry added before them.
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.dump();
  return request;
}

// Blocks for one POST. A transport failure is reported as being unable to reach the provider;
// whatever did arrive goes to response_json with the same label.
Result<Json> send(Client& client, Provider provider, std::string_view model, std::string_view key, const Json& body) {
  const std::string label(provider_label(provider));
  auto answer = client.post(provider_request(client, provider, model, key, body));
  if (!answer) return unable("reach " + label, answer.error());
  return response_json(std::move(*answer), label);
}

// The name becomes part of the URL path, where a '/', '?' or ':' would change what is called:
// "a/b" is refused, "a-1.5" passes. An empty name passes too, so callers refuse blank names first.
bool gemini_model_ok(std::string_view model) {
  return std::all_of(model.begin(), model.end(), [](char c) {
    return text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == '.' || c == '-' || c == '_';
  });
}

// A missing member and one of another type, such as a null content, both give no value, so callers
// have one case to report: no text came back.
std::optional<std::string> string_at(const Json& answer, std::string_view pointer) {
  const Json* found = find_pointer(answer, pointer);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// OpenAI's and Gemini's answer text: the first choice's content, the first candidate's first part.
std::optional<std::string> message_text(Provider provider, const Json& answer) {
  // Any provider but OpenAI takes the Gemini pointer, so Claude must not come here; answer_text
  // sends it to its own reader.
  return string_at(answer, provider == Provider::openai ? "/choices/0/message/content"
                                                        : "/candidates/0/content/parts/0/text");
}

// The first block of Claude's `content` list that `wanted` accepts; null when `content` is no list.
template <class Wanted>
const Json* claude_block(const Json& answer, Wanted wanted) {
  // The pointer returned below leads into `answer`, so it is valid only while that document lives
  // unchanged.
  const Json* content = find_pointer(answer, "/content");
  if (!content || !content->is_array()) return nullptr;
  for (const Json& block : *content) {
    // The object test comes first so that `wanted` can look up members without meeting a bare
    // string or number.
    if (block.is_object() && wanted(block)) return &block;
  }
  return nullptr;
}

// Compares by reference, without copying the member's string. A missing member, or one that is not
// a string, counts as unequal.
bool is_string_member(const Json& block, std::string_view pointer, std::string_view value) {
  const Json* member = find_pointer(block, pointer);
  return member && member->is_string() && member->get_ref<const std::string&>() == value;
}

// Sends the body and finds the answer text: OpenAI's and Gemini's at their pointers, Claude's by
// `claude_text` (a Result of an optional text).
template <class ClaudeText>
Result<std::optional<std::string>> answer_text(Client& client, Provider provider, std::string_view model,
                                               std::string_view key, const Json& body, ClaudeText claude_text) {
  // Three outcomes leave here: a failure when the request or the reading failed, an empty optional
  // when the expected text is absent, and the text itself. `claude_text` sees a local answer, so
  // it must return copies and not views.
  auto answer = send(client, provider, model, key, body);
  if (!answer) return fail(answer.error());
  if (provider != Provider::claude) return message_text(provider, *answer);
  return claude_text(*answer);
}

// Counts the bytes that start a character by skipping UTF-8 continuation bytes, which have the
// form 10xxxxxx. In "é", bytes C3 A9, C3 & C0 is C0 and counts while A9 & C0 is 80 and does not,
// giving 1.
std::size_t code_points(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Lines joined by one line break, none at the end.
std::string joined(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (auto line : lines) {
    // The break is written before a line, once there is text to part it from, so the last line
    // gets none after it.
    if (!text.empty()) text += '\n';
    text.append(line);
  }
  return text;
}

}  // namespace

std::optional<Provider> provider_from(std::string_view stored) {
  if (stored == "openai") return Provider::openai;
  if (stored == "claude") return Provider::claude;
  if (stored == "gemini") return Provider::gemini;
  return std::nullopt;
}

std::string_view provider_label(Provider provider) {
  switch (provider) {
    case Provider::openai: return "OpenAI";
    case Provider::claude: return "Claude";
    case Provider::gemini: return "Gemini";
  }
  // Reached only by a value outside the enum. The switch has no default, which lets the compiler
  // warn when a new provider lacks a case.
  return {};
}

Json decision_schema() {
  auto text = [] { return Json{{"type", "string"}}; };
  Json properties = Json::object();
  properties["action"] = Json{{"type", "string"}, {"enum", Json::array({"reply", "skip"})}};
  properties["subject"] = text();
  properties["body"] = text();
  properties["contactNote"] = text();
  properties["attachmentNames"] = Json{{"type", "array"}, {"items", text()}};
  properties["reason"] = text();
  Json schema = Json::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  // OpenAI's strict mode wants every property listed here and additional ones forbidden, so a
  // property added above must be added to this list as well. A field with nothing to say still has
  // to be sent, as an empty string or array.
  schema["required"] = Json::array({"action", "subject", "body", "contactNote", "attachmentNames", "reason"});
  schema["properties"] = std::move(properties);
  return schema;
}

// Returns the decision as JSON text and does not parse it: the schema is a demand made on the
// provider, and reading the fields is left to the caller.
Result<std::string> request_guarded_text(std::string_view provider_value, std::string_view model,
                                         std::string_view api_key, std::string_view system_text,
                                         std::string_view user_text) {
  if (text::is_blank(model)) return fail("Enter an AI model in Settings.");
  // Both limits are in bytes, so text outside ASCII reaches them with fewer characters: 100,000
  // bytes hold 50,000 two-byte letters. A size equal to the limit still passes.
  if (system_text.size() > kSystemTextLimit || user_text.size() > kUserTextLimit) {
    return fail("The auto-reply context is too large. Reduce the agent knowledge or conversation history.");
  }
  auto http = client();
  if (!http) return fail(http.error());
  const Json schema = decision_schema();
  const auto provider = provider_from(provider_value);
  if (!provider) return fail("Select OpenAI, Claude, or Gemini in Settings.");
  const std::string_view label = provider_label(*provider);

  Json body = Json::object();
  switch (*provider) {
    case Provider::openai:
      body["model"] = model;
      body["temperature"] = 0.2;
      // OpenAI is bound to the schema through response_format, which makes the message content
      // itself the decision.
      body["response_format"] = Json{{"type", "json_schema"},
                                     {"json_schema", Json{{"name", "auto_reply_decision"}, {"strict", true},
                                                          {"schema", schema}}}};
      body["messages"] = Json::array({Json{{"role", "system"}, {"content", system_text}},
                                      Json{{"role", "user"}, {"content", user_text}}});
      break;
    case Provider::claude:
      body["model"] = model;
      // Claude's API requires this member; an answer that reaches the limit is cut off there.
      body["max_tokens"] = 4096;
      body["temperature"] = 0.2;
      body["system"] = system_text;
      body["messages"] = Json::array({Json{{"role", "user"}, {"content", user_text}}});
      // Claude gets the schema as the input of a single tool, and tool_choice forces a call of it,
      // so the decision comes back as that call's `input` and not as a text block.
      body["tools"] = Json::array({Json{{"name", kDecisionTool},
                                        {"description", "Return the validated auto-reply action."},
                                        {"input_schema", schema}}});
      body["tool_choice"] = Json{{"type", "tool"}, {"name", kDecisionTool}};
      break;
    case Provider::gemini:
      // Checked for Gemini alone because its model name goes into the path; the other two carry it
      // as a JSON string, where escaping deals with unusual characters.
      if (!gemini_model_ok(model)) return fail("The Gemini model name contains unsupported characters.");
      body["systemInstruction"] = Json{{"parts", Json::array({Json{{"text", system_text}}})}};
      body["generationConfig"] =
          Json{{"temperature", 0.2}, {"responseMimeType", "application/json"}, {"responseSchema", schema}};
      body["contents"] =
          Json::array({Json{{"role", "user"}, {"parts", Json::array({Json{{"text", user_text}}})}}});
      break;
  }
  auto read_tool = [](const Json& answer) -> Result<std::optional<std::string>> {
    const Json* tool = claude_block(answer, [](const Json& block) {
      return is_string_member(block, "/type", "tool_use") && is_string_member(block, "/name", kDecisionTool) &&
             block.contains("input");
    });
    // An empty optional is reported below as missing content, unlike a failure, whose own message
    // is passed on.
    if (!tool) return std::nullopt;
    try {
      // `input` arrives as parsed JSON and is written back to text, so that the result has the
      // same form as the other two providers' answers. dump can throw, and the catch turns that
      // into an ordinary failure.
      return tool->at("input").dump();
    } catch (const std::exception& error) {
      return fail(std::string("Unable to read Claude's auto-reply decision: ") + error.what());
    }
  };
  auto extracted = answer_text(*http, *provider, model, api_key, body, read_tool);
  if (!extracted) return fail(extracted.error());
  if (!*extracted) return fail(std::string(label) + " did not return auto-reply content.");
  std::string trimmed = text::trim(**extracted);
  if (trimmed.empty()) return fail("The AI provider returned an empty auto reply.");
  return trimmed;
}

runtime::Task<Result<std::string>> generate_guarded_text(runtime::Runtime& runtime, std::string provider,
                                                       std::string model, std::string api_key,
                                                       std::string system_text, std::string user_text) {
  // Capturing by reference works because the strings are by-value parameters, which live in the
  // coroutine frame until the co_await has its result. Parameters that were views could dangle
  // while the task is suspended.
  auto work = [&] { return request_guarded_text(provider, model, api_key, system_text, user_text); };
  co_return co_await runtime.blocking(std::move(work));
}

// The text is built on the first call and lives until the program ends, so the returned view stays
// valid. In the list, a literal with no comma after it runs on into the next as one line; a comma
// there would add a line break to the prompt.
std::string_view designer_text() {
  static const std::string text = joined({
      "You are Quillmarsh Email Designer. Return only production-ready HTML for an email.",
      "Use a complete HTML document, table-based responsive layout, inline CSS, accessible contrast, descriptive "
      "image alt text, and a clear call to action.",
      "Do not use JavaScript, forms, iframes, embedded credentials, or markdown fences.",
      "Preserve Quillmarsh personalization variables such as {{first_name}}, {{last_name}}, {{email}}, {{country}}, "
      "custom {{variable_name}} values, and spintax such as {Hello|Hi}.",
      "Use #563a9c as the primary color, #8b5dff as the secondary color, and #fff7d1 as the accent color unless the "
      "user explicitly requests another palette.",
  });
  return text;
}

// Follows the same scheme as designer_text; generate_ai_email picks it when the output format is
// "plain".
std::string_view writer_text() {
  static const std::string text = joined({
      "You are Quillmarsh Email Writer. Return only the finished plain-text email.",
      "Write concise, useful email copy with a clear subject-appropriate opening, body, and call to action.",
      "Do not return HTML, markdown fences, analysis, or design commentary.",
      "Preserve Quillmarsh personalization variables such as {{first_name}}, {{last_name}}, {{email}}, {{country}}, "
      "custom {{variable_name}} values, and spintax such as {Hello|Hi}.",
  });
  return text;
}

// Puts `output_format` into the sentence as given, so "html" yields "Create a new html email";
// generate_ai_email has narrowed it to two values before calling.
Result<std::string> user_prompt(std::string_view instruction, std::string_view mode,
                                const std::optional<std::string>& current_email, std::string_view output_format) {
  const std::string trimmed = text::trim(instruction);
  if (trimmed.empty()) return fail("Describe the email you want the AI to create or modify.");
  // Counted in characters after trimming: 20,000 two-byte letters pass although they take 40,000
  // bytes.
  if (code_points(trimmed) > kInstructionLimit) {
    return fail("The AI instruction is too long. Keep it under 20,000 characters.");
  }
  const std::string format(output_format);
  if (mode == "generate") {
    return "Create a new " + format +
           " email from this requirement. The output will be sent as an email, so return only the finished email "
           "content:\n\n" + trimmed;
  }
  if (mode == "modify") {
    // The current e-mail matters in this mode alone; "generate" ignores it even when it is set.
    if (!current_email || text::is_blank(*current_email)) return fail("There is no current email to modify.");
    if (current_email->size() > kCurrentEmailLimit) return fail("The current email is too large for AI modification.");
    return "Modify the current " + format +
           " email according to this requirement. Return only the finished email content:\n\n" + trimmed +
           "\n\nCURRENT EMAIL:\n" + *current_email;
  }
  return fail("Choose whether to generate a new email or modify the current one.");
}

// Removes a markdown fence that a model may put around its answer despite the system text. An
// opening fence tagged html, a line "Hi" and a closing fence lose the first 7 characters and the
// last 3, with trims between, and leave "Hi". A fence with nothing inside ends up empty and fails.
Result<std::string> clean_email_output(std::string_view answer) {
  std::string text = text::trim(answer);
  // The tagged forms are tested first because the bare fence is a prefix of both and would leave
  // the word html in the e-mail.
  if (text.starts_with("```html") || text.starts_with("```HTML")) {
    text.erase(0, 7);
  } else if (text.starts_with("```")) {
    text.erase(0, 3);
  }
  text = text::trim(text);
  if (text.ends_with("```")) text.erase(text.size() - 3);
  text = text::trim(text);
  if (text.empty()) return fail("The AI provider returned an empty email.");
  return text;
}

// The settings, the format, the mode and the instruction are all checked before the post, so a
// mistake in them costs no request.
Result<models::AiEmailResult> generate_ai_email(std::string_view provider_value, std::string_view stored_model,
                                                std::string_view api_key, std::string_view instruction,
                                                std::string_view mode, const std::optional<std::string>& current_email,
                                                std::string_view output_format,
                                                std::shared_ptr<const std::atomic<bool>> stop) {
  const std::string model = text::trim(stored_model);
  if (model.empty()) return fail("Enter an AI model in Settings.");
  std::string_view system_text;
  if (output_format == "html") {
    system_text = designer_text();
  } else if (output_format == "plain") {
    system_text = writer_text();
  } else {
    return fail("Choose HTML or plain-text AI email output.");
  }
  auto prompt = user_prompt(instruction, mode, current_email, output_format);
  if (!prompt) return fail(prompt.error());
  auto http = client();
  if (!http) return fail(http.error());
  // The client must have the flag before the post, because the post then blocks this thread until
  // it ends.
  if (stop) http->stop_when(std::move(stop));
  const auto provider = provider_from(provider_value);
  if (!provider) return fail("Select OpenAI, Claude, or Gemini in Settings.");
  if (*provider == Provider::gemini && !gemini_model_ok(model)) {
    return fail("The Gemini model name contains unsupported characters.");
  }

  Json body = Json::object();
  switch (*provider) {
    case Provider::openai:
      body["model"] = model;
      body["messages"] = Json::array({Json{{"role", "system"}, {"content", system_text}},
                                      Json{{"role", "user"}, {"content", *prompt}}});
      break;
    case Provider::claude:
      body["model"] = model;
      body["max_tokens"] = 8192;
      body["system"] = system_text;
      body["messages"] = Json::array({Json{{"role", "user"}, {"content", *prompt}}});
      break;
    case Provider::gemini:
      body["systemInstruction"] = Json{{"parts", Json::array({Json{{"text", system_text}}})}};
      body["contents"] = Json::array({Json{{"role", "user"}, {"parts", Json::array({Json{{"text", *prompt}}})}}});
      break;
  }
  auto read_text = [](const Json& answer) -> Result<std::optional<std::string>> {
    const Json* block = claude_block(answer, [](const Json& block) {
      // These tests are what let the at and get below run without throwing; a text block whose
      // `text` is missing or no string is passed over.
      const Json* text_member = find_pointer(block, "/text");
      return is_string_member(block, "/type", "text") && text_member && text_member->is_string();
    });
    if (!block) return std::nullopt;
    return block->at("text").get<std::string>();
  };
  auto extracted = answer_text(*http, *provider, model, api_key, body, read_text);
  if (!extracted) return fail(extracted.error());
  if (!*extracted) return fail(std::string(provider_label(*provider)) + " did not return email content.");
  auto cleaned = clean_email_output(**extracted);
  if (!cleaned) return fail(cleaned.error());
  // The provider goes back as its stored value, not as its label, and the model in its trimmed
  // form.
  return models::AiEmailResult{std::move(*cleaned), std::string(output_format), std::string(provider_value), model};
}

}  // namespace quillmarsh::integrations
