#pragma once
// The rules every contact value passes before it is stored or reported, whoever supplies it
// (the contact form, an import file). Each returns the canonical value or one sentence for the user.
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "storage/models/list.hpp"

namespace quillmarsh::commands {

// Today's calendar date in UTC; the birthday and date rules compare against it.
std::chrono::year_month_day utc_today();

// A value the user gave under `label` ("Notes") that is longer than any contact field may hold
// (`models::kContactFieldLimit` characters) is refused.
Status check_value_length(std::string_view label, std::string_view value);

// "+" and 8 to 15 digits (E.164 without separators), or empty text for no phone.
Result<std::string> normalize_phone(std::string_view phone);

// One of "opt_in", "opt_out", "unknown".
Result<std::string> validate_consent(std::string_view consent);

// An empty birthday, or an existing date written YYYY-MM-DD that is not after `today`.
Status validate_birthday(std::string_view birthday, std::chrono::year_month_day today = utc_today());

// Three upper-case ASCII letters, or empty text.
Result<std::string> normalize_currency(std::string_view currency);

// The upper-cased two-letter code of a name; both empty gives empty text.
// `label` starts the message: "Country", "Language".
Result<std::string> normalize_two_letter_code(std::string_view label, std::string_view name,
                                              std::string_view code);

// One custom value made canonical for its definition's type; failures start with the label.
Result<nlohmann::json> normalize_custom_field_value(const models::ContactCustomField& field,
                                                    const nlohmann::json& value,
                                                    std::chrono::year_month_day today = utc_today());

// All custom values of a contact (an object): each value a definition names made canonical, in
// the definitions' order; values under other keys stay as given.
Result<nlohmann::json> normalize_custom_field_values(const std::vector<models::ContactCustomField>& fields,
                                                     const nlohmann::json& values,
                                                     std::chrono::year_month_day today = utc_today());

}  // namespace quillmarsh::commands
