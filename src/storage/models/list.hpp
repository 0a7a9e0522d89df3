/*
 * Pairs plain records with the field tables that the JSON codecs walk to write them out and read
 * them back. Reading checks only kinds and presence, so an empty string or a negative count
 * passes. Table order is both the written key order and the position order of the array form, so
 * reordering entries changes both.
 */
#pragma once
// Contact lists and the user's own contact fields.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/models/json.hpp"

namespace quillmarsh::models {

struct EmailListSummary {
  std::int64_t id = 0;
  std::string name;
  std::string purpose;
  std::int64_t contact_count = 0;
  std::int64_t active_count = 0;
  std::string created_at;
  bool operator==(const EmailListSummary&) const = default;
};

template <>
struct Schema<EmailListSummary> {
  using R = EmailListSummary;
  static constexpr std::string_view name = "EmailListSummary";
  // The zero initialisers in the record do not make a key optional: an object without contactCount
  // fails as a missing field.
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("purpose", &R::purpose),
      field("contactCount", &R::contact_count),
      field("activeCount", &R::active_count),
      field("createdAt", &R::created_at),
  };
};

struct CreateEmailListInput {
  std::string name;
  std::string purpose;
  bool operator==(const CreateEmailListInput&) const = default;
};

template <>
struct Schema<CreateEmailListInput> {
  using R = CreateEmailListInput;
  // Appears in read errors: the array ["News"] gives "invalid length 1, expected struct
  // CreateEmailListInput with 2 elements".
  static constexpr std::string_view name = "CreateEmailListInput";
  static constexpr auto fields = std::tuple{
      field("name", &R::name),
      field("purpose", &R::purpose),
  };
};

// Also read back from the definitions column of contact files, where every key is required.
struct ContactCustomField {
  std::int64_t id = 0;
  std::string label;
  std::string key;
  std::string field_type;
  std::vector<std::string> options;
  bool archived = false;
  std::string created_at;
  std::string updated_at;
  bool operator==(const ContactCustomField&) const = default;
};

template <>
struct Schema<ContactCustomField> {
  using R = ContactCustomField;
  static constexpr std::string_view name = "ContactCustomField";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("label", &R::label),
      field("key", &R::key),
      field("fieldType", &R::field_type),
      field("options", &R::options),
      field("archived", &R::archived),
      field("createdAt", &R::created_at),
      field("updatedAt", &R::updated_at),
  };
};

struct SaveContactCustomFieldInput {
  std::optional<std::int64_t> id;
  std::string label;
  std::string key;
  std::string field_type;
  std::vector<std::string> options;
  bool operator==(const SaveContactCustomFieldInput&) const = default;
};

template <>
struct Schema<SaveContactCustomFieldInput> {
  using R = SaveContactCustomFieldInput;
  static constexpr std::string_view name = "SaveContactCustomFieldInput";
  // A left-out id reads as nullopt from an object, but the array form must fill its position, with
  // null if need be. So [null, "Tier", "tier", "text"] reads with empty options, while its first
  // three elements alone fail. An options key holding null also fails, since the default covers
  // only absence.
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("label", &R::label),
      field("key", &R::key),
      field("fieldType", &R::field_type),
      field("options", &R::options, empty_default),
  };
};

}  // namespace quillmarsh::models
