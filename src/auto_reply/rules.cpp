/*
 * Answers one incoming message by rule and holds the text, translation and attachment steps that
 * work needs. process_rule drives it: the safeguards come first, then the account's enabled rules
 * are loaded and tested one by one until one matches. Only then is the message claimed in the
 * history, and the translation, subject, files and contact note are gathered into a PreparedReply
 * for deliver_reply. Nothing is kept between calls; each query opens its own connection, and
 * errors travel back as results until process_rule turns them into an AutoReplyFailure.
 */
#include "auto_reply/rules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "auto_reply/delivery.hpp"
#include "auto_reply/history.hpp"
#include "auto_reply/managed_files.hpp"
#include "auto_reply/off_hours.hpp"
#include "auto_reply/safeguards.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/reply_text.hpp"

namespace quillmarsh::auto_reply {

namespace {

// Decides what belongs to a word for normalize_text. Whatever fails here separates words, so
// "don't" is read as "don t".
bool word_character(UChar32 c) {
  // In ASCII only letters and digits qualify; asking ICU for every byte of a long text costs more.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // The alphabetic property is wider than the letter categories: it also covers many combining
  // vowel signs, which would otherwise split words in scripts that use them. The category test
  // below then adds digits and other number characters such as "½".
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view domain_of(std::string_view address) {
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos) return {};
  std::string_view rest = address.substr(at + 1);
  return rest.substr(0, rest.find('@'));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the placeholder
  // itself is not expanded again. The searched text must not be empty, because an empty string is
  // found at every position and the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}


// The ids of the account's enabled rules, in the order they are tried.
Result<std::vector<std::int64_t>> account_rule_ids(const Database& database, std::int64_t account_id) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  // Lower numbers come first: the rule's own priority decides, the priority of the account link
  // breaks ties, and the id settles the rest. As process_rule stops at the first match, this order
  // chooses between several matching rules.
  auto statement = connection->prepare(
      "SELECT r.id FROM auto_reply_account_rules ar JOIN auto_reply_rules r ON r.id = ar.rule_id "
      "WHERE ar.smtp_account_id = ?1 AND r.enabled = 1 ORDER BY r.priority, ar.priority, r.id");
  if (!statement) return fail(statement.error().message);
  statement->bind(1, account_id);
  std::vector<std::int64_t> ids;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(row.error().message);
    if (!*row) break;
    ids.push_back(statement->get_int("id"));
  }
  return ids;
}

}  // namespace

// Both sides of a condition pass through here, so case, punctuation and spacing cannot keep them
// apart: " Set-UP, please!" becomes "setup please".
std::string normalize_text(std::string_view value) {
  const std::string lowered = text::to_lower(value);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(lowered.data());
  const auto length = static_cast<std::int32_t>(lowered.size());
  // Words go straight into the result, one space apart; "set" then "up" become "setup". Knowledge
  // files run to megabytes, so no list of words is kept.
  std::string out;
  // The result cannot outgrow the lowered text, since each added space stands for at least one
  // separator byte that was dropped.
  out.reserve(lowered.size());
  std::size_t word_start = std::string::npos;  // of the word being read, npos between words
  bool previous_is_set = false;
  // Runs once at the end of each word. For "set up" the word starts at index 4, so erasing index 3
  // removes the space and leaves "setup". The flag is cleared after a join and otherwise tells
  // whether the word just ended was exactly "set".
  const auto end_word = [&] {
    const std::string_view word = std::string_view(out).substr(word_start);
    if (previous_is_set && word == "up") {
      out.erase(word_start - 1, 1);
      previous_is_set = false;
    } else {
      previous_is_set = word == "set";
    }
    word_start = std::string::npos;
  };
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t begin = at;
    UChar32 c;
    // Moves the index past one code point, so the bytes from begin to at are that character and
    // can be copied whole. Malformed UTF-8 gives a negative value and therefore acts as a
    // separator.
    U8_NEXT(bytes, at, length, c);
    if (c >= 0 && word_character(c)) {
      if (word_start == std::string::npos) {
        if (!out.empty()) out += ' ';
        word_start = out.size();
      }
      out.append(lowered, static_cast<std::size_t>(begin), static_cast<std::size_t>(at - begin));
    } else if (word_start != std::string::npos) {
      end_word();
    }
  }
  // A word that runs to the end of the text has no separator to close it. Without this call a text
  // ending in "set up" would keep its space.
  if (word_start != std::string::npos) end_word();
  return out;
}

