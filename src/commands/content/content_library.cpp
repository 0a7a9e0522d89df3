/*
 * Lists, saves and deletes three kinds of reusable content, and exports a template to a file. A
 * Kind value describes each table, and the helpers list_rows, read_row and delete_row build their
 * SQL from it, while write_row runs the INSERT or UPDATE text its caller passes. The save
 * functions check their input before connecting, write, and then read the row back, so the caller
 * receives the stored values, timestamps included. Saving a signature also needs a transaction,
 * because it may touch the default flag of other rows.
 */
#include "commands/content/content_library.hpp"

#include "common/replacing_file.hpp"
#include "common/text.hpp"

namespace quillmarsh::commands {

namespace {

using db::unable;

// The cause reported when a query succeeds but finds nothing, as there is then no database error
// to pass on.
constexpr std::string_view kNoRow = "Query returned no rows";

// The values fill the model's fields by position, so their order must follow the struct, while
// each column is found by name. The same holds for the two readers below.
models::HtmlTemplate template_from_row(const db::Statement& row) {
  return {row.get_int("id"),           row.get_text("name"),         row.get_text("template_format"),
          row.get_text("html_content"), row.get_text("text_content"), row.get_text("created_at"),
          row.get_text("updated_at")};
}

models::EmailSignature signature_from_row(const db::Statement& row) {
  return {row.get_int("id"),           row.get_text("name"),       row.get_text("html_content"),
          row.get_text("text_content"), row.get_bool("is_default"), row.get_text("created_at"),
          row.get_text("updated_at")};
}

models::SpintaxPreset preset_from_row(const db::Statement& row) {
  return {row.get_int("id"), row.get_text("name"), row.get_text("content"), row.get_text("created_at"),
          row.get_text("updated_at")};
}

// One kind of content: its table, columns in table order, row reader and list order.
template <class T>
struct Kind {
  // Table, columns and order are pasted into the SQL as they are, so they must stay fixed literals
  // like those below. Ids and user text go through bind instead.
  std::string_view table;
  std::string_view columns;
  // Reads the row the statement currently stands on, so it may be called only after a step that
  // returned a row.
  T (*from_row)(const db::Statement&);
  std::string_view order;
};

// Filled by position: table, columns, reader, order. A column that the reader asks for must also
// be named in the column list.
const Kind<models::HtmlTemplate> kTemplates{
    "html_templates", "id, name, template_format, html_content, text_content, created_at, updated_at",
    template_from_row, "updated_at DESC, name"};
// Sorting is_default downwards puts the flagged row first, as 1 comes before 0; the remaining
// signatures follow by name.
const Kind<models::EmailSignature> kSignatures{
    "email_signatures", "id, name, html_content, text_content, is_default, created_at, updated_at", signature_from_row,
    "is_default DESC, name"};
const Kind<models::SpintaxPreset> kPresets{"spintax_presets", "id, name, content, created_at, updated_at",
                                           preset_from_row, "updated_at DESC, name"};

// Ends without WHERE or ORDER BY, so that the list and the single read can each add their own
// ending.
template <class T>
std::string select_sql(const Kind<T>& kind) {
  return "SELECT " + std::string(kind.columns) + " FROM " + std::string(kind.table);
}

// The list's three failure steps: prepare, run, one row.
template <class T>
Result<std::vector<T>> list_rows(const Database& database, const Kind<T>& kind, std::string_view prepare_step,
                                 std::string_view run_step, std::string_view row_step) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(select_sql(kind) + " ORDER BY " + std::string(kind.order));
  if (!statement) return unable(prepare_step, statement.error());
  std::vector<T> rows;
  // The query starts running at the first step, so a failure there is reported as run_step and a
  // later one as row_step. An empty table ends the loop at once and gives an empty vector, not an
  // error.
  for (bool first = true;; first = false) {
    auto row = statement->step();
    if (!row) return unable(first ? run_step : row_step, row.error());
    if (!*row) return rows;
    rows.push_back(kind.from_row(*statement));
  }
}

// Takes an open connection so that a save can read back on the one it wrote with. A missing id is
// an error here, and the template and preset saves depend on that.
template <class T>
Result<T> read_row(db::Connection& connection, const Kind<T>& kind, std::int64_t id, std::string_view step) {
  auto statement = connection.prepare(select_sql(kind) + " WHERE id = ?1");
  if (!statement) return unable(step, statement.error());
  statement->bind(1, id);
  auto row = statement->step();
  if (!row) return unable(step, row.error());
  // Qualified because the using-declaration above hides the outer function of the same name, and
  // the cause here is plain text.
  if (!*row) return quillmarsh::unable(step, kNoRow);
  return kind.from_row(*statement);
}

// The number of deleted rows is not examined, so deleting an id that is already gone succeeds.
template <class T>
Status delete_row(const Database& database, const Kind<T>& kind, std::int64_t id, std::string_view step) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare("DELETE FROM " + std::string(kind.table) + " WHERE id = ?1");
  if (!statement) return unable(step, statement.error());
  statement->bind(1, id);
  if (auto done = statement->run(); !done) return unable(step, done.error());
  return {};
}

