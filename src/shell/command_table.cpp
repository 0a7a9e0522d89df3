// The table of named commands: one row per command.
//
// Adding a command is one row here plus its function in your subsystem:
//   1. Write the function, taking its arguments in the order the command reads them, e.g.
//        Result<models::Campaign> pause_campaign(AppState& state, std::int64_t campaign_id);
//      It returns Result<T>, Status (answers null) or a plain value; T is a record (answered through
//      models::to_json), a list of them, a string, a number, a bool or a Json value.
//      A function of an asynchronous command may block (it runs on a worker thread; send blocking I/O
//      to `state.app_handle.runtime().run_blocking(...)`), or return a runtime::Task<Result<T>> coroutine that
//      uses `co_await runtime.blocking(...)`.
//   2. Include its header below and add its row in the section of its kind, keys in reading order:
//        r.add_sync("pause_campaign", commands::pause_campaign, arg::state, arg::integer("campaignId"));
//      Columns: arg::state (AppState&), arg::state_database (the Database of AppState), arg::app (App&),
//      arg::text / optional_text / integer / optional_integer / boolean / optional_boolean /
//      integer_list / optional_text_list ("key"), arg::record<models::T>("input").
//      Kinds: add_inline (answered in the handler), add_sync (on the command thread), add_async (a task).
//   3. The contract test (tests/shell/command_contract_test.cpp) holds the agreed name, kind and
//      arguments of all 111 commands and fails when a row here differs from it.
// A command whose function does not exist yet has no row, and answers the not-found text.
#include "shell/command_table.hpp"

#include "auto_reply/history.hpp"
#include "auto_reply/rule_commands.hpp"
#include "commands/accounts/smtp_accounts.hpp"
#include "commands/accounts/smtp_csv.hpp"
#include "commands/accounts/smtp_test.hpp"
#include "commands/accounts/smtp_verification.hpp"
#include "commands/accounts/agreement.hpp"
#include "commands/accounts/external_links.hpp"
#include "commands/accounts/language.hpp"
#include "commands/accounts/sender_domains.hpp"
#include "commands/accounts/settings.hpp"
#include "commands/audience/bulk_contacts.hpp"
#include "commands/audience/contact_exports.hpp"
#include "commands/audience/contact_import.hpp"
#include "commands/audience/contact_queries.hpp"
#include "commands/audience/custom_fields.hpp"
#include "commands/audience/email_lists.hpp"
#include "commands/audience/generated_emails.hpp"
#include "commands/audience/save_contact.hpp"
#include "commands/audience/suppressions.hpp"
#include "commands/audience/verify_email.hpp"
#include "commands/campaigns/campaign_control.hpp"
#include "commands/campaigns/campaign_reads.hpp"
#include "commands/campaigns/campaign_report.hpp"
#include "commands/campaigns/campaign_review.hpp"
#include "commands/campaigns/campaign_reuse.hpp"
#include "commands/campaigns/campaign_start.hpp"
#include "commands/campaigns/save_campaign.hpp"
#include "commands/content/content_library.hpp"
#include "auto_reply/agent_folder.hpp"
#include "auto_reply/agents.hpp"
#include "auto_reply/assignments.hpp"
#include "auto_reply/managed_files.hpp"
#include "auto_reply/preview.hpp"
#include "auto_reply/resources.hpp"
#include "commands/website_api.hpp"
#include "family/contact_sync_commands.hpp"
#include "integrations/commands.hpp"
#include "family/email_bridge_command.hpp"
#include "inbox/imap_accounts.hpp"
#include "inbox/inbox_commands.hpp"
#include "inbox/individual_send.hpp"
#include "inbox/monitor.hpp"
#include "sending/app_state_args.hpp"
#include "shell/shell_commands.hpp"
#include "storage/settings.hpp"

