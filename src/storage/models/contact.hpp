/*
 * Describes a contact and the commands on contacts as plain structs, each paired with a Schema
 * that maps JSON keys to members. Contact is what is read, SaveContactInput writes one contact in
 * full, and the bulk, archive and move inputs apply one change to a vector of ids. ContactQuery
 * narrows and pages a listing. The value types carry meaning: a plain string is simply a value,
 * while an optional also records whether anything was supplied. A size check for custom values
 * sits beside the shared limit so that both use the same bound.
 */
#pragma once
// Contacts as the interface sees them, and the inputs that create, list and change them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "storage/models/defaults.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::models {

// The longest text (in characters) any contact value may hold, whoever supplies it: the form, an
// import file, a sibling application. Only the address is bounded tighter (254 bytes).
inline constexpr std::size_t kContactFieldLimit = 16'384;

// The same bound for a custom value: a text by its characters, a list or object as written.
inline bool custom_value_too_long(const nlohmann::json& value) {
  // Must come after the type check, because get_ref throws when the value holds another type. It
  // yields a reference, so a long text is measured without being copied.
  if (value.is_string()) return text::longer_than(value.get_ref<const std::string&>(), kContactFieldLimit);
  // Numbers, booleans and null have no length to bound and pass before anything is written out.
  if (!value.is_array() && !value.is_object()) return false;
  // Measures the JSON text, so brackets, quotes and commas count as well. A list holding one text
  // of 16381 plain letters takes at least 16385 characters and is too long, although that text
  // alone is within the limit. A result of exactly 16384 still passes.
  return dump(value).size() > kContactFieldLimit;
}

// One row of `contacts`. `custom_fields` is the stored JSON text parsed, or null when it does not parse.
struct Contact {
  std::int64_t id = 0;
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string display_name;
  bool display_name_custom = false;
  std::string phone;
  std::string address;
  std::string postcode;
  std::string country;
  std::string country_code;
  std::string company;
  std::string job_title;
  std::string birthday;
  std::string language;
  std::string language_code;
  std::string currency;
  std::string tax_number;
  std::string lead_source;
  std::string consent;
  std::string notes;
  std::string product;
  std::string purpose;
  // A default-constructed json is null too, so null alone does not tell an unreadable stored text
  // from a Contact that was never filled in. Check is_object before looking up a key.
  nlohmann::json custom_fields;
  std::string verification_status;
  std::string verification_detail;
  std::string consent_source;
  std::string consent_at;
  std::string status;
  std::string created_at;
  // For custom_fields this uses the library's comparison by value: the order of keys in an object
  // does not matter, the order of items in a list does, and the number 1 equals 1.0.
  bool operator==(const Contact&) const = default;
};

template <>
struct Schema<Contact> {
  using R = Contact;
  static constexpr std::string_view name = "Contact";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("email", &R::email),
      field("firstName", &R::first_name),
      field("lastName", &R::last_name),
      field("displayName", &R::display_name),
      field("displayNameCustom", &R::display_name_custom),
      field("phone", &R::phone),
      field("address", &R::address),
      field("postcode", &R::postcode),
      field("country", &R::country),
      field("countryCode", &R::country_code),
      field("company", &R::company),
      field("jobTitle", &R::job_title),
      field("birthday", &R::birthday),
      field("language", &R::language),
      field("languageCode", &R::language_code),
      field("currency", &R::currency),
      field("taxNumber", &R::tax_number),
      field("leadSource", &R::lead_source),
      field("consent", &R::consent),
      field("notes", &R::notes),
      field("product", &R::product),
      field("purpose", &R::purpose),
      field("customFields", &R::custom_fields),
      field("verificationStatus", &R::verification_status),
      field("verificationDetail", &R::verification_detail),
      field("consentSource", &R::consent_source),
      field("consentAt", &R::consent_at),
      field("status", &R::status),
      field("createdAt", &R::created_at),
  };
};

// Leaves out the verification values, consent_at and created_at, so a caller cannot supply them
// through this input. In return it carries list_id, which Contact does not have.
struct SaveContactInput {
  std::optional<std::int64_t> id;
  std::int64_t list_id = 0;
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string display_name;
  bool display_name_custom = false;
  std::string phone;
  std::string address;
  std::string postcode;
  std::string country;
  std::string country_code;
  std::string company;
  std::string job_title;
  std::string birthday;
  std::string language;
  std::string language_code;
  std::string currency;
  std::string tax_number;
  std::string lead_source;
  std::string consent;
  std::string notes;
  std::string product;
  std::string purpose;
  nlohmann::json custom_fields;
  std::string consent_source;
  std::string status;
  bool operator==(const SaveContactInput&) const = default;
};

// Consent is the one entry here with a default of its own, where the other defaults are the empty
// one. Entries without a third argument, such as email, country and status, name no default, so a
// new key that older callers do not send needs one.
template <>
struct Schema<SaveContactInput> {
  using R = SaveContactInput;
  static constexpr std::string_view name = "SaveContactInput";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("listId", &R::list_id),
      field("email", &R::email),
      field("firstName", &R::first_name),
      field("lastName", &R::last_name),
      field("displayName", &R::display_name),
      field("displayNameCustom", &R::display_name_custom, empty_default),
      field("phone", &R::phone, empty_default),
      field("address", &R::address, empty_default),
      field("postcode", &R::postcode, empty_default),
      field("country", &R::country),
      field("countryCode", &R::country_code, empty_default),
      field("company", &R::company, empty_default),
      field("jobTitle", &R::job_title, empty_default),
      field("birthday", &R::birthday, empty_default),
      field("language", &R::language, empty_default),
      field("languageCode", &R::language_code, empty_default),
      field("currency", &R::currency, empty_default),
      field("taxNumber", &R::tax_number, empty_default),
      field("leadSource", &R::lead_source, empty_default),
      field("consent", &R::consent, default_contact_consent),
      field("notes", &R::notes, empty_default),
      field("product", &R::product),
      field("purpose", &R::purpose),
      field("customFields", &R::custom_fields),
      field("consentSource", &R::consent_source),
      field("status", &R::status),
  };
};

