/*
 * Takes a campaign through the steps before queueing: a test message, the approval, and changes to
 * the recipient filters. The steps meet in the campaign row: recording a test sets test_sent_at
 * and clears reviewed_at, approval requires test_sent_at, and changed filters clear both, so the
 * working order is filters, test, review. The test send is a coroutine that hands the keyring read
 * and the SMTP exchange to the runtime's blocking work and writes its outcome to the database once
 * the message is accepted. The functions answer with the campaign read afresh, so the caller sees
 * the state after the change.
 */
#include "commands/campaigns/campaign_review.hpp"

#include <algorithm>
#include <exception>

#include "commands/accounts/smtp_accounts.hpp"
#include "commands/campaigns/campaign_reads.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "sending/app_state.hpp"
#include "sending/campaign_recipients.hpp"
#include "sending/deliveries.hpp"
#include "sending/render.hpp"
#include "sending/unsubscribe.hpp"
#include "storage/secrets.hpp"

namespace quillmarsh::commands {

namespace {

using db::unable;

// One statement on its own (each commits by itself); the number of rows it changed.
Result<std::int64_t> run_step(db::Connection& connection, std::string_view sql, std::string_view step,
                              const std::vector<std::string>& texts, std::int64_t campaign_id) {
  auto statement = connection.prepare(sql);
  if (!statement) return unable(step, statement.error());
  statement->bind(1, campaign_id);
  // The campaign id is ?1 and the texts follow from ?2 in list order, so two texts fill ?2 and ?3.
  // The SQL has to number its parameters to match.
  for (std::size_t i = 0; i < texts.size(); ++i) statement->bind(static_cast<int>(i + 2), texts[i]);
  auto changed = statement->run();
  if (!changed) return unable(step, changed.error());
  return *changed;
}

// The finished states count as queued too. 'paused' is left out, so a paused campaign can still be
// tested; record_test_send names the same three remaining statuses in its update.
bool campaign_is_queued(std::string_view status) {
  return status == "running" || status == "scheduled" || status == "completed" || status == "cancelled";
}

// A send that throws (it should not) comes back as the task's failure instead of taking a pool
// thread down.
Result<mailer::SendResult> send_test_mail(const models::SmtpAccount& account, const std::string& password,
                                          const models::MailContent& message, const mailer::TransportOptions& transport) {
  try {
    // SendResult is a result in itself. A message the server refuses therefore comes back as a
    // successful outer Result holding an inner error, and the outer error is left for exceptions.
    return mailer::send_mail(account, password, message, transport);
  } catch (const std::exception& error) {
    return fail(error.what());
  } catch (...) {
    return fail("unknown error");
  }
}

// Steps 7-9 of the test: the preview contact's rendering, the footer of the settings' language, the
// attachments and a Message-ID of the test's own.
models::MailContent test_message(const models::Campaign& campaign, const models::SmtpAccount& account,
                                 const std::string& recipient, const unsubscribe::FooterPreferences& footer,
                                 std::vector<models::MailAttachment> attachments) {
  const auto contact = preview_contact(recipient, time::rfc3339_now());
  models::MailContent message;
  message.to_email = recipient;
  // The marker is added after rendering, so it is not treated as part of the campaign's template.
  message.subject = "[Quillmarsh test] " + mailer::render_for_contact(campaign.subject, contact);
  // An HTML campaign gets both bodies; for another format html_body stays empty and the text
  // stands alone. Body and signature are rendered separately and then joined, so placeholders work
  // in both.
  if (campaign.message_format == "html") {
    message.html_body = mailer::render_for_contact(campaign.html_body, contact) +
                        mailer::render_for_contact(campaign.signature_html, contact);
  }
  message.text_body = mailer::render_for_contact(campaign.text_body, contact) +
                      mailer::render_for_contact(campaign.signature_text, contact);
  // Both switches must be on: the one in the settings and the campaign's own. The footer goes in
  // after the signatures, so it ends up below them.
  if (footer.enabled && campaign.unsubscribe_enabled) {
    auto [html, text] = unsubscribe::append_footer(message.html_body, message.text_body, footer.message_for(""));
    message.html_body = std::move(html);
    message.text_body = std::move(text);
  }
  message.attachments = std::move(attachments);
  // A new UUID per call gives repeated tests of one campaign different ids, while the domain is
  // derived from the account's sender address.
  message.message_id = "quillmarsh.test." + uuid::v4() + "@" + worker::message_id_domain(account.from_email);
  return message;
}

// Steps 11-14, after the message was accepted, each statement on its own.
Result<models::Campaign> record_test_send(const Database& database, const models::TestSendInput& input,
                                          const std::string& server_reply) {
  // Opens a connection of its own, since the sending coroutine holds none while the message is
  // under way.
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  {
    // The message cannot be taken back at this point, so the wording tells the user that it went
    // out and that just the bookkeeping failed.
    constexpr std::string_view kUsageLost = "The test was sent, but SMTP usage could not be recorded: ";
    auto usage = connection->prepare(
        "INSERT INTO smtp_usage_events (smtp_account_id, usage_type, recipient) VALUES (?1, 'test', ?2)");
    if (!usage) return fail(std::string(kUsageLost) + usage.error().message);
    // Trimmed and lowercased, so the same address typed in different ways is recorded alike. The
    // event further down keeps the recipient as typed.
    usage->bind(1, input.smtp_account_id).bind(2, text::to_lower(text::trim(input.recipient)));
    if (auto done = usage->run(); !done) return fail(std::string(kUsageLost) + done.error().message);
  }
  // A campaign started or scheduled while its test was on the wire keeps going: only a campaign
  // still before queueing goes back to draft.
  if (auto marked = run_step(*connection,
                             "UPDATE campaigns SET test_sent_at = CURRENT_TIMESTAMP, reviewed_at = NULL, "
                             "status = 'draft', updated_at = CURRENT_TIMESTAMP "
                             "WHERE id = ?1 AND status IN ('draft', 'reviewed', 'paused')",
                             "record the test send", {}, input.campaign_id);
      !marked) {
    return std::unexpected(marked.error());
  }
  // Written even when the update above matched no row: run_step reports a count of 0 as success,
  // so a campaign that began running meanwhile still gets the test in its history.
  if (auto recorded = run_step(*connection,
                               "INSERT INTO campaign_events (campaign_id, event_type, detail) VALUES (?1, 'test_sent', ?2)",
                               "record the test send event",
                               {"Test message sent to " + input.recipient + ". SMTP response: " + server_reply},
                               input.campaign_id);
      !recorded) {
    return std::unexpected(recorded.error());
  }
  return campaign_by_id(database, input.campaign_id);
}

}  // namespace

// Apart from the address and the two timestamps the values are constants, so tests to different
// people show the same sample data wherever a template uses a contact field.
models::Contact preview_contact(const std::string& recipient, const std::string& now) {
  models::Contact c;
  c.id = 0;
  c.email = recipient;
  c.first_name = "Preview";
  c.last_name = "Recipient";
  c.display_name = "Preview Recipient";
  c.display_name_custom = false;
  c.country = "Test";
  c.country_code = "TS";
  c.company = "Quillmarsh";
  c.language = "English";
  c.language_code = "en";
  c.lead_source = "Campaign preview";
  c.consent = "opt_in";
  c.product = "Quillmarsh";
  c.purpose = "Campaign preview";
  // A default-constructed json value is null; an empty object lets code that looks up a custom
  // field by key find an object without entries.
  c.custom_fields = nlohmann::json::object();
  c.verification_status = "valid";
  c.consent_source = "test_send";
  c.status = "subscribed";
  c.consent_at = now;
  c.created_at = now;
  return c;
}

// Not a coroutine itself: `state` is used just during this call, and the task it returns has its
// own database handle and input. The overload below lets a caller supply the runtime and transport
// options without an AppState.
runtime::Task<Result<models::Campaign>> test_send_campaign(AppState& state, models::TestSendInput input) {
  return test_send_campaign(state.app_handle.runtime(), state.database, std::move(input), mailer::TransportOptions{});
}

// The runtime is held by reference and must outlive the task. The other parameters are taken by
// value, so they stay valid in the coroutine across its suspensions.
runtime::Task<Result<models::Campaign>> test_send_campaign(runtime::Runtime& runtime, Database database,
                                                         models::TestSendInput input,
                                                         mailer::TransportOptions transport) {
  // 1-5: the gates, in order.
  if (input.recipient.find('@') == std::string::npos) co_return fail("Enter a valid test recipient email address.");
  // This copy is what gets rendered later. An edit to the subject or body saved while the task
  // waits for the password does not reach the test message.
  auto campaign = campaign_by_id(database, input.campaign_id);
  if (!campaign) co_return std::unexpected(std::move(campaign.error()));
  if (campaign_is_queued(campaign->status)) {
    co_return fail("Test sends are only available before a campaign is queued.");
  }
  // An account that is listed but switched off in the rotation is refused just like one that was
  // not chosen at all.
  const bool selected = std::ranges::any_of(campaign->smtp_accounts, [&](const models::CampaignSmtpSelection& s) {
    return s.enabled && s.smtp_account_id == input.smtp_account_id;
  });
  if (!selected) co_return fail("Choose one of this campaign's selected SMTP accounts.");
  auto account = get_smtp(database, input.smtp_account_id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  if (!account->is_active || !account->is_verified) {
    co_return fail("The selected SMTP account must be active and verified.");
  }

  // 6. The keyring is blocking work.
  auto read_password = [id = input.smtp_account_id] { return secrets::get_smtp_password(id); };
  // The closure carries a copy of the id alone, as it runs on another thread while this coroutine
  // is suspended.
  auto password = co_await runtime.blocking(std::move(read_password));
  if (!password) co_return std::unexpected(std::move(password.error()));

  // 7-9.
  auto footer = unsubscribe::load_footer_preferences(database);
  if (!footer) co_return std::unexpected(std::move(footer.error()));
  // Loaded after the password, so a failed keyring read ends the attempt before any attachment
  // data is fetched.
  auto attachments = load_mail_attachments(database, input.campaign_id);
  if (!attachments) co_return std::unexpected(std::move(attachments.error()));
  auto message = test_message(*campaign, *account, input.recipient, *footer, std::move(*attachments));

  // 10. No connection is open while the message is on the wire.
  auto send = [account = *account, password = std::move(*password), message = std::move(message), transport] {
    return send_test_mail(account, password, message, transport);
  };
  // The closure owns all it uses: the password and message are moved in, the account and transport
  // options copied. Nothing on the sending thread refers back to the coroutine's locals.
  auto sent = co_await runtime.blocking(std::move(send));
  // Two layers are unwrapped here: `sent` fails when sending threw, `*sent` when the mailer
  // reported an error. Either way the function ends before record_test_send, so no usage, test
  // time or event is written.
  if (!sent) co_return fail("The SMTP test worker stopped unexpectedly: " + sent.error());
  if (!*sent) co_return fail(sent->error().message);

  // `**sent` is the server's reply to the accepted message; it ends up in the text of the event.
  co_return record_test_send(database, input, **sent);
}

// The test is checked before the status, so an untested campaign is told to send a test whatever
// state it is in. The eligible count comes last and is reached just by a tested draft or reviewed
// campaign.
Result<models::Campaign> review_campaign(AppState& state, std::int64_t campaign_id) {
  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  std::string status;
  bool tested = false;
  {
    // The statement lives in this block alone, so it is gone before the same connection writes
    // below.
    auto read = connection->prepare("SELECT test_sent_at, status FROM campaigns WHERE id = ?1");
    if (!read) return unable("read the campaign review state", read.error());
    read->bind(1, campaign_id);
    auto row = read->step();
    if (!row) return unable("read the campaign review state", row.error());
    // Qualified because plain `unable` in this file is db::unable, used for statement errors; this
    // case has just a message of its own.
    if (!*row) return quillmarsh::unable("read the campaign review state", "Query returned no rows");
    // The timestamp is the proof of a test. The status could not serve, since recording a test
    // sets 'draft', which an untested campaign can have as well.
    tested = !read->is_null("test_sent_at");
    status = read->get_text("status");
  }
  if (!tested) return fail("Send a successful test email before approving the final campaign.");
  // 'paused' is refused, yet a paused campaign can be approved after a new test, because recording
  // that test moves it to 'draft'.
  if (status != "draft" && status != "reviewed") return fail("Only a draft campaign can be approved for sending.");
  // The number serves this gate and the event text. It is not stored as a recipient list;
  // queue_campaign creates the deliveries later.
  auto eligible = campaign_recipients::eligible_count(*connection, campaign_id);
  if (!eligible) return unable("count final recipients", eligible.error());
  if (*eligible == 0) return fail("This list has no eligible, non-suppressed recipients.");
  // For a campaign already 'reviewed' this moves reviewed_at to now and leaves test_sent_at alone,
  // so renewing an approval needs no second test.
  if (auto done = run_step(*connection,
                           "UPDATE campaigns SET reviewed_at = CURRENT_TIMESTAMP, status = 'reviewed', "
                           "updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
                           "approve the campaign review", {}, campaign_id);
      !done) {
    return std::unexpected(done.error());
  }
  if (auto done = run_step(*connection,
                           "INSERT INTO campaign_events (campaign_id, event_type, detail) VALUES (?1, 'reviewed', ?2)",
                           "record the campaign review",
                           {"Final campaign review approved for " + std::to_string(*eligible) + " eligible recipient(s)."},
                           campaign_id);
      !done) {
    return std::unexpected(done.error());
  }
  return campaign_by_id(state.database, campaign_id);
}

Result<models::Campaign> set_campaign_recipient_filters(AppState& state,
                                                        const models::SetCampaignRecipientFiltersInput& input) {
  // The sense is the reverse of the Results around it: a value here is the reason for refusing,
  // and an empty answer means the filters are acceptable.
  if (auto refused = campaign_recipients::validate_filters(input.recipient_consent_filter, input.recipient_status_filter)) {
    return fail(*refused);
  }
  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  std::string status, consent, contact_status;
  std::int64_t deliveries = 0;
  {
    // The delivery count is a subquery so that it and the status come from the same read.
    auto read = connection->prepare(
        "SELECT status, recipient_consent_filter, recipient_status_filter, "
        "(SELECT COUNT(*) FROM deliveries d WHERE d.campaign_id = c.id) AS deliveries FROM campaigns c WHERE id = ?1");
    if (!read) return unable("read the campaign recipient filters", read.error());
    read->bind(1, input.campaign_id);
    auto row = read->step();
    if (!row) return unable("read the campaign recipient filters", row.error());
    if (!*row) return quillmarsh::unable("read the campaign recipient filters", "Query returned no rows");
    status = read->get_text("status");
    consent = read->get_text("recipient_consent_filter");
    contact_status = read->get_text("recipient_status_filter");
    deliveries = read->get_int("deliveries");
  }
  // The status alone is not enough. A test send puts a paused campaign back to 'draft' and leaves
  // its deliveries in place, and those were chosen under the old filters; a draft with 3
  // deliveries is therefore refused.
  if ((status != "draft" && status != "reviewed") || deliveries != 0) {
    return fail("Recipient filters can only be changed before a campaign is queued.");
  }
  // Saving the same two values writes nothing, so an existing test and approval survive.
  if (consent == input.recipient_consent_filter && contact_status == input.recipient_status_filter) {
    return campaign_by_id(state.database, input.campaign_id);
  }
  // The list order decides the columns: consent is ?2 and status ?3. Both are plain strings, so
  // swapping them would raise no binding error. The status returns to 'draft' along with the
  // cleared timestamps, so that 'reviewed' does not outlast its approval.
  if (auto done = run_step(*connection,
                           "UPDATE campaigns SET recipient_consent_filter = ?2, recipient_status_filter = ?3, "
                           "status = 'draft', test_sent_at = NULL, reviewed_at = NULL, updated_at = CURRENT_TIMESTAMP "
                           "WHERE id = ?1",
                           "update the campaign recipient filters",
                           {input.recipient_consent_filter, input.recipient_status_filter}, input.campaign_id);
      !done) {
    return std::unexpected(done.error());
  }
  if (auto done = run_step(*connection,
                           "INSERT INTO campaign_events (campaign_id, event_type, detail) VALUES (?1, "
                           "'recipient_filters_updated', 'Campaign consent and status filters were updated; test and "
                           "review approval reset.')",
                           "record the recipient filter update", {}, input.campaign_id);
      !done) {
    return std::unexpected(done.error());
  }
  return campaign_by_id(state.database, input.campaign_id);
}

}  // namespace quillmarsh::commands
