/*
 * Carries a contact import through three stages as plain records: the request with its text and
 * choices, the preview with row counts and issues, and the final tallies. The Schema beside each
 * record maps its members to JSON keys. In the request, four keys have a default, two of them
 * taken from the functions in defaults.hpp, so a short request still names a definite action for
 * duplicates and unknown fields.
 */
#pragma once
// A contact import request, its preview, and the summary every import answers with.
#include <cstdint>
#include <string>
#include <vector>

#include "storage/models/defaults.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::models {

struct ImportContactsInput {
  std::int64_t list_id = 0;
  std::string filename;
  std::string content;
  std::string consent_source;
  // The member itself starts empty; "update" comes from the Schema's default. Code that fills this
  // struct without going through JSON has to set both actions itself.
  std::string duplicate_action;      // "update", "skip" or "duplicate"
  std::string unknown_field_action;  // "create", "map" or "reject"
  // A value that was never set is JSON null, which is not an object and so maps nothing.
  nlohmann::json field_mappings;     // any value; only an object has an effect, with "map"
  bool continue_on_errors = false;
  bool operator==(const ImportContactsInput&) const = default;
};

template <>
struct Schema<ImportContactsInput> {
  using R = ImportContactsInput;
  static constexpr std::string_view name = "ImportContactsInput";
  static constexpr auto fields = std::tuple{
      field("listId", &R::list_id),
      field("filename", &R::filename),
      field("content", &R::content),
      field("consentSource", &R::consent_source),
      field("duplicateAction", &R::duplicate_action, default_duplicate_action),
      field("unknownFieldAction", &R::unknown_field_action, default_unknown_field_action),
      field("fieldMappings", &R::field_mappings, empty_default),
      field("continueOnErrors", &R::continue_on_errors, empty_default),
  };
};

struct ContactImportIssue {
  std::uint64_t row = 0;
  std::string field;
  std::string severity;  // "error" or "warning"
  std::string message;
  bool operator==(const ContactImportIssue&) const = default;
};

template <>
struct Schema<ContactImportIssue> {
  using R = ContactImportIssue;
  static constexpr std::string_view name = "ContactImportIssue";
  static constexpr auto fields = std::tuple{
      field("row", &R::row),
      field("field", &R::field),
      field("severity", &R::severity),
      field("message", &R::message),
  };
};

struct ContactImportPreview {
  // The three counts are stored numbers, not sizes of the lists below, so the code that fills the
  // preview keeps them in step with the issues.
  std::uint64_t total_rows = 0;
  std::uint64_t ready_rows = 0;
  std::uint64_t duplicate_rows = 0;
  std::vector<ContactImportIssue> issues;
  std::vector<std::string> unknown_fields;
  bool operator==(const ContactImportPreview&) const = default;
};

template <>
struct Schema<ContactImportPreview> {
  using R = ContactImportPreview;
  static constexpr std::string_view name = "ContactImportPreview";
  static constexpr auto fields = std::tuple{
      field("totalRows", &R::total_rows),
      field("readyRows", &R::ready_rows),
      field("duplicateRows", &R::duplicate_rows),
      field("issues", &R::issues),
      field("unknownFields", &R::unknown_fields),
  };
};

struct ImportResult {
  // The counters start at zero, so an import can add to them row by row without any setup.
  std::uint64_t imported = 0;
  std::uint64_t updated = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t invalid = 0;
  std::uint64_t skipped = 0;
  std::uint64_t risky = 0;
  std::vector<std::string> messages;
  bool operator==(const ImportResult&) const = default;
};

template <>
struct Schema<ImportResult> {
  using R = ImportResult;
  static constexpr std::string_view name = "ImportResult";
  static constexpr auto fields = std::tuple{
      field("imported", &R::imported),
      field("updated", &R::updated),
      field("duplicates", &R::duplicates),
      field("invalid", &R::invalid),
      field("skipped", &R::skipped),
      field("risky", &R::risky),
      field("messages", &R::messages),
  };
};

}  // namespace quillmarsh::models
