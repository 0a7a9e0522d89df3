// The agreed name, kind and arguments of every command of the interface. Rows of the command
// table must match these exactly; a command without a row is simply not served yet.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/command_table.hpp"

using namespace quillmarsh::runtime;
using namespace quillmarsh::shell;

namespace {

// One row of the agreement. The argument column is compared as plain text with what describe
// builds from the registry, so the spelling, the order and the comma followed by one space all
// count. An empty column means that the command takes no arguments.
struct Agreed {
  const char* name;
  const char* kind;  // inline, sync, async
  const char* args;  // in reading order: "state", "app", "key:kind" or "key:RecordType"
};

// clang-format off
const Agreed kAgreed[] = {
    // Answered inside the handler.
    {"exit_app", "inline", "app"},
    {"runtime_status", "inline", "state"},
    {"get_settings", "inline", "state"},
    {"save_settings", "inline", "app, state, settings:SaveAppSettingsInput"},
    {"get_language", "inline", "state"},
    {"set_language", "inline", "state, language:text"},
    {"get_agreement_status", "inline", "state, version:text"},
    {"accept_agreement", "inline", "state, version:text"},
    {"open_external_url", "inline", "app, url:text"},
    {"stop_ai_email", "inline", "state"},
    // Asynchronous.
    {"begin_smtp_verification", "async", "state, input:BeginSmtpVerificationInput"},
    {"check_for_updates", "async", ""},
    {"check_sender_domain", "async", "state, domainId:integer"},
    {"email_bridge_command", "async", "app, operation:text, accountIds:optional list of texts, confirmed:boolean"},
    {"generate_ai_email", "async", "state, input:AiEmailInput"},
    {"generate_random_emails", "async", "input:GenerateRandomEmailsInput"},
    {"get_google_analytics_snapshot", "async", "state, period:text"},
    {"import_contacts", "async", "state, input:ImportContactsInput"},
    {"import_imap_accounts", "async", "state, input:ImportSmtpInput"},
    {"save_contact", "async", "state, input:SaveContactInput"},
    {"save_imap_account", "async", "state, input:SaveImapAccountInput"},
    {"send_individual_email", "async", "state, input:SendIndividualEmailInput"},
    {"sync_imap_accounts", "async", "state, accountId:optional integer, retrySkipped:optional boolean"},
    {"test_send_campaign", "async", "state, input:TestSendInput"},
    {"test_smtp_credentials", "async", "input:TestSmtpCredentialsInput"},
    {"verify_email", "async", "email:text"},
    // Accounts, settings and contact sync.
    {"list_smtp_accounts", "sync", "state"},
    {"update_smtp_account_metadata", "sync", "state, input:UpdateSmtpAccountMetadataInput"},
    {"bulk_update_smtp_accounts", "sync", "state, input:BulkUpdateSmtpAccountsInput"},
    {"confirm_smtp_verification", "sync", "state, input:ConfirmSmtpVerificationInput"},
    {"delete_smtp_account", "sync", "state, accountId:integer"},
    {"delete_smtp_accounts", "sync", "state, accountIds:list of integers"},
    {"import_smtp_accounts", "sync", "state, input:ImportSmtpInput"},
    {"export_smtp_accounts", "sync", "state, outputPath:optional text"},
    {"add_sender_domain", "sync", "state, domain:text"},
    {"list_sender_domains", "sync", "state"},
    {"delete_sender_domain", "sync", "state, domainId:integer"},
    {"contact_sync_status", "sync", ""},
    {"contact_sync_update", "sync", "input:UpdateContactSyncInput"},
    {"contact_sync_run", "sync", "state, automatic:boolean"},
    // Audience management.
    {"list_contacts", "sync", "state, query:ContactQuery"},
    {"count_contacts", "sync", "state"},
    {"delete_contacts", "sync", "state, contactIds:list of integers"},
    {"set_contacts_archived", "sync", "state, input:SetContactsArchivedInput"},
    {"move_contacts_to_list", "sync", "state, input:MoveContactsToListInput"},
    {"bulk_update_contacts", "sync", "state, input:BulkUpdateContactsInput"},
    {"list_email_lists", "sync", "state"},
    {"create_email_list", "sync", "state, input:CreateEmailListInput"},
    {"list_contact_custom_fields", "sync", "state, includeArchived:optional boolean"},
    {"save_contact_custom_field", "sync", "state, input:SaveContactCustomFieldInput"},
    {"set_contact_custom_field_archived", "sync", "state, fieldId:integer, archived:boolean"},
    {"delete_contact_custom_field", "sync", "state, fieldId:integer"},
    {"preview_contact_import", "sync", "state, input:ImportContactsInput"},
    {"export_contacts", "sync", "state, listId:optional integer, format:optional text, outputPath:optional text"},
    {"export_contact_template", "sync", "state, format:text, outputPath:optional text"},
    {"list_suppressions", "sync", "state"},
    {"add_suppression", "sync", "state, input:SuppressionInput"},
    {"bulk_add_suppressions", "sync", "state, input:BulkSuppressionInput"},
    {"import_suppressions", "sync", "state, input:ImportSuppressionsInput"},
    {"delete_suppression", "sync", "state, suppressionId:integer"},
    {"export_suppressions", "sync", "state, outputPath:optional text"},
    {"move_generated_emails_to_list", "sync", "state, input:MoveGeneratedEmailsInput"},
    {"export_generated_emails", "sync", "state, input:ExportGeneratedEmailsInput"},
    // Campaigns and content.
    {"list_campaigns", "sync", "state"},
    {"save_campaign", "sync", "state, input:SaveCampaignInput"},
    {"set_campaign_recipient_filters", "sync", "state, input:SetCampaignRecipientFiltersInput"},
    {"set_campaign_repeat", "sync", "state, input:SetCampaignRepeatInput"},
    {"review_campaign", "sync", "state, campaignId:integer"},
    {"check_campaign_start", "sync", "state, campaignId:integer"},
    {"start_campaign", "sync", "state, input:StartCampaignInput"},
    {"schedule_campaign", "sync", "state, input:ScheduleCampaignInput"},
    {"pause_campaign", "sync", "state, campaignId:integer"},
    {"cancel_campaign", "sync", "state, campaignId:integer"},
    {"reuse_campaign", "sync", "state, campaignId:integer"},
    {"delete_campaign", "sync", "state, campaignId:integer"},
    {"get_campaign_report", "sync",
     "state, campaignId:integer, since:optional text, offset:optional integer, limit:optional integer, after:optional integer, "
     "before:optional integer"},
    {"export_campaign_report", "sync", "state, campaignId:integer, outputPath:optional text"},
    {"dashboard_summary", "sync", "state"},
    {"list_html_templates", "sync", "state"},
    {"save_html_template", "sync", "state, input:SaveHtmlTemplateInput"},
    {"delete_html_template", "sync", "state, templateId:integer"},
    {"export_html_template", "sync", "state, templateId:integer, outputPath:text"},
    {"list_signatures", "sync", "state"},
    {"save_signature", "sync", "state, input:SaveSignatureInput"},
    {"delete_signature", "sync", "state, signatureId:integer"},
    {"list_spintax_presets", "sync", "state"},
    {"save_spintax_preset", "sync", "state, input:SaveSpintaxPresetInput"},
    {"delete_spintax_preset", "sync", "state, presetId:integer"},
    // Inbox.
    {"list_imap_accounts", "sync", "state"},
    {"reorder_imap_accounts", "sync", "state, accountIds:list of integers"},
    {"delete_imap_account", "sync", "state, accountId:integer"},
    {"export_imap_accounts", "sync", "state, outputPath:optional text"},
    {"list_incoming_emails", "sync", "state, accountId:optional integer, search:text, unreadOnly:boolean, folder:text"},
    {"list_inbox_folder_counts", "sync", "state, accountId:optional integer"},
    {"update_incoming_email", "sync", "state, input:UpdateIncomingEmailInput"},
    {"get_incoming_attachment_content", "sync", "state, attachmentId:integer"},
    {"save_incoming_attachment", "sync", "state, attachmentId:integer, outputPath:text"},
    {"block_inbox_sender", "sync", "state, senderEmail:text"},
    // Auto-reply.
    {"list_auto_reply_rules", "sync", "state"},
    {"save_auto_reply_rule", "sync", "state, input:SaveAutoReplyRuleInput"},
    {"delete_auto_reply_rule", "sync", "state, ruleId:integer"},
    {"list_auto_reply_agents", "sync", "state"},
    {"save_auto_reply_agent", "sync", "state, input:SaveAutoReplyAgentInput"},
    {"delete_auto_reply_agent", "sync", "state, agentId:integer"},
    {"import_auto_reply_agent_folder", "sync", "state, folderPath:text"},
    {"add_auto_reply_resource", "sync", "state, ownerType:text, ownerId:integer, filePath:text, kind:text"},
    {"delete_auto_reply_resource", "sync", "state, resourceId:integer"},
    {"list_auto_reply_assignments", "sync", "state"},
    {"save_auto_reply_assignment", "sync", "state, input:SaveAutoReplyAssignmentInput"},
    {"preview_auto_reply_ai", "sync", "state, input:PreviewAutoReplyAiInput"},
    {"list_auto_reply_history", "sync", "state, limit:optional integer"},
};
// clang-format on

// "key:kind" as the registry describes one argument.
std::string describe(const ArgInfo& arg) {
  // State and app carry no kind, because their key alone says what is passed. The registry must
  // therefore use exactly these words as keys for the rows to match.
  if (arg.kind == ArgKind::state || arg.kind == ArgKind::app) return arg.key;
  // A record shows its type name instead of its kind, so input:ImportSmtpInput and
  // input:ImportContactsInput stay distinct. A change of record type fails the contract even when
  // the key stays the same.
  if (arg.kind == ArgKind::record) return arg.key + ":" + arg.record;
  // The remaining kinds use the registry's own wording. An integer argument with the key
  // campaignId becomes campaignId:integer, and an optional one has that word within its kind name,
  // as in limit:optional integer.
  return arg.key + ":" + std::string(kind_name(arg.kind));
}

// Joins the arguments in registration order, so swapping two of them changes the text and breaks
// the match. For set_language the result is "state, language:text"; a command without arguments
// gives an empty string, as the row for check_for_updates expects.
std::string describe(const CommandInfo& command) {
  std::string text;
  for (const auto& arg : command.args) {
    // The separator goes in only once there is text before it, which avoids a leading comma. This
    // relies on the first argument giving a text that is not empty.
    if (!text.empty()) text += ", ";
    text += describe(arg);
  }
  return text;
}

// Indexes the rows by name for lookup. The pointers lead into the static table, so they stay valid
// after the function returns, also in copies of the map.
std::map<std::string, const Agreed*> agreed_by_name() {
  std::map<std::string, const Agreed*> all;
  // When a name is repeated, emplace keeps the first row and drops the later one without a sign.
  // The map is then smaller than the table, and the count check in the first test relies on that.
  for (const auto& row : kAgreed) all.emplace(row.name, &row);
  return all;
}

}  // namespace