// The tests compare characters, not whole words, so "contains" finds "art" in "start". A value
// without any word character normalises to an empty string: "equals" then holds only for a message
// that has no words either, while the other operators hold for every message.
bool matches_part(std::string_view message_text, std::string_view operator_name, std::string_view value) {
  const std::string message = normalize_text(message_text);
  const std::string wanted = normalize_text(value);
  if (operator_name == "equals") return message == wanted;
  if (operator_name == "starts_with") return message.starts_with(wanted);
  if (operator_name == "ends_with") return message.ends_with(wanted);
  return message.find(wanted) != std::string::npos;
}

std::string candidate_language(const Candidate& candidate, std::string_view fallback) {
  return text::is_blank(candidate.contact_language) ? std::string(fallback) : candidate.contact_language;
}

bool rule_matches(const models::AutoReplyRule& rule, const Candidate& candidate) {
  // Only the sender's own words: a quoted campaign must not trigger the rule it mentions.
  const std::string body = reply::own_text(candidate.text_body, candidate.html_body, candidate.senders, candidate.subject);
  // The language and the body above are kept outside the loop because field_text is only a view
  // and needs their storage to last.
  const std::string language = candidate_language(candidate, rule.default_language);
  // A mode other than "any" is taken as "all conditions must hold".
  const bool any = rule.match_mode == "any";
  for (const auto& condition : rule.conditions) {
    std::string_view field_text;
    if (condition.field == "body") {
      field_text = body;
    } else if (condition.field == "subject") {
      field_text = candidate.subject;
    } else if (condition.field == "sender") {
      field_text = candidate.sender_email;
    } else if (condition.field == "domain") {
      field_text = domain_of(candidate.sender_email);
    } else if (condition.field == "language") {
      field_text = language;
    }
    // A field name not listed above leaves field_text empty, so its condition is tested against an
    // empty text, not skipped.
    const bool holds = matches_part(field_text, condition.operator_, condition.value);
    if (any && holds) return true;
    if (!any && !holds) return false;
  }
  // Reached when no condition settled the answer: under "any" none held, otherwise none failed. A
  // rule without conditions therefore matches every message in the "all" case and no message under
  // "any".
  return !any;
}

std::string reply_subject(std::string_view incoming_subject) {
  const std::string trimmed = text::trim(incoming_subject);
  if (text::to_lower(trimmed).starts_with("re:")) return trimmed;
  return "Re: " + trimmed;
}

std::optional<std::pair<std::string, nlohmann::json>> select_rule_translation(const models::AutoReplyRule& rule,
                                                                              std::string_view requested_language) {
  if (!rule.translations.is_object()) return std::nullopt;
  std::vector<std::string> wanted;
  // Builds the keys to try, best first. If the normalised tag is "pt-BR" and the default is "en",
  // the list is "pt-BR", "pt", "en". A tag that cannot be normalised adds nothing.
  if (auto tag = normalize_language_tag(requested_language)) {
    wanted.push_back(*tag);
    if (const std::size_t dash = tag->find('-'); dash != std::string::npos) wanted.push_back(tag->substr(0, dash));
  }
  if (auto fallback = normalize_language_tag(rule.default_language)) wanted.push_back(*fallback);
  // nlohmann::json keeps object members in byte order of their keys.
  auto usable = [](const nlohmann::json& value) {
    // A translation counts only with a non-blank string body. An entry without one is passed over,
    // so the search goes on to the next language.
    if (!value.is_object()) return false;
    auto body = value.find("body");
    return body != value.end() && body->is_string() && !text::is_blank(body->get_ref<const std::string&>());
  };
  // The wanted keys form the outer loop so that language preference outranks the stored order.
  // Keys are compared without regard to ASCII case, but the stored spelling is returned.
  for (const std::string& key : wanted) {
    const std::string lowered = text::ascii_lower(key);
    for (const auto& [stored, value] : rule.translations.items()) {
      if (text::ascii_lower(stored) == lowered && usable(value)) return std::pair{stored, value};
    }
  }
  // The last resort is the first usable translation of any language in key order, "de" before
  // "fr". An empty result thus means that the rule has no usable body at all.
  for (const auto& [stored, value] : rule.translations.items()) {
    if (usable(value)) return std::pair{stored, value};
  }
  return std::nullopt;
}

Result<std::vector<models::AutoReplyResource>> resources_for(const Database& database, std::string_view owner_type,
                                                             std::int64_t owner_id) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  // Disabled files are included and carry their flag, whereas load_attachments leaves them out.
  auto statement = connection->prepare(
      "SELECT id, owner_type, owner_id, kind, display_name, size_bytes, enabled FROM auto_reply_resources "
      "WHERE owner_type = ?1 AND owner_id = ?2 ORDER BY kind, display_name");
  if (!statement) return db::unable("prepare auto-reply resources", statement.error());
  statement->bind(1, owner_type).bind(2, owner_id);
  std::vector<models::AutoReplyResource> resources;
  // The flag only selects the error wording: a failure of the first step concerns the whole query,
  // a later one a single row.
  for (bool first = true;; first = false) {
    auto row = statement->step();
    if (!row) return db::unable(first ? "read auto-reply resources" : "read an auto-reply resource", row.error());
    if (!*row) break;
    models::AutoReplyResource resource;
    resource.id = statement->get_int("id");
    resource.owner_type = statement->get_text("owner_type");
    resource.owner_id = statement->get_int("owner_id");
    resource.kind = statement->get_text("kind");
    resource.display_name = statement->get_text("display_name");
    resource.size_bytes = statement->get_int("size_bytes");
    resource.enabled = statement->get_int("enabled") != 0;
    resources.push_back(std::move(resource));
  }
  return resources;
}