// Binds `texts` from ?1 on (and `id` after them when updating), runs, and answers the row's id.
Result<std::int64_t> write_row(db::Connection& connection, std::string_view sql, const std::vector<std::string>& texts,
                               const std::optional<std::int64_t>& id, std::string_view step,
                               std::optional<bool> flag = std::nullopt) {
  auto statement = connection.prepare(sql);
  if (!statement) return unable(step, statement.error());
  // Numbers are handed out in the order texts, flag, id, and the SQL of each caller must match.
  // Updating a signature binds three texts to ?1 to ?3, the flag to ?4 and the id to ?5; inserting
  // a template uses only ?1 to ?4.
  int index = 1;
  for (const auto& value : texts) statement->bind(index++, value);
  if (flag) statement->bind(index++, *flag);
  if (id) statement->bind(index++, *id);
  auto changed = statement->run();
  if (!changed) return unable(step, changed.error());
  // An update that matched no row answers 0 instead of failing, and the caller decides what that
  // means. save_signature tests for it, while the other two saves let their read-back fail.
  if (id) return *changed == 0 ? 0 : *id;
  return connection.last_insert_rowid();
}

}  // namespace

Result<std::vector<models::HtmlTemplate>> list_html_templates(const Database& database) {
  return list_rows(database, kTemplates, "prepare email templates", "read email templates", "read an email template");
}

// An id in the input means update, none means insert. Only the body of the chosen format must have
// text, but both bodies are stored, so the unused one is kept.
Result<models::HtmlTemplate> save_html_template(const Database& database, const models::SaveHtmlTemplateInput& input) {
  const std::string name = text::trim(input.name);
  if (name.empty()) return fail("Template name is required.");
  if (input.template_format != "html" && input.template_format != "plain") {
    return fail("Choose an HTML or plain-text template.");
  }
  const std::string& content = input.template_format == "html" ? input.html_content : input.text_content;
  if (text::is_blank(content)) return fail("Template content is required.");
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  const std::vector<std::string> values{name, input.template_format, input.html_content, input.text_content};
  // The name constraint is enforced by the table, not checked beforehand. Saving "Welcome" beside
  // an existing "welcome" fails in write_row and comes back as an error of that step.
  auto written =
      input.id ? write_row(*connection,
                           "UPDATE html_templates SET name = ?1, template_format = ?2, html_content = ?3, "
                           "text_content = ?4, updated_at = CURRENT_TIMESTAMP WHERE id = ?5",
                           values, input.id, "update the email template")
               : write_row(*connection,
                           "INSERT INTO html_templates (name, template_format, html_content, text_content) "
                           "VALUES (?1, ?2, ?3, ?4)",
                           values, std::nullopt, "create the email template");
  if (!written) return std::unexpected(written.error());
  // An update of a missing id changed nothing; the read-back says so.
  return read_row(*connection, kTemplates, input.id.value_or(*written), "read the saved email template");
}

Status delete_html_template(const Database& database, std::int64_t template_id) {
  return delete_row(database, kTemplates, template_id, "delete the email template");
}

// Answers the path it was given once the file is written. A failure to open or read the database
// gives the same message as a missing template.
Result<std::string> export_html_template(const Database& database, std::int64_t template_id,
                                         const std::string& output_path) {
  // Declared outside the block so that the text outlives the connection, which is closed before
  // the file is written.
  std::string content;
  {
    auto connection = database.connect();
    if (!connection) return fail("The selected email template no longer exists.");
    auto stored = read_row(*connection, kTemplates, template_id, "read the email template");
    if (!stored) return fail("The selected email template no longer exists.");
    // Follows the stored format, so a plain template exports its text body even if it also holds
    // HTML.
    content = stored->template_format == "plain" ? stored->text_content : stored->html_content;
  }
  // Exactly the chosen path: no extension added, no folder created.
  if (auto saved = replace_file(output_path, content); !saved) {
    return fail("Unable to export the email template: " + saved.error());
  }
  return output_path;
}