// Checks the table itself, without touching the registry, so that a slip made while editing the
// rows shows up before it is blamed on a command.
TEST(CommandContract, TheAgreedTableHoldsTheInterfaceCommandsOnce) {
  auto all = agreed_by_name();
  EXPECT_EQ(all.size(), std::size(kAgreed)) << "a name appears twice";
  // The total is the sum of the three kinds: 10 inline, 16 async and 85 sync make 111. Adding or
  // removing a row means changing this number and the one for its kind.
  EXPECT_EQ(all.size(), 111u);
  // The kinds are counted by their text, so a misspelled kind would get an entry of its own and
  // leave one of the expected counts too low.
  std::map<std::string, int> per_kind;
  for (const auto& row : kAgreed) ++per_kind[row.kind];
  EXPECT_EQ(per_kind["inline"], 10);
  EXPECT_EQ(per_kind["async"], 16);
  EXPECT_EQ(per_kind["sync"], 85);
}

// Works from the registry towards the table: each registered command is looked up by name, then
// its kind and its described arguments are compared with the row.
TEST(CommandContract, EveryRegisteredCommandMatchesItsAgreedRow) {
  auto all = agreed_by_name();
  // This takes a copy of the command list, so the loop does not depend on how long the registry
  // object lives.
  auto registered = command_registry().commands();
  // An empty registry would let the loop below pass without comparing anything.
  ASSERT_FALSE(registered.empty());
  for (const auto& command : registered) {
    SCOPED_TRACE(command.name);
    // Prints each command even when the test passes. The arguments appear in the same form as the
    // table's last column, so a mismatch can be compared with the row directly.
    std::cout << command.name << " (" << kind_name(command.kind) << "): " << describe(command) << "\n";
    auto found = all.find(command.name);
    // This must be fatal because the next lines read through the iterator. An unknown name
    // therefore ends the test, while a wrong kind or argument list is only noted and the loop goes
    // on.
    ASSERT_NE(found, all.end()) << "registered but not an agreed command";
    EXPECT_EQ(kind_name(command.kind), found->second->kind);
    EXPECT_EQ(describe(command), found->second->args);
  }
}

// The contract test accepts a registry that lacks some agreed commands, so it would not notice if
// these two disappeared. They are required here by name.
TEST(CommandContract, TheShellsOwnCommandsAreRegistered) {
  auto registry = command_registry();
  EXPECT_TRUE(registry.contains("exit_app"));
  EXPECT_TRUE(registry.contains("runtime_status"));
}

// A lookup must neither trim nor ignore letter case nor accept part of a name. The variants cover
// changed case, a space at either end, a trailing newline, the empty string and a name one letter
// short.
TEST(CommandContract, LookupIsExactOnTheWholeName) {
  auto registry = command_registry();
  for (const char* name : {"Exit_app", "exit_app ", " exit_app", "", "EXIT_APP", "exit_ap", "exit_app\n"}) {
    // The quotation marks in the failure message make leading and trailing spaces visible, and
    // show the empty name as a pair of marks.
    EXPECT_FALSE(registry.contains(name)) << '"' << name << '"';
  }
}