Result<models::AutoReplyRule> load_rule(const Database& database, std::int64_t rule_id) {
  models::AutoReplyRule rule;
  {
    // The inner block ends the statement and its connection before resources_for opens another, so
    // the two are not held at the same time.
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    auto statement = connection->prepare(
        "SELECT id, name, priority, match_mode, conditions_json, translations_json, default_language, note_template, "
        "attachment_resource_ids_json, enabled, created_at, updated_at FROM auto_reply_rules WHERE id = ?1");
    if (!statement) return db::unable("read the auto-reply rule", statement.error());
    statement->bind(1, rule_id);
    auto row = statement->step();
    if (!row) return db::unable("read the auto-reply rule", row.error());
    if (!*row) return fail("The auto-reply rule no longer exists.");
    rule.id = statement->get_int("id");
    rule.name = statement->get_text("name");
    rule.priority = statement->get_int("priority");
    rule.match_mode = statement->get_text("match_mode");
    rule.conditions = models::read_rule_conditions(statement->get_text("conditions_json"));
    rule.translations = models::read_rule_translations(statement->get_text("translations_json"));
    rule.default_language = statement->get_text("default_language");
    rule.note_template = statement->get_text("note_template");
    rule.attachment_resource_ids = models::read_id_list(statement->get_text("attachment_resource_ids_json"));
    rule.enabled = statement->get_int("enabled") != 0;
    rule.created_at = statement->get_text("created_at");
    rule.updated_at = statement->get_text("updated_at");
  }
  auto resources = resources_for(database, "rule", rule.id);
  if (!resources) return fail(resources.error());
  rule.resources = std::move(*resources);
  return rule;
}