// A default-constructed query has no value in any member. Unset differs from empty: search without
// a value is no search term at all, while search holding an empty string is a term that was
// supplied.
struct ContactQuery {
  std::optional<std::int64_t> list_id{};
  // Has three states: unset, true and false. Writing if (query.archived) tests only whether a
  // value is present and is also true for a stored false, so read the flag through value() or a
  // dereference.
  std::optional<bool> archived{};
  std::optional<std::string> search{};
  std::optional<std::string> country{};
  std::optional<std::string> company{};
  std::optional<std::string> language{};
  std::optional<std::string> consent{};
  std::optional<std::string> lead_source{};
  std::optional<std::string> product{};
  std::optional<std::string> purpose{};
  std::optional<std::string> verification_status{};
  std::optional<std::string> status{};
  std::optional<std::int64_t> limit{};
  std::optional<std::int64_t> offset{};
  bool operator==(const ContactQuery&) const = default;
};

template <>
struct Schema<ContactQuery> {
  using R = ContactQuery;
  static constexpr std::string_view name = "ContactQuery";
  static constexpr auto fields = std::tuple{
      field("listId", &R::list_id),
      field("archived", &R::archived),
      field("search", &R::search),
      field("country", &R::country),
      field("company", &R::company),
      field("language", &R::language),
      field("consent", &R::consent),
      field("leadSource", &R::lead_source),
      field("product", &R::product),
      field("purpose", &R::purpose),
      field("verificationStatus", &R::verification_status),
      field("status", &R::status),
      field("limit", &R::limit),
      field("offset", &R::offset),
  };
};

// Absent values leave the contacts' own unchanged.
struct BulkUpdateContactsInput {
  std::vector<std::int64_t> contact_ids;
  // Each optional stands alone. With contact_ids {4, 9} and only country set, both contacts get
  // the new country and keep their old country_code, so a caller changing the country should
  // normally send the two together. An empty string is a supplied value, not an absent one.
  std::optional<std::string> country;
  std::optional<std::string> country_code;
  std::optional<std::string> company;
  std::optional<std::string> job_title;
  std::optional<std::string> language;
  std::optional<std::string> language_code;
  std::optional<std::string> currency;
  std::optional<std::string> lead_source;
  std::optional<std::string> consent;
  std::optional<std::string> product;
  std::optional<std::string> purpose;
  std::optional<std::string> consent_source;
  std::optional<std::string> status;
  // An empty optional and an optional holding JSON null are different values in C++: only the
  // first is absent. Test has_value before looking at the JSON inside.
  std::optional<nlohmann::json> custom_fields;
  bool operator==(const BulkUpdateContactsInput&) const = default;
};

// Covers fewer values than SaveContactInput: the address, names, phone, birthday, tax number and
// notes are among those that cannot be changed in bulk. Offering another one takes an optional
// member above and an entry here.
template <>
struct Schema<BulkUpdateContactsInput> {
  using R = BulkUpdateContactsInput;
  static constexpr std::string_view name = "BulkUpdateContactsInput";
  static constexpr auto fields = std::tuple{
      field("contactIds", &R::contact_ids),
      field("country", &R::country),
      field("countryCode", &R::country_code),
      field("company", &R::company),
      field("jobTitle", &R::job_title),
      field("language", &R::language),
      field("languageCode", &R::language_code),
      field("currency", &R::currency),
      field("leadSource", &R::lead_source),
      field("consent", &R::consent),
      field("product", &R::product),
      field("purpose", &R::purpose),
      field("consentSource", &R::consent_source),
      field("status", &R::status),
      field("customFields", &R::custom_fields),
  };
};

struct SetContactsArchivedInput {
  std::vector<std::int64_t> contact_ids;
  // One command serves both directions through this flag. It starts as false, so code that builds
  // the input to archive contacts must set it explicitly.
  bool archived = false;
  bool operator==(const SetContactsArchivedInput&) const = default;
};

template <>
struct Schema<SetContactsArchivedInput> {
  using R = SetContactsArchivedInput;
  static constexpr std::string_view name = "SetContactsArchivedInput";
  static constexpr auto fields = std::tuple{
      field("contactIds", &R::contact_ids),
      field("archived", &R::archived),
  };
};

struct MoveContactsToListInput {
  std::vector<std::int64_t> contact_ids;
  // One target for the whole vector of ids; sending contacts to two lists takes two inputs. The
  // initial 0 is only a starting value, so set it before use.
  std::int64_t list_id = 0;
  bool operator==(const MoveContactsToListInput&) const = default;
};

template <>
struct Schema<MoveContactsToListInput> {
  using R = MoveContactsToListInput;
  static constexpr std::string_view name = "MoveContactsToListInput";
  static constexpr auto fields = std::tuple{
      field("contactIds", &R::contact_ids),
      field("listId", &R::list_id),
  };
};

}  // namespace quillmarsh::models