Result<std::vector<models::EmailSignature>> list_signatures(const Database& database) {
  return list_rows(database, kSignatures, "prepare email signatures", "read email signatures", "read an email signature");
}

// Either body is enough here, unlike a template, because a signature has no format field that
// picks one of them.
Result<models::EmailSignature> save_signature(const Database& database, const models::SaveSignatureInput& input) {
  const std::string name = text::trim(input.name);
  if (name.empty()) return fail("Signature name is required.");
  if (text::is_blank(input.html_content) && text::is_blank(input.text_content)) {
    return fail("Add HTML or plain-text signature content.");
  }
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  std::int64_t id = 0;
  {
    // Clearing the old default and writing the new row must succeed together. Otherwise a failed
    // write would leave no default at all.
    auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
    if (!transaction) return unable("start saving the signature", transaction.error());
    // All flags are cleared before this row sets its own, which keeps at most one default. If A is
    // the default and B is saved as default, A drops to 0 and then B gets 1. Saving with the flag
    // off leaves the other rows alone.
    if (input.is_default) {
      if (auto done = connection->execute("UPDATE email_signatures SET is_default = 0"); !done) {
        return unable("update the default signature", done.error());
      }
    }
    const std::vector<std::string> values{name, input.html_content, input.text_content};
    auto written = input.id ? write_row(*connection,
                                        "UPDATE email_signatures SET name = ?1, html_content = ?2, text_content = ?3, "
                                        "is_default = ?4, updated_at = CURRENT_TIMESTAMP WHERE id = ?5",
                                        values, input.id, "update the signature", input.is_default)
                            : write_row(*connection,
                                        "INSERT INTO email_signatures (name, html_content, text_content, is_default) "
                                        "VALUES (?1, ?2, ?3, ?4)",
                                        values, std::nullopt, "create the signature", input.is_default);
    if (!written) return std::unexpected(written.error());
    // A signature deleted meanwhile must not cost the current default its flag: nothing is committed.
    if (*written == 0) return fail("The selected email signature no longer exists.");
    id = *written;
    // The id was copied out first because the read-back happens after this block, when the
    // transaction object is gone.
    if (auto done = transaction->commit(); !done) return unable("commit the signature", done.error());
  }
  return read_row(*connection, kSignatures, id, "read the saved signature");
}

Status delete_signature(const Database& database, std::int64_t signature_id) {
  return delete_row(database, kSignatures, signature_id, "delete the signature");
}

Result<std::vector<models::SpintaxPreset>> list_spintax_presets(const Database& database) {
  return list_rows(database, kPresets, "prepare spintax presets", "read spintax presets", "read a spintax preset");
}

// The content is trimmed before it is checked and stored, so spaces around the braces do not cause
// a refusal.
Result<models::SpintaxPreset> save_spintax_preset(const Database& database, const models::SaveSpintaxPresetInput& input) {
  const std::string name = text::trim(input.name);
  if (name.empty()) return fail("Spintax preset name is required.");
  const std::string content = text::trim(input.content);
  // Tests the outer shape only: an opening brace first, a closing brace last and a bar somewhere.
  // "{Hi|Hey}" passes, "{Hi}" lacks the bar, and "Oh {Hi|Hey}" does not start with a brace.
  if (!content.starts_with('{') || !content.ends_with('}') || content.find('|') == std::string::npos) {
    return fail("Use spintax format such as {Hello|Hi|Greetings}.");
  }
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  const std::vector<std::string> values{name, content};
  // Two texts are bound, so the id of an update is ?3.
  auto written = input.id ? write_row(*connection,
                                      "UPDATE spintax_presets SET name = ?1, content = ?2, "
                                      "updated_at = CURRENT_TIMESTAMP WHERE id = ?3",
                                      values, input.id, "update the spintax preset")
                          : write_row(*connection, "INSERT INTO spintax_presets (name, content) VALUES (?1, ?2)", values,
                                      std::nullopt, "create the spintax preset");
  if (!written) return std::unexpected(written.error());
  return read_row(*connection, kPresets, input.id.value_or(*written), "read the saved spintax preset");
}

Status delete_spintax_preset(const Database& database, std::int64_t preset_id) {
  return delete_row(database, kPresets, preset_id, "delete the spintax preset");
}

}  // namespace quillmarsh::commands