// Looks only at the last extension, in any case: "x/Plan.PDF" gives "application/pdf". A missing
// or unlisted extension falls back to the generic binary type.
std::string attachment_content_type(std::string_view stored_path) {
  std::string extension = std::filesystem::path(stored_path).extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  extension = text::to_lower(extension);
  static const std::pair<std::string_view, std::string_view> types[] = {
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  for (const auto& [ext, type] : types) {
    if (extension == ext) return std::string(type);
  }
  return "application/octet-stream";
}

// All or nothing: one unreadable file or a count that does not agree fails the call, so a reply
// does not leave with part of its files. When both names and ids are given, a file must satisfy
// both.
Result<std::vector<models::CampaignAttachmentInput>> load_attachments(const Database& database,
                                                                      std::string_view owner_type, std::int64_t owner_id,
                                                                      const std::vector<std::string>& names,
                                                                      const std::vector<std::int64_t>& ids) {
  std::vector<models::CampaignAttachmentInput> files;
  // No selection means no files, not all of them; the filters below treat an empty set as "no
  // restriction" and rely on this exit.
  if (names.empty() && ids.empty()) return files;
  struct Row {
    std::int64_t id;
    std::string display_name;
    std::string stored_path;
  };
  std::vector<Row> rows;
  {
    // The rows are copied out first, so the connection is closed before file contents are read.
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    auto statement = connection->prepare(
        "SELECT id, display_name, stored_path FROM auto_reply_resources WHERE owner_type = ?1 AND owner_id = ?2 "
        "AND kind = 'attachment' AND enabled = 1");
    if (!statement) return fail(statement.error().message);
    statement->bind(1, owner_type).bind(2, owner_id);
    for (;;) {
      auto row = statement->step();
      if (!row) return fail(row.error().message);
      if (!*row) break;
      rows.push_back({statement->get_int("id"), statement->get_text("display_name"), statement->get_text("stored_path")});
    }
  }
  // Sets drop repeated requests, which the count checks below depend on: ids 4, 4, 7 ask for two
  // files, and "A.pdf" with "a.pdf" asks for one.
  std::set<std::string> name_set;
  for (const auto& name : names) name_set.insert(text::to_lower(name));
  const std::set<std::int64_t> id_set(ids.begin(), ids.end());
  for (const Row& row : rows) {
    if (!name_set.empty() && !name_set.contains(text::to_lower(row.display_name))) continue;
    if (!id_set.empty() && !id_set.contains(row.id)) continue;
    // A stored path that leads out of managed storage reads as a missing file.
    const auto copy = managed_copy(database, row.stored_path);
    if (!copy) return fail("Attachment not found in Quillmarsh storage: " + row.display_name);
    std::ifstream in(*copy, std::ios::binary);
    if (!in) return fail("Attachment not found in Quillmarsh storage: " + row.display_name);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return fail("Attachment not found in Quillmarsh storage: " + row.display_name);
    files.push_back({row.display_name, attachment_content_type(row.stored_path), base64::encode(bytes)});
  }
  // Rows that are missing, disabled or owned by someone else were never read, so they show up only
  // as a difference in number. Asking for ids 4 and 7 with 7 disabled yields one file against two
  // wanted.
  if (!name_set.empty() && name_set.size() != files.size()) {
    return fail("One or more AI-selected attachments are missing or unavailable.");
  }
  if (!id_set.empty() && id_set.size() != files.size()) {
    return fail("One or more rule attachments are missing or unavailable.");
  }
  return files;
}

// The parameters are taken by value because the coroutine may suspend in deliver_reply, and
// references to a caller's objects might not last that long.
runtime::Task<std::optional<AutoReplyFailure>> process_rule(Database database, Candidate candidate,
                                                          std::int64_t attempt_limit, PassSeams seams) {
  // Records why no reply is sent. The result is empty when the record was written, so a skip is
  // not a failure; only a failed write is reported as one.
  auto skip = [&](std::string detail) -> std::optional<AutoReplyFailure> {
    if (auto recorded = record_history(database, candidate, skip_entry("rule", std::move(detail))); !recorded) {
      return AutoReplyFailure::classify(recorded.error());
    }
    return std::nullopt;
  };
  if (auto reason = safeguard_reason(candidate)) co_return skip(*reason);
  auto ids = account_rule_ids(database, candidate.smtp_account_id);
  if (!ids) co_return AutoReplyFailure::classify(ids.error());
  std::optional<models::AutoReplyRule> matched;
  for (const std::int64_t id : *ids) {
    auto rule = load_rule(database, id);
    if (!rule) co_return AutoReplyFailure::classify(rule.error());
    if (rule_matches(*rule, candidate)) {
      matched = std::move(*rule);
      break;
    }
  }
  if (!matched) co_return skip("No rule matched");

  HistoryEntry claim;
  claim.rule_id = matched->id;
  claim.mode = "rule";
  claim.action = "processing";
  claim.status = "processing";
  claim.detail = "Preparing rule-based reply";
  // The claim precedes all preparation, and deliver_reply is reached only by a pass that holds it.
  // A false result means the claim was not obtained, and the message is left alone without an
  // error.
  auto claimed = claim_history(database, candidate, claim, attempt_limit);
  if (!claimed) co_return AutoReplyFailure::classify(claimed.error());
  if (!*claimed) co_return std::nullopt;

  const std::string language = candidate_language(candidate, matched->default_language);
  auto translation = select_rule_translation(*matched, language);
  if (!translation) co_return AutoReplyFailure::classify("The rule has no usable translated reply.");
  const nlohmann::json& chosen = translation->second;

  PreparedReply reply;
  reply.mode = "rule";
  reply.rule_id = matched->id;
  auto subject = chosen.find("subject");
  // A missing, blank or non-string subject in the translation falls back to the incoming subject
  // with "Re: ".
  if (subject != chosen.end() && subject->is_string() && !text::is_blank(subject->get_ref<const std::string&>())) {
    reply.subject = subject->get<std::string>();
  } else {
    reply.subject = reply_subject(candidate.subject);
  }
  // Reading the body without a check relies on select_rule_translation, which returns only entries
  // whose body is a non-blank string.
  reply.body = text::trim(chosen["body"].get<std::string>());
  auto attachments = load_attachments(database, "rule", matched->id, {}, matched->attachment_resource_ids);
  if (!attachments) co_return AutoReplyFailure::classify(attachments.error());
  // The names must be copied before the next line moves the files away.
  for (const auto& file : *attachments) reply.attachment_names.push_back(file.filename);
  reply.attachments = std::move(*attachments);
  reply.contact_note = replace_all(replace_all(matched->note_template, "{{subject}}", candidate.subject), "{{email}}",
                                   candidate.sender_email);
  reply.detail = "Rule-based reply sent";
  reply.warning_prefix = "Rule-based reply sent. ";
  // The candidate and database are given up here, so everything that reads them has to come
  // earlier.
  co_return co_await deliver_reply(std::move(database), std::move(candidate), std::move(reply), std::move(seams));
}

}  // namespace quillmarsh::auto_reply
