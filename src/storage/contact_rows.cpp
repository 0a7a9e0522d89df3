/*
 * Reads a contact by column name from a statement that selected the shared column list. Storage
 * classes are not checked here: a NULL or absent text column simply gives an empty text, and an
 * absent id gives 0.
 */
#include "storage/contact_rows.hpp"

#include "common/json_input.hpp"

namespace quillmarsh {

// Change this list together with contact_from_row, because a column dropped here leaves its field
// empty without an error. In a join, put these columns first: a name lookup takes the first match,
// so an earlier id or status of another table would be read instead.
const std::string_view kContactColumns =
    "c.id, c.email, c.first_name, c.last_name, c.display_name, c.display_name_custom, c.phone, c.address, "
    "c.postcode, c.country, c.country_code, c.company, c.job_title, c.birthday, c.language, c.language_code, "
    "c.currency, c.tax_number, c.lead_source, c.consent, c.notes, c.product, c.custom_fields, c.purpose, "
    "c.verification_status, c.verification_detail, c.consent_source, c.consent_at, c.status, c.created_at";

// Needs a statement whose last step() returned true. Lookup is by name, so column order is free
// and extra columns do no harm.
models::Contact contact_from_row(const db::Statement& row) {
  models::Contact contact;
  contact.id = row.get_int("id");
  contact.email = row.get_text("email");
  contact.first_name = row.get_text("first_name");
  contact.last_name = row.get_text("last_name");
  contact.display_name = row.get_text("display_name");
  contact.display_name_custom = row.get_bool("display_name_custom");
  contact.phone = row.get_text("phone");
  contact.address = row.get_text("address");
  contact.postcode = row.get_text("postcode");
  contact.country = row.get_text("country");
  contact.country_code = row.get_text("country_code");
  contact.company = row.get_text("company");
  contact.job_title = row.get_text("job_title");
  contact.birthday = row.get_text("birthday");
  contact.language = row.get_text("language");
  contact.language_code = row.get_text("language_code");
  contact.currency = row.get_text("currency");
  contact.tax_number = row.get_text("tax_number");
  contact.lead_source = row.get_text("lead_source");
  contact.consent = row.get_text("consent");
  contact.notes = row.get_text("notes");
  contact.product = row.get_text("product");
  contact.purpose = row.get_text("purpose");
  // Stored text is read like outside text: a value nested too deeply reads as none.
  contact.custom_fields = json_input::parse(row.get_text("custom_fields")).value_or(nullptr);
  contact.verification_status = row.get_text("verification_status");
  contact.verification_detail = row.get_text("verification_detail");
  contact.consent_source = row.get_text("consent_source");
  contact.consent_at = row.get_text("consent_at");
  contact.status = row.get_text("status");
  contact.created_at = row.get_text("created_at");
  return contact;
}

}  // namespace quillmarsh