namespace quillmarsh::shell {

namespace {

// A bulk suppression save's progress, as the event the pages show while it runs.
commands::SaveProgress suppression_progress(AppState& state) {
  // The callback keeps a reference to `state`, so it may only be called while that state lives;
  // the two bulk rows below pass it straight into the save they run. A call with 50 and 200 emits
  // {"saved":50,"total":200}.
  return [&state](std::int64_t saved, std::int64_t total) {
    state.app_handle.emit(commands::kSuppressionProgressEvent, runtime::Json{{"saved", saved}, {"total", total}});
  };
}

}  // namespace

// Builds a new registry and returns it by value: first the rows, then the marks that sort some of
// the synchronous commands into long work and short reads. A caller looks a command up by the
// row's first string, and the command host answers the not-found text when no row has it. The
// columns after the function fill its parameters from left to right, whatever order the caller's
// JSON has its keys in. Names and keys are plain strings, so a misspelled one still compiles.
runtime::Registry command_registry() {
  runtime::Registry r;

  // Answered inside the handler.
  r.add_inline("exit_app", exit_app, runtime::arg::app);
  r.add_inline("runtime_status", runtime_status, runtime::arg::state);
  // The lambda gives the row a function with exactly the one parameter its single column supplies.
  // In the command host, inline commands run one after another on the reading thread, so a
  // `get_settings` sent after `save_settings` is handled after it.
  r.add_inline(
      "get_settings", [](const Database& database) { return commands::read_settings(database); },
      runtime::arg::state_database);
  // Two columns come from the program itself, the App and its state, and only the third is read
  // from the caller's arguments. They must stay in this order, as it is the order of the
  // function's parameters.
  r.add_inline("save_settings", commands::save_settings, runtime::arg::app, runtime::arg::state,
               runtime::arg::record<models::SaveAppSettingsInput>("settings"));
  r.add_inline("get_language", commands::get_language, runtime::arg::state);
  r.add_inline("set_language", commands::set_language, runtime::arg::state, runtime::arg::text("language"));
  // The caller names the agreement version in both this row and the next, so a page must send the
  // same text to ask about a version and to accept it.
  r.add_inline("get_agreement_status", commands::get_agreement_status, runtime::arg::state, runtime::arg::text("version"));
  r.add_inline("accept_agreement", commands::accept_agreement, runtime::arg::state, runtime::arg::text("version"));
  // Takes the App instead of the state: the program that sets the App up installs the opener for
  // links among its services.
  r.add_inline("open_external_url", commands::open_external_url, runtime::arg::app, runtime::arg::text("url"));
  // Inline, so that a busy command thread never holds up the stop of a request still running.
  r.add_inline("stop_ai_email", commands::stop_ai_email, runtime::arg::state);

  // Asynchronous: tasks on the runtime.
  r.add_async("check_for_updates", [] { return website_api::check_for_updates(); });
  r.add_async(
      "check_sender_domain",
      [](AppState& state, std::int64_t domain_id) { return commands::check_sender_domain(state, domain_id); },
      runtime::arg::state, runtime::arg::integer("domainId"));
  r.add_async("save_contact", commands::save_contact, runtime::arg::state, runtime::arg::record<models::SaveContactInput>("input"));
  // Only the address is passed. A change that needs stored data here must add a state or database
  // column, and the contract test holds the agreed arguments.
  r.add_async("verify_email", commands::verify_email, runtime::arg::text("email"));
  // Uses the same input record as `preview_contact_import`, so one request can be previewed and
  // then imported. The import is a task on the runtime, while the preview is a synchronous command
  // marked as long work.
  r.add_async("import_contacts", commands::import_contacts, runtime::arg::state_database,
              runtime::arg::record<models::ImportContactsInput>("input"));
  // The function gets no database. Putting generated addresses into a list is a command of its
  // own, `move_generated_emails_to_list`, which does get one.
  r.add_async(
      "generate_random_emails",
      [](const models::GenerateRandomEmailsInput& input) { return commands::generate_random_emails(input); },
      runtime::arg::record<models::GenerateRandomEmailsInput>("input"));
  // The record arrives by value and is handed on with std::move, since the lambda has no further
  // use for it. Code added after that call must not read `input`.
  r.add_async(
      "begin_smtp_verification",
      [](AppState& state, models::BeginSmtpVerificationInput input) {
        return commands::begin_smtp_verification(state, std::move(input));
      },
      runtime::arg::state, runtime::arg::record<models::BeginSmtpVerificationInput>("input"));
  // Neither state nor database is passed, so the credentials to test have to come in with the
  // input record.
  r.add_async(
      "test_smtp_credentials",
      [](const models::TestSmtpCredentialsInput& input) { return commands::test_smtp_credentials(input); },
      runtime::arg::record<models::TestSmtpCredentialsInput>("input"));
  // Its counterpart `stop_ai_email` is inline and gets only the state, so a stop names no
  // particular request. In the command host an inline command waits for the synchronous commands
  // before it, not for running tasks, which lets a stop through while this one is still working.
  r.add_async("generate_ai_email", commands::generate_ai_email, runtime::arg::state, runtime::arg::record<models::AiEmailInput>("input"));
  r.add_async("get_google_analytics_snapshot", commands::get_google_analytics_snapshot, runtime::arg::state,
              runtime::arg::text("period"));
  // Only the account ids may be left out; the function receives them as an optional list and has
  // to tell a missing list from an empty one.
  r.add_async("email_bridge_command", email_bridge::email_bridge_command, runtime::arg::app, runtime::arg::text("operation"),
              runtime::arg::optional_text_list("accountIds"), runtime::arg::boolean("confirmed"));
  // Both keys are optional, so the function must handle a call that names no account and one that
  // says nothing about skipped messages.
  r.add_async("sync_imap_accounts", imap_client::sync_imap_accounts, runtime::arg::state, runtime::arg::optional_integer("accountId"),
              runtime::arg::optional_boolean("retrySkipped"));
  // Moves its input on as the SMTP verification row does: the record belongs to the lambda until
  // the call and is given up there.
  r.add_async(
      "test_send_campaign",
      [](AppState& state, models::TestSendInput input) { return commands::test_send_campaign(state, std::move(input)); },
      runtime::arg::state, runtime::arg::record<models::TestSendInput>("input"));
  r.add_async("send_individual_email", imap_client::send_individual_email, runtime::arg::state,
              runtime::arg::record<models::SendIndividualEmailInput>("input"));
  r.add_async("save_imap_account", imap_client::save_imap_account, runtime::arg::state,
              runtime::arg::record<models::SaveImapAccountInput>("input"));
  // Shares its record type with `import_smtp_accounts`, so a field added or renamed for one import
  // changes what the other accepts too. The kinds differ: this one is a task, the SMTP import a
  // synchronous command.
  r.add_async("import_imap_accounts", imap_client::import_imap_accounts, runtime::arg::state,
              runtime::arg::record<models::ImportSmtpInput>("input"));

  // Accounts, settings and contact sync.
  r.add_sync("add_sender_domain", commands::add_sender_domain, runtime::arg::state, runtime::arg::text("domain"));
  r.add_sync("list_sender_domains", commands::list_sender_domains, runtime::arg::state);
  r.add_sync("delete_sender_domain", commands::delete_sender_domain, runtime::arg::state, runtime::arg::integer("domainId"));
  // No columns at all: the function is called without state or database, so whatever it reports it
  // must find by itself.
  r.add_sync("contact_sync_status", contact_sync::status_command);
  // `update_input` stands where an `arg::` column normally does. It comes from the contact sync
  // code, so the keys this command reads are set there and not in this row.
  r.add_sync("contact_sync_update", contact_sync::update_command, contact_sync::update_input);
  // Marked as long work below, so the short reads can answer while a sync runs. The status and
  // update rows above carry no mark and take their turn with the other synchronous commands.
  r.add_sync("contact_sync_run", contact_sync::run_command, runtime::arg::state_database, runtime::arg::boolean("automatic"));
  r.add_sync("list_smtp_accounts", commands::list_smtp_accounts, runtime::arg::state_database);
  r.add_sync("update_smtp_account_metadata", commands::update_smtp_account_metadata, runtime::arg::state_database,
             runtime::arg::record<models::UpdateSmtpAccountMetadataInput>("input"));
  r.add_sync("bulk_update_smtp_accounts", commands::bulk_update_smtp_accounts, runtime::arg::state_database,
             runtime::arg::record<models::BulkUpdateSmtpAccountsInput>("input"));
  // The second half of the verification begun by `begin_smtp_verification`. This row gets the
  // Database alone, while the first gets the whole state, so nothing kept only in the state
  // reaches it through its arguments.
  r.add_sync(
      "confirm_smtp_verification",
      [](const Database& database, const models::ConfirmSmtpVerificationInput& input) {
        return commands::confirm_smtp_verification(database, input);
      },
      runtime::arg::state_database, runtime::arg::record<models::ConfirmSmtpVerificationInput>("input"));
  r.add_sync("delete_smtp_account", commands::delete_smtp_account, runtime::arg::state_database, runtime::arg::integer("accountId"));
  // Takes a list under "accountIds", where the row above takes one number under "accountId"; the
  // keys differ by one letter and are not interchangeable.
  r.add_sync("delete_smtp_accounts", commands::delete_smtp_accounts, runtime::arg::state_database,
             runtime::arg::integer_list("accountIds"));
  r.add_sync("import_smtp_accounts", commands::import_smtp_accounts, runtime::arg::state_database,
             runtime::arg::record<models::ImportSmtpInput>("input"));
  // "outputPath" may be left out, so the function has to cope with a call that names no file.
  r.add_sync("export_smtp_accounts", commands::export_smtp_accounts, runtime::arg::state_database,
             runtime::arg::optional_text("outputPath"));

  // Inbox and IMAP accounts.
  r.add_sync("list_imap_accounts", imap_client::list_imap_accounts, runtime::arg::state_database);
  r.add_sync("reorder_imap_accounts", imap_client::reorder_imap_accounts, runtime::arg::state_database,
             runtime::arg::integer_list("accountIds"));
  r.add_sync("delete_imap_account", imap_client::delete_imap_account, runtime::arg::state_database, runtime::arg::integer("accountId"));
  r.add_sync("export_imap_accounts", imap_client::export_imap_accounts, runtime::arg::state_database,
             runtime::arg::optional_text("outputPath"));
  // "search" and "folder" are both text columns. Swapping them here would still compile, and the
  // folder's name would then be taken as the search text. Only the account may be left out.
  r.add_sync("list_incoming_emails", imap_client::list_incoming_emails, runtime::arg::state_database,
             runtime::arg::optional_integer("accountId"), runtime::arg::text("search"), runtime::arg::boolean("unreadOnly"), runtime::arg::text("folder"));
  r.add_sync("list_inbox_folder_counts", imap_client::list_inbox_folder_counts, runtime::arg::state_database,
             runtime::arg::optional_integer("accountId"));
  r.add_sync("update_incoming_email", imap_client::update_incoming_email, runtime::arg::state_database,
             runtime::arg::record<models::UpdateIncomingEmailInput>("input"));
  r.add_sync("get_incoming_attachment_content", imap_client::get_incoming_attachment_content, runtime::arg::state_database,
             runtime::arg::integer("attachmentId"));
  // Unlike the exports with an optional path, this one requires "outputPath" beside the
  // attachment's id.
  r.add_sync("save_incoming_attachment", imap_client::save_incoming_attachment, runtime::arg::state_database,
             runtime::arg::integer("attachmentId"), runtime::arg::text("outputPath"));
  // The sender is named by address, not by the id of a message, so the caller has to send the
  // address itself.
  r.add_sync("block_inbox_sender", imap_client::block_inbox_sender, runtime::arg::state_database, runtime::arg::text("senderEmail"));

  // Audience management.
  r.add_sync("list_contacts", commands::list_contacts, runtime::arg::state_database, runtime::arg::record<models::ContactQuery>("query"));
  r.add_sync("count_contacts", commands::count_contacts, runtime::arg::state_database);
  r.add_sync("delete_contacts", commands::delete_contacts, runtime::arg::state_database, runtime::arg::integer_list("contactIds"));
  r.add_sync("set_contacts_archived", commands::set_contacts_archived, runtime::arg::state_database,
             runtime::arg::record<models::SetContactsArchivedInput>("input"));
  r.add_sync("move_contacts_to_list", commands::move_contacts_to_list, runtime::arg::state_database,
             runtime::arg::record<models::MoveContactsToListInput>("input"));
  r.add_sync("bulk_update_contacts", commands::bulk_update_contacts, runtime::arg::state_database,
             runtime::arg::record<models::BulkUpdateContactsInput>("input"));
  r.add_sync("list_email_lists", commands::list_email_lists, runtime::arg::state_database);
  r.add_sync("create_email_list", commands::create_email_list, runtime::arg::state_database,
             runtime::arg::record<models::CreateEmailListInput>("input"));
  // A missing "includeArchived" becomes false here, so the function itself never sees an absent
  // value: {} passes false, {"includeArchived":true} passes true.
  r.add_sync(
      "list_contact_custom_fields",
      [](const Database& database, std::optional<bool> include_archived) {
        return commands::list_contact_custom_fields(database, include_archived.value_or(false));
      },
      runtime::arg::state_database, runtime::arg::optional_boolean("includeArchived"));
  r.add_sync("save_contact_custom_field", commands::save_contact_custom_field, runtime::arg::state_database,
             runtime::arg::record<models::SaveContactCustomFieldInput>("input"));
  r.add_sync("set_contact_custom_field_archived", commands::set_contact_custom_field_archived, runtime::arg::state_database,
             runtime::arg::integer("fieldId"), runtime::arg::boolean("archived"));
  r.add_sync("delete_contact_custom_field", commands::delete_contact_custom_field, runtime::arg::state_database,
             runtime::arg::integer("fieldId"));
  // Answers on the command lanes as long work, since checking a large file may take seconds. Keep
  // its record type equal to that of `import_contacts`, or a page could no longer send the same
  // input to both.
  r.add_sync("preview_contact_import", commands::preview_contact_import, runtime::arg::state_database,
             runtime::arg::record<models::ImportContactsInput>("input"));
  r.add_sync("export_contacts", commands::export_contacts, runtime::arg::state_database, runtime::arg::optional_integer("listId"),
             runtime::arg::optional_text("format"), runtime::arg::optional_text("outputPath"));
  // The format is required for the template, while `export_contacts` lets it be left out. A caller
  // that relies on a default there must still name the format here.
  r.add_sync("export_contact_template", commands::export_contact_template, runtime::arg::state_database, runtime::arg::text("format"),
             runtime::arg::optional_text("outputPath"));
  r.add_sync("list_suppressions", commands::list_suppressions, runtime::arg::state_database);
  r.add_sync("add_suppression", commands::add_suppression, runtime::arg::state_database,
             runtime::arg::record<models::SuppressionInput>("input"));
  // Takes the whole state although the save needs only the database, because the progress events
  // go out through the state's `app_handle`.
  r.add_sync(
      "bulk_add_suppressions",
      [](AppState& state, const models::BulkSuppressionInput& input) {
        return commands::bulk_add_suppressions(state.database, input, suppression_progress(state));
      },
      runtime::arg::state, runtime::arg::record<models::BulkSuppressionInput>("input"));
  // Reports through the same event as the bulk save above. The payload holds only the two counts,
  // so a listener cannot tell from an event which of the two commands is running.
  r.add_sync(
      "import_suppressions",
      [](AppState& state, const models::ImportSuppressionsInput& input) {
        return commands::import_suppressions(state.database, input, suppression_progress(state));
      },
      runtime::arg::state, runtime::arg::record<models::ImportSuppressionsInput>("input"));
  r.add_sync("delete_suppression", commands::delete_suppression, runtime::arg::state_database, runtime::arg::integer("suppressionId"));
  r.add_sync("export_suppressions", commands::export_suppressions, runtime::arg::state_database,
             runtime::arg::optional_text("outputPath"));
  r.add_sync("move_generated_emails_to_list", commands::move_generated_emails_to_list, runtime::arg::state_database,
             runtime::arg::record<models::MoveGeneratedEmailsInput>("input"));
  r.add_sync("export_generated_emails", commands::export_generated_emails, runtime::arg::state_database,
             runtime::arg::record<models::ExportGeneratedEmailsInput>("input"));

  // Campaigns and content.
  r.add_sync("list_campaigns", commands::list_campaigns, runtime::arg::state);
  r.add_sync("save_campaign", commands::save_campaign, runtime::arg::state, runtime::arg::record<models::SaveCampaignInput>("input"));
  r.add_sync("set_campaign_repeat", commands::set_campaign_repeat, runtime::arg::state,
             runtime::arg::record<models::SetCampaignRepeatInput>("input"));
  // Gets only the campaign's id, while `start_campaign` takes a record. The two are separate
  // calls, and other commands may run between them, so a good answer here describes only the
  // moment of the check.
  r.add_sync("check_campaign_start", commands::check_campaign_start, runtime::arg::state, runtime::arg::integer("campaignId"));
  // Marked as long work below, so lists and counts can still be read while a start is being
  // prepared.
  r.add_sync("start_campaign", commands::start_campaign, runtime::arg::state, runtime::arg::record<models::StartCampaignInput>("input"));
  r.add_sync("schedule_campaign", commands::schedule_campaign, runtime::arg::state,
             runtime::arg::record<models::ScheduleCampaignInput>("input"));
  // Neither long work nor a read, so a pause takes its turn among the synchronous commands: one
  // sent right behind a start runs after it. The cancel below follows the same rule.
  r.add_sync("pause_campaign", commands::pause_campaign, runtime::arg::state, runtime::arg::integer("campaignId"));
  r.add_sync("cancel_campaign", commands::cancel_campaign, runtime::arg::state, runtime::arg::integer("campaignId"));
  r.add_sync("reuse_campaign", commands::reuse_campaign, runtime::arg::state, runtime::arg::integer("campaignId"));
  r.add_sync("delete_campaign", commands::delete_campaign, runtime::arg::state, runtime::arg::integer("campaignId"));
  r.add_sync("set_campaign_recipient_filters", commands::set_campaign_recipient_filters, runtime::arg::state,
             runtime::arg::record<models::SetCampaignRecipientFiltersInput>("input"));
  r.add_sync("review_campaign", commands::review_campaign, runtime::arg::state, runtime::arg::integer("campaignId"));
  // With `since` (the `latestChange` of the page's last answer, or "" at first) only what changed;
  // with `limit` one page of the deliveries (from `offset`, or `after` or `before` a delivery id), whole
  // otherwise.
  r.add_sync(
      "get_campaign_report",
      [](AppState& state, std::int64_t campaign_id, const std::optional<std::string>& since,
         std::optional<std::int64_t> offset, std::optional<std::int64_t> limit, std::optional<std::int64_t> after,
         std::optional<std::int64_t> before) -> Result<runtime::JsonText> {
        // The choice of report further down looks at `limit` alone. Without this check an offset
        // sent by itself would be ignored without notice and the caller would get the whole
        // report, or the changes, instead of a page.
        if (offset && !limit) return fail("The report's page needs a limit beside its offset.");
        if ((after || before) && !limit) return fail("The report's page needs a limit beside its delivery.");
        // Counts the places that were given, not their values: offset 0 together with after 12
        // makes two and is refused, though 0 is also the default start.
        if (int(offset.has_value()) + int(after.has_value()) + int(before.has_value()) > 1) {
          return fail("The report's page starts at one place: an offset, or after or before a delivery.");
        }
        using From = commands::ReportPage::From;
        // Only the page branch uses this; without a limit it is built and left unread. A limit of
        // 50 alone gives From::offset, 0, 50, the first page; after 120 with limit 50 gives
        // From::after, 120, 50. The conditions test whether a value is present, so a delivery id
        // of 0 would count as given.
        const commands::ReportPage page{after ? From::after : before ? From::before : From::offset,
                                        after ? *after : before ? *before : offset.value_or(0), limit.value_or(0)};
        // The limit decides first, so a call with both `limit` and `since` gets a page and its
        // `since` has no effect. An empty `since` is still present and selects the changes; only a
        // call with neither gets the whole report.
        auto text = limit   ? commands::campaign_report_page_json(state.database, campaign_id, page)
                    : since ? commands::campaign_report_changes_json(state.database, campaign_id, *since)
                            : commands::campaign_report_json(state.database, campaign_id);
        // The error is moved into the lambda's own result type, as the report functions return
        // plain text and this lambda a `runtime::JsonText`.
        if (!text) return std::unexpected(std::move(text.error()));
        // The report comes as finished JSON text. The wrapper type keeps it apart from an ordinary
        // string result, which would be answered as one quoted JSON string.
        return runtime::JsonText{std::move(*text)};
      },
      runtime::arg::state, runtime::arg::integer("campaignId"), runtime::arg::optional_text("since"),
      runtime::arg::optional_integer("offset"), runtime::arg::optional_integer("limit"),
      runtime::arg::optional_integer("after"), runtime::arg::optional_integer("before"));
  // Also marked as long work below. Passes the whole state on, where the report row above needs
  // only its database.
  r.add_sync(
      "export_campaign_report",
      [](AppState& state, std::int64_t campaign_id, const std::optional<std::string>& output_path) {
        return commands::export_campaign_report(state, campaign_id, output_path);
      },
      runtime::arg::state, runtime::arg::integer("campaignId"), runtime::arg::optional_text("outputPath"));
  // One of the short reads marked below, so it can answer while a report is built or a file is
  // checked.
  r.add_sync(
      "dashboard_summary", [](AppState& state) { return commands::dashboard_summary(state); }, runtime::arg::state);
  r.add_sync("list_html_templates", commands::list_html_templates, runtime::arg::state_database);
  r.add_sync("save_html_template", commands::save_html_template, runtime::arg::state_database,
             runtime::arg::record<models::SaveHtmlTemplateInput>("input"));
  r.add_sync("delete_html_template", commands::delete_html_template, runtime::arg::state_database, runtime::arg::integer("templateId"));
  // The caller must name the target file here; there is no call without "outputPath" for the
  // function to handle.
  r.add_sync("export_html_template", commands::export_html_template, runtime::arg::state_database, runtime::arg::integer("templateId"),
             runtime::arg::text("outputPath"));
  r.add_sync("list_signatures", commands::list_signatures, runtime::arg::state_database);
  r.add_sync("save_signature", commands::save_signature, runtime::arg::state_database,
             runtime::arg::record<models::SaveSignatureInput>("input"));
  r.add_sync("delete_signature", commands::delete_signature, runtime::arg::state_database, runtime::arg::integer("signatureId"));
  r.add_sync("list_spintax_presets", commands::list_spintax_presets, runtime::arg::state_database);
  r.add_sync("save_spintax_preset", commands::save_spintax_preset, runtime::arg::state_database,
             runtime::arg::record<models::SaveSpintaxPresetInput>("input"));
  r.add_sync("delete_spintax_preset", commands::delete_spintax_preset, runtime::arg::state_database, runtime::arg::integer("presetId"));

  // Inbox.

  // Auto-reply.
  r.add_sync("list_auto_reply_rules", auto_reply::list_auto_reply_rules, runtime::arg::state_database);
  r.add_sync("save_auto_reply_rule", auto_reply::save_auto_reply_rule, runtime::arg::state_database,
             runtime::arg::record<models::SaveAutoReplyRuleInput>("input"));
  r.add_sync("delete_auto_reply_rule", auto_reply::delete_auto_reply_rule, runtime::arg::state_database, runtime::arg::integer("ruleId"));
  // The limit may be left out, and the row sets no default, so the function decides how much an
  // unlimited call returns.
  r.add_sync("list_auto_reply_history", auto_reply::list_auto_reply_history, runtime::arg::state_database,
             runtime::arg::optional_integer("limit"));

  // Auto-reply agents, their files and the account assignments.
  r.add_sync("list_auto_reply_agents", auto_reply::list_auto_reply_agents, runtime::arg::state_database);
  r.add_sync("save_auto_reply_agent", auto_reply::save_auto_reply_agent, runtime::arg::state_database,
             runtime::arg::record<models::SaveAutoReplyAgentInput>("input"));
  r.add_sync("delete_auto_reply_agent", auto_reply::delete_auto_reply_agent, runtime::arg::state_database,
             runtime::arg::integer("agentId"));
  r.add_sync("import_auto_reply_agent_folder", auto_reply::import_auto_reply_agent_folder, runtime::arg::state_database,
             runtime::arg::text("folderPath"));
  // Three of the four keys are text columns, so the compiler would not notice two of them changing
  // places. Keep them in the order of the function's parameters: owner type, owner id, file path,
  // kind.
  r.add_sync("add_auto_reply_resource", auto_reply::add_auto_reply_resource, runtime::arg::state_database,
             runtime::arg::text("ownerType"), runtime::arg::integer("ownerId"), runtime::arg::text("filePath"), runtime::arg::text("kind"));
  // Takes the resource's own id alone, without the owner's type and id that adding one needs.
  r.add_sync("delete_auto_reply_resource", auto_reply::delete_auto_reply_resource, runtime::arg::state_database,
             runtime::arg::integer("resourceId"));
  r.add_sync("list_auto_reply_assignments", auto_reply::list_auto_reply_assignments, runtime::arg::state_database);
  r.add_sync("save_auto_reply_assignment", auto_reply::save_auto_reply_assignment, runtime::arg::state_database,
             runtime::arg::record<models::SaveAutoReplyAssignmentInput>("input"));
  // The input record and the database are all it gets; like the other unmarked synchronous
  // commands it runs in turn on the command thread.
  r.add_sync("preview_auto_reply_ai", auto_reply::preview_auto_reply_ai, runtime::arg::state_database,
             runtime::arg::record<models::PreviewAutoReplyAiInput>("input"));

  // Work that may take seconds over a large store or file, and the short reads that answer beside it
  // (see Registry::dispatch): the window stays usable while a file is checked or a report is built.
  r.mark_long_work({"preview_contact_import", "export_contacts", "delete_contacts", "set_contacts_archived",
                    "move_contacts_to_list", "bulk_update_contacts", "bulk_add_suppressions", "import_suppressions",
                    "export_suppressions", "move_generated_emails_to_list", "export_generated_emails",
                    "get_campaign_report", "export_campaign_report", "start_campaign", "delete_campaign",
                    "contact_sync_run", "import_smtp_accounts"});
  // These run beside long work, so a command belongs here only if it changes nothing and copes
  // with data that a running import or move is still altering. Each name must match its row
  // exactly. No command stands in both lists: `get_campaign_report` reads too, but counts as long
  // work because a large report takes time to build.
  r.mark_reads({"list_contacts", "count_contacts", "list_email_lists", "list_contact_custom_fields",
                "list_suppressions", "list_campaigns", "dashboard_summary", "list_smtp_accounts",
                "list_imap_accounts", "list_incoming_emails", "list_inbox_folder_counts", "list_sender_domains",
                "list_html_templates", "list_signatures", "list_spintax_presets", "list_auto_reply_rules",
                "list_auto_reply_history", "list_auto_reply_agents", "list_auto_reply_assignments"});
  return r;
}

}  // namespace quillmarsh::shell
