#include "storage/schema.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace quillmarsh::schema {

const std::string_view kOffHoursReplies =
    R"({"en":{"subject":"We received your message","body":"Thank you for your message. We are currently outside our business hours and will reply when we are available."},"ms":{"subject":"Kami telah menerima mesej anda","body":"Terima kasih atas mesej anda. Kami kini di luar waktu operasi dan akan membalas apabila kami kembali tersedia."},"zh":{"subject":"我们已收到您的消息","body":"感谢您的消息。我们目前不在办公时间内，将在恢复办公后尽快回复。"}})";

namespace {

constexpr std::array kMainTables{
    Table{"settings", R"(
    id INTEGER PRIMARY KEY CHECK (id = 1),
    default_smtp_limit INTEGER NOT NULL DEFAULT 500,
    verify_before_import INTEGER NOT NULL DEFAULT 1,
    verify_before_send INTEGER NOT NULL DEFAULT 1,
    delay_min_seconds INTEGER NOT NULL DEFAULT 30,
    delay_max_seconds INTEGER NOT NULL DEFAULT 90,
    max_retry_attempts INTEGER NOT NULL DEFAULT 3,
    unsubscribe_monitoring_enabled INTEGER NOT NULL DEFAULT 0,
    unsubscribe_footer_en TEXT NOT NULL DEFAULT 'Reply STOP to stop receiving these emails.',
    unsubscribe_footer_ms TEXT NOT NULL DEFAULT 'Balas STOP untuk berhenti menerima e-mel ini.',
    unsubscribe_footer_zh_cn TEXT NOT NULL DEFAULT '回复 STOP 以停止接收这些电子邮件。',
    unsubscribe_footers_json TEXT NOT NULL DEFAULT '{"en":"Reply STOP to stop receiving these emails.","ms":"Balas STOP untuk berhenti menerima e-mel ini.","zh-CN":"回复 STOP 以停止接收这些电子邮件。"}',
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"smtp_accounts", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    provider TEXT NOT NULL DEFAULT 'custom',
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    security TEXT NOT NULL,
    username TEXT NOT NULL,
    from_email TEXT NOT NULL,
    reply_to_email TEXT NOT NULL DEFAULT '',
    from_name TEXT NOT NULL DEFAULT '',
    default_limit INTEGER NOT NULL DEFAULT 500,
    is_active INTEGER NOT NULL DEFAULT 1,
    is_verified INTEGER NOT NULL DEFAULT 0,
    verification_recipient TEXT NOT NULL,
    verification_code_hash TEXT,
    verification_expires_at TEXT,
    last_tested_at TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"imap_accounts", R"(
    smtp_account_id INTEGER PRIMARY KEY REFERENCES smtp_accounts(id) ON DELETE CASCADE,
    host TEXT NOT NULL,
    port INTEGER NOT NULL DEFAULT 993,
    security TEXT NOT NULL DEFAULT 'tls' CHECK (security IN ('tls', 'ssl', 'starttls')),
    username TEXT NOT NULL,
    mailbox TEXT NOT NULL DEFAULT 'INBOX',
    use_smtp_password INTEGER NOT NULL DEFAULT 1,
    enabled INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL DEFAULT 0,
    last_synced_at TEXT,
    last_error TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"incoming_emails", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    smtp_account_id INTEGER NOT NULL REFERENCES smtp_accounts(id) ON DELETE CASCADE,
    mailbox TEXT NOT NULL DEFAULT 'INBOX',
    uid INTEGER NOT NULL,
    message_id TEXT NOT NULL DEFAULT '',
    in_reply_to TEXT NOT NULL DEFAULT '',
    reference_ids TEXT NOT NULL DEFAULT '',
    auto_submitted TEXT NOT NULL DEFAULT '',
    precedence TEXT NOT NULL DEFAULT '',
    sender_name TEXT NOT NULL DEFAULT '',
    sender_email TEXT NOT NULL DEFAULT '',
    to_line TEXT NOT NULL DEFAULT '',
    cc_line TEXT NOT NULL DEFAULT '',
    subject TEXT NOT NULL DEFAULT '',
    received_at TEXT NOT NULL,
    snippet TEXT NOT NULL DEFAULT '',
    text_body TEXT NOT NULL DEFAULT '',
    html_body TEXT NOT NULL DEFAULT '',
    attachments_json TEXT NOT NULL DEFAULT '[]',
    is_read INTEGER NOT NULL DEFAULT 0,
    is_starred INTEGER NOT NULL DEFAULT 0,
    local_folder TEXT NOT NULL DEFAULT 'inbox',
    is_important INTEGER NOT NULL DEFAULT 0,
    is_pinned INTEGER NOT NULL DEFAULT 0,
    read_override INTEGER,
    starred_override INTEGER,
    cached_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    uid_validity INTEGER NOT NULL DEFAULT 0,
    body_digest TEXT NOT NULL DEFAULT '',
    send_state TEXT NOT NULL DEFAULT '',
    UNIQUE (smtp_account_id, mailbox, uid_validity, uid)
)"},
    Table{"incoming_attachments", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    incoming_email_id INTEGER NOT NULL REFERENCES incoming_emails(id) ON DELETE CASCADE,
    part_index INTEGER NOT NULL,
    filename TEXT NOT NULL,
    content_type TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    content_id TEXT NOT NULL DEFAULT '',
    is_inline INTEGER NOT NULL DEFAULT 0,
    data BLOB NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (incoming_email_id, part_index)
)"},
    // Messages a pass could not take (too large for the limits it read with): left on the server and
    // skipped by later passes under the same limits, whatever size the server gives them.
    Table{"imap_skipped_messages", R"(
    smtp_account_id INTEGER NOT NULL REFERENCES smtp_accounts(id) ON DELETE CASCADE,
    mailbox TEXT NOT NULL,
    uid_validity INTEGER NOT NULL,
    uid INTEGER NOT NULL,
    limits TEXT NOT NULL,
    sender TEXT NOT NULL DEFAULT '',
    subject TEXT NOT NULL DEFAULT '',
    size INTEGER,
    reason TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (smtp_account_id, mailbox, uid_validity, uid)
)"},
    Table{"blocked_inbox_senders", R"(
    email TEXT PRIMARY KEY COLLATE NOCASE,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"auto_reply_agents", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    prompt TEXT NOT NULL,
    allowed_topics TEXT NOT NULL DEFAULT '',
    blocked_topics TEXT NOT NULL DEFAULT '',
    default_language TEXT NOT NULL DEFAULT 'en',
    context_messages INTEGER NOT NULL DEFAULT 8,
    enabled INTEGER NOT NULL DEFAULT 1,
    source_folder TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"auto_reply_resources", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner_type TEXT NOT NULL CHECK (owner_type IN ('agent', 'rule')),
    owner_id INTEGER NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('knowledge', 'attachment')),
    display_name TEXT NOT NULL,
    stored_path TEXT NOT NULL,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"auto_reply_rules", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    priority INTEGER NOT NULL DEFAULT 100,
    match_mode TEXT NOT NULL DEFAULT 'all' CHECK (match_mode IN ('all', 'any')),
    conditions_json TEXT NOT NULL DEFAULT '[]',
    translations_json TEXT NOT NULL DEFAULT '{}',
    default_language TEXT NOT NULL DEFAULT 'en',
    note_template TEXT NOT NULL DEFAULT '',
    attachment_resource_ids_json TEXT NOT NULL DEFAULT '[]',
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"auto_reply_account_settings", R"(
    smtp_account_id INTEGER PRIMARY KEY REFERENCES smtp_accounts(id) ON DELETE CASCADE,
    mode TEXT NOT NULL DEFAULT 'off' CHECK (mode IN ('off', 'ai', 'rule')),
    enabled INTEGER NOT NULL DEFAULT 0,
    activated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"auto_reply_account_agents", R"(
    smtp_account_id INTEGER NOT NULL REFERENCES smtp_accounts(id) ON DELETE CASCADE,
    agent_id INTEGER NOT NULL REFERENCES auto_reply_agents(id) ON DELETE CASCADE,
    priority INTEGER NOT NULL DEFAULT 100,
    PRIMARY KEY (smtp_account_id, agent_id)
)"},
    Table{"auto_reply_account_rules", R"(
    smtp_account_id INTEGER NOT NULL REFERENCES smtp_accounts(id) ON DELETE CASCADE,
    rule_id INTEGER NOT NULL REFERENCES auto_reply_rules(id) ON DELETE CASCADE,
    priority INTEGER NOT NULL DEFAULT 100,
    PRIMARY KEY (smtp_account_id, rule_id)
)"},
    Table{"auto_reply_history", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    incoming_email_id INTEGER NOT NULL UNIQUE REFERENCES incoming_emails(id) ON DELETE CASCADE,
    smtp_account_id INTEGER NOT NULL REFERENCES smtp_accounts(id) ON DELETE CASCADE,
    mode TEXT NOT NULL,
    agent_id INTEGER,
    rule_id INTEGER,
    sender_email TEXT NOT NULL,
    subject TEXT NOT NULL DEFAULT '',
    action TEXT NOT NULL,
    status TEXT NOT NULL,
    reply_subject TEXT NOT NULL DEFAULT '',
    reply_body TEXT NOT NULL DEFAULT '',
    detail TEXT NOT NULL DEFAULT '',
    attachment_names_json TEXT NOT NULL DEFAULT '[]',
    attempt_count INTEGER NOT NULL DEFAULT 0,
    next_attempt_at TEXT,
    processing_started_at TEXT,
    error_kind TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    sent_at TEXT
)"},
    Table{"email_lists", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE COLLATE NOCASE,
    purpose TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"contacts", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL DEFAULT '' COLLATE NOCASE,
    first_name TEXT NOT NULL DEFAULT '',
    last_name TEXT NOT NULL DEFAULT '',
    display_name TEXT NOT NULL DEFAULT '',
    display_name_custom INTEGER NOT NULL DEFAULT 0,
    phone TEXT NOT NULL DEFAULT '',
    address TEXT NOT NULL DEFAULT '',
    postcode TEXT NOT NULL DEFAULT '',
    country TEXT NOT NULL DEFAULT '',
    country_code TEXT NOT NULL DEFAULT '',
    company TEXT NOT NULL DEFAULT '',
    job_title TEXT NOT NULL DEFAULT '',
    birthday TEXT NOT NULL DEFAULT '',
    language TEXT NOT NULL DEFAULT '',
    language_code TEXT NOT NULL DEFAULT '',
    currency TEXT NOT NULL DEFAULT '',
    tax_number TEXT NOT NULL DEFAULT '',
    lead_source TEXT NOT NULL DEFAULT '',
    consent TEXT NOT NULL DEFAULT 'unknown',
    notes TEXT NOT NULL DEFAULT '',
    product TEXT NOT NULL DEFAULT '',
    purpose TEXT NOT NULL DEFAULT '',
    custom_fields TEXT NOT NULL DEFAULT '{}',
    verification_status TEXT NOT NULL DEFAULT 'unknown',
    verification_detail TEXT NOT NULL DEFAULT '',
    consent_source TEXT NOT NULL,
    consent_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    status TEXT NOT NULL DEFAULT 'subscribed',
    archived_at TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"list_contacts", R"(
    list_id INTEGER NOT NULL REFERENCES email_lists(id) ON DELETE CASCADE,
    contact_id INTEGER NOT NULL REFERENCES contacts(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (list_id, contact_id)
)"},
    Table{"contact_custom_fields", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    label TEXT NOT NULL,
    field_key TEXT NOT NULL UNIQUE COLLATE NOCASE,
    field_type TEXT NOT NULL CHECK (field_type IN ('text', 'number', 'boolean', 'date', 'single_select', 'multi_select')),
    options_json TEXT NOT NULL DEFAULT '[]',
    archived_at TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"suppressions", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL COLLATE NOCASE,
    scope TEXT NOT NULL CHECK (scope IN ('global', 'list')),
    list_id INTEGER REFERENCES email_lists(id) ON DELETE CASCADE,
    reason TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (email, scope, list_id)
)"},
    Table{"sender_domains", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    domain TEXT NOT NULL UNIQUE COLLATE NOCASE,
    verification_token TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    checked_at TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"campaigns", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    subject TEXT NOT NULL,
    message_format TEXT NOT NULL DEFAULT 'html',
    html_body TEXT NOT NULL DEFAULT '',
    text_body TEXT NOT NULL DEFAULT '',
    list_id INTEGER NOT NULL REFERENCES email_lists(id),
    status TEXT NOT NULL DEFAULT 'draft',
    delay_min_seconds INTEGER NOT NULL DEFAULT 30,
    delay_max_seconds INTEGER NOT NULL DEFAULT 90,
    verify_before_send INTEGER NOT NULL DEFAULT 1,
    recipient_consent_filter TEXT NOT NULL DEFAULT 'all' CHECK (recipient_consent_filter IN ('all', 'opt_in', 'opt_out')),
    recipient_status_filter TEXT NOT NULL DEFAULT 'subscribed' CHECK (recipient_status_filter IN ('all', 'subscribed', 'unsubscribed')),
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    started_at TEXT,
    completed_at TEXT
)"},
    Table{"campaign_smtp_accounts", R"(
    campaign_id INTEGER NOT NULL REFERENCES campaigns(id) ON DELETE CASCADE,
    smtp_account_id INTEGER NOT NULL REFERENCES smtp_accounts(id),
    enabled INTEGER NOT NULL DEFAULT 1,
    campaign_limit INTEGER NOT NULL DEFAULT 500,
    PRIMARY KEY (campaign_id, smtp_account_id)
)"},
    Table{"campaign_lists", R"(
    campaign_id INTEGER NOT NULL REFERENCES campaigns(id) ON DELETE CASCADE,
    list_id INTEGER NOT NULL REFERENCES email_lists(id),
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (campaign_id, list_id)
)"},
    Table{"deliveries", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    campaign_id INTEGER NOT NULL REFERENCES campaigns(id) ON DELETE CASCADE,
    contact_id INTEGER NOT NULL REFERENCES contacts(id),
    smtp_account_id INTEGER REFERENCES smtp_accounts(id),
    status TEXT NOT NULL DEFAULT 'pending',
    attempt_count INTEGER NOT NULL DEFAULT 0,
    provider_response TEXT NOT NULL DEFAULT '',
    error_category TEXT NOT NULL DEFAULT '',
    queued_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    sent_at TEXT,
    outbound_message_id TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (campaign_id, contact_id)
)"},
    // delivery_id is set to null, not cascaded: a repeat run deletes the earlier run's deliveries
    // and must keep the campaign's event log.
    Table{"campaign_events", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    campaign_id INTEGER NOT NULL REFERENCES campaigns(id) ON DELETE CASCADE,
    delivery_id INTEGER REFERENCES deliveries(id) ON DELETE SET NULL,
    event_type TEXT NOT NULL,
    detail TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"unsubscribe_events", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    incoming_email_id INTEGER NOT NULL UNIQUE REFERENCES incoming_emails(id) ON DELETE CASCADE,
    contact_id INTEGER REFERENCES contacts(id) ON DELETE SET NULL,
    campaign_id INTEGER REFERENCES campaigns(id) ON DELETE SET NULL,
    delivery_id INTEGER REFERENCES deliveries(id) ON DELETE SET NULL,
    smtp_account_id INTEGER NOT NULL REFERENCES smtp_accounts(id) ON DELETE CASCADE,
    sender_email TEXT NOT NULL COLLATE NOCASE,
    incoming_message_id TEXT NOT NULL DEFAULT '',
    matched_keyword TEXT NOT NULL DEFAULT 'STOP',
    attribution TEXT NOT NULL DEFAULT 'unattributed' CHECK (attribution IN ('message_id', 'sender_fallback', 'unattributed')),
    detected_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"email_signatures", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE COLLATE NOCASE,
    html_content TEXT NOT NULL DEFAULT '',
    text_content TEXT NOT NULL DEFAULT '',
    is_default INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"html_templates", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE COLLATE NOCASE,
    template_format TEXT NOT NULL DEFAULT 'html',
    html_content TEXT NOT NULL,
    text_content TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"spintax_presets", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE COLLATE NOCASE,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"smtp_usage_events", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    smtp_account_id INTEGER NOT NULL REFERENCES smtp_accounts(id) ON DELETE CASCADE,
    usage_type TEXT NOT NULL CHECK (usage_type IN ('test', 'verification', 'individual')),
    recipient TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"integration_deliveries", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_app TEXT NOT NULL,
    source_kind TEXT NOT NULL,
    source_id TEXT NOT NULL,
    display_number TEXT NOT NULL,
    smtp_account_id INTEGER NOT NULL REFERENCES smtp_accounts(id),
    recipient TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('successful', 'failed')),
    provider_response TEXT NOT NULL DEFAULT '',
    sent_at TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"campaign_attachments", R"(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    campaign_id INTEGER NOT NULL REFERENCES campaigns(id) ON DELETE CASCADE,
    filename TEXT NOT NULL,
    content_type TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    data BLOB NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    // Successful campaign sends whose delivery rows were removed (a deleted campaign, a repeat run
    // clearing the previous one), per account and UTC day: they still count against the daily
    // limit. Written only by the trigger on deliveries.
    Table{"removed_campaign_sends", R"(
    smtp_account_id INTEGER NOT NULL REFERENCES smtp_accounts(id) ON DELETE CASCADE,
    sent_on TEXT NOT NULL,
    sent_count INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (smtp_account_id, sent_on)
)"},
    // Per campaign, how often its report changed in a way a refresh cannot carry as changed rows
    // (deliveries removed, an account renamed, an unsubscribe removed): a refresh that sees a new
    // count reads the whole report. Written only by triggers; no foreign key, so removing a
    // campaign's deliveries by its cascade never trips over it.
    Table{"campaign_report_resets", R"(
    campaign_id INTEGER PRIMARY KEY,
    resets INTEGER NOT NULL DEFAULT 0
)"},
    // One row per run of the program that answered mail: the mail each run stored while it ran
    // counts as new for that run's start, also when the run stopped before answering it.
    Table{"program_runs", R"(
    started_at TEXT PRIMARY KEY,
    started_second TEXT NOT NULL
)"},
    // Per stored message, what a reading of its own fields found: a STOP reply or not. Besides the
    // message it depends only on what `reading_key` names (the program's version, who the receiving
    // account sends as), so the unsubscribe catch-up reads each message once per key; rewriting a
    // message's row removes it.
    Table{"stop_reply_readings", R"(
    incoming_email_id INTEGER PRIMARY KEY REFERENCES incoming_emails(id) ON DELETE CASCADE,
    is_stop INTEGER NOT NULL,
    reading_key TEXT NOT NULL
)"},
    // Credential-store steps a row change committed and that are not yet done: the entry to remove,
    // the staged replacement to put in place ('promote'), or the entry of a new account row that is
    // not yet known to be stored ('new_account': the row goes if a kill came first). Done at once
    // after the commit, and at the next start for what a kill left.
    Table{"secret_steps", R"(
    service TEXT NOT NULL,
    account TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    action TEXT NOT NULL CHECK (action IN ('remove', 'promote', 'new_account')),
    row_id INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (service, account)
)"},
};

constexpr std::array kBridgeTables{
    Table{"email_bridge_state", R"(
    id INTEGER PRIMARY KEY CHECK(id=1),
    instance_id TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 0 CHECK(enabled IN (0,1))
)"},
    Table{"email_bridge_account_ids", R"(
    account_id INTEGER PRIMARY KEY REFERENCES smtp_accounts(id) ON DELETE CASCADE,
    stable_id TEXT NOT NULL UNIQUE
)"},
    Table{"email_bridge_grants", R"(
    id TEXT PRIMARY KEY,
    client_instance_id TEXT NOT NULL,
    account_ids_json TEXT NOT NULL,
    scope TEXT NOT NULL CHECK(scope='accounts.read'),
    revoked INTEGER NOT NULL DEFAULT 0 CHECK(revoked IN (0,1)),
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"},
    Table{"email_bridge_selected_accounts", R"(
    stable_id TEXT PRIMARY KEY REFERENCES email_bridge_account_ids(stable_id) ON DELETE CASCADE
)"},
};

constexpr Table kSeedTable{"content_seed_migrations", R"(
    seed_key TEXT PRIMARY KEY,
    applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
)"};

constexpr std::array kIndexes{
    Index{"idx_contacts_email", "contacts", "email"},
    Index{"idx_contacts_filters", "contacts", "country, product, purpose, verification_status, status"},
    Index{"idx_contacts_phone", "contacts", "phone"},
    Index{"idx_contacts_standard_filters", "contacts", "country_code, language_code, consent, lead_source, status"},
    // The contact listing pages newest first with the id settling ties: one walk down this index. It
    // holds what every listing and search tests, so a walk reads a contact's row only for the page.
    Index{"idx_contacts_listing", "contacts",
          "created_at, id, status, archived_at, email, first_name, last_name, display_name"},
    Index{"idx_list_contacts_list", "list_contacts", "list_id"},
    // Contact sync matches a sibling's contact by normalised address or phone and takes queued
    // deliveries and memberships of the contact it changes: each is one index lookup, not a scan.
    Index{"idx_contacts_sync_email", "contacts", "lower(trim(email))"},
    Index{"idx_contacts_sync_phone", "contacts", "replace(replace(replace(replace(phone,' ',''),'-',''),'(',''),')','')"},
    Index{"idx_deliveries_contact_status", "deliveries", "contact_id, status"},
    Index{"idx_list_contacts_contact", "list_contacts", "contact_id"},
    Index{"idx_suppressions_email", "suppressions", "email, scope"},
    Index{"idx_campaigns_status", "campaigns", "status"},
    Index{"idx_campaigns_scheduled", "campaigns", "status, scheduled_at"},
    Index{"idx_campaign_lists_list", "campaign_lists", "list_id"},
    Index{"idx_smtp_usage_account_date", "smtp_usage_events", "smtp_account_id, created_at"},
    Index{"idx_incoming_email_account_date", "incoming_emails", "smtp_account_id, received_at DESC"},
    Index{"idx_incoming_email_unread", "incoming_emails", "smtp_account_id, is_read, received_at DESC"},
    Index{"idx_incoming_email_folder", "incoming_emails", "smtp_account_id, local_folder, is_pinned, received_at DESC"},
    // Every synchronisation pass reads what is known of a mailbox's messages: from the index alone,
    // since in the table these columns follow the bodies (a read there walks every body's pages).
    Index{"idx_incoming_email_known", "incoming_emails",
          "smtp_account_id, mailbox, uid_validity, uid, is_read, is_starred, read_override, starred_override, "
          "attachments_json"},
    // The unsubscribe catch-up of every pass picks, by received time and sender, the stored mail that
    // may answer a campaign, without reading the rows of the rest.
    Index{"idx_incoming_email_catch_up", "incoming_emails", "smtp_account_id, received_at, sender_email"},
    // The inbox list walks this in its own order (pinned, then newest, then the id) and decides every
    // view and search from it alone, then reads only the rows of the page it shows.
    Index{"idx_incoming_email_listing", "incoming_emails",
          "is_pinned, datetime(received_at), id, received_at, local_folder, is_starred, is_important, is_read, "
          "smtp_account_id, sender_name, sender_email, subject, snippet"},
    // Messages stored before their body digests were kept, found at every start without reading the rest.
    Index{"idx_incoming_email_undigested", "incoming_emails", "id", "body_digest = ''"},
    // The receive accounts' inbox and unread counts and the folder counts, shown beside the inbox list,
    // from the index alone: the folder counts walk it in its order, a few groups of flags at a time.
    Index{"idx_incoming_email_flags", "incoming_emails",
          "smtp_account_id, local_folder, is_read, is_starred, is_important"},
    Index{"idx_incoming_attachment_email", "incoming_attachments", "incoming_email_id, part_index"},
    Index{"idx_integration_deliveries_sent_at", "integration_deliveries", "sent_at"},
    Index{"idx_deliveries_campaign_status", "deliveries", "campaign_id, status"},
    Index{"idx_deliveries_sent_at", "deliveries", "sent_at"},
    // Retries alone: a delivery taken, sent or failed leaves it as it is, so every commit of the
    // sending path writes fewer pages.
    Index{"idx_deliveries_retrying", "deliveries", "campaign_id, next_attempt_at", "status = 'retrying'"},
    Index{"idx_unsubscribe_events_campaign", "unsubscribe_events", "campaign_id, detected_at"},
    Index{"idx_auto_reply_history_account", "auto_reply_history", "smtp_account_id, created_at DESC"},
    Index{"idx_auto_reply_history_retry", "auto_reply_history", "status, error_kind, next_attempt_at, processing_started_at"},
    Index{"idx_auto_reply_resources_owner", "auto_reply_resources", "owner_type, owner_id, kind"},
    // The auto-reply pass every 10 seconds: mail it has not taken up, per account, without the
    // folders it never answers (answered mail leaves the index, so an idle pass reads next to
    // nothing); and the per-sender reply counts of the last 24 hours.
    Index{"idx_incoming_email_auto_reply_open", "incoming_emails",
          "smtp_account_id, received_at, cached_at, local_folder, stored_run",
          "auto_reply_recorded = 0 AND local_folder NOT IN ('sent', 'drafts', 'spam', 'trash')"},
    Index{"idx_auto_reply_history_sender", "auto_reply_history", "smtp_account_id, sender_email COLLATE NOCASE, sent_at"},
    // An account's sent count of today is read before every campaign message and on every refresh
    // of the account list: a range over sent_at within one account, of successes only, so the
    // count never reads the table and taking a delivery for sending leaves the index alone.
    Index{"idx_deliveries_account_successful", "deliveries", "smtp_account_id, sent_at, status",
          "status = 'successful'"},
    Index{"idx_integration_deliveries_account_sent_at", "integration_deliveries", "smtp_account_id, sent_at"},
    // A request the invoicing app sends again finds what it already had sent.
    Index{"idx_integration_deliveries_request", "integration_deliveries", "request_id, source_kind, source_id",
          "request_id <> ''"},
    // A campaign's successes through one account are counted before every campaign message.
    Index{"idx_deliveries_campaign_account_successful", "deliveries", "campaign_id, smtp_account_id, status",
          "status = 'successful'"},
    // The report's refresh reads a campaign's deliveries changed since the page's last answer; rows
    // never changed since they were queued stay out of it, so queueing leaves it alone.
    Index{"idx_deliveries_report_changes", "deliveries", "campaign_id, change_seq", "change_seq > 0"},
};

[[noreturn]] void unknown(std::string_view kind, std::string_view name) {
  std::fprintf(stderr, "unknown %.*s %.*s\n", static_cast<int>(kind.size()), kind.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace

std::span<const Table> main_tables() { return kMainTables; }
std::span<const Table> bridge_tables() { return kBridgeTables; }
const Table& seed_table() { return kSeedTable; }

const Table& table(std::string_view name) {
  for (const auto& t : kMainTables) if (t.name == name) return t;
  for (const auto& t : kBridgeTables) if (t.name == name) return t;
  if (kSeedTable.name == name) return kSeedTable;
  unknown("table", name);
}

const Index& index(std::string_view name) {
  for (const auto& i : kIndexes) if (i.name == name) return i;
  unknown("index", name);
}

std::string create_table(const Table& table, std::string_view as_name) {
  std::string sql = as_name.empty() ? "CREATE TABLE IF NOT EXISTS " : "CREATE TABLE ";
  sql.append(as_name.empty() ? table.name : as_name).append(" (").append(table.columns).append(")");
  return sql;
}

std::string create_table(std::string_view name) { return create_table(table(name)); }

std::string create_index(std::string_view name) {
  const Index& i = index(name);
  std::string sql = "CREATE INDEX IF NOT EXISTS ";
  sql.append(i.name).append(" ON ").append(i.table).append("(").append(i.columns).append(")");
  if (!i.where.empty()) sql.append(" WHERE ").append(i.where);
  return sql;
}

std::string create_contact_search_table() {
  return "CREATE VIRTUAL TABLE IF NOT EXISTS " + std::string(kContactSearchTable) + " USING fts5(" +
         std::string(kContactSearchColumns) + ", content='', tokenize='trigram case_sensitive 1')";
}

std::string create_contact_search_terms() {
  return "CREATE VIRTUAL TABLE IF NOT EXISTS " + std::string(kContactSearchTerms) + " USING fts5vocab(" +
         std::string(kContactSearchTable) + ", 'instance')";
}

std::string contact_search_values(std::string_view row) {
  std::string values = std::string(row) + "id";
  std::string_view columns = kContactSearchColumns;
  while (!columns.empty()) {
    const auto comma = columns.find(',');
    std::string_view column = columns.substr(0, comma);
    while (column.starts_with(' ')) column.remove_prefix(1);
    values.append(", lower(").append(row).append(column).append(") || char(31, 31)");
    columns = comma == std::string_view::npos ? std::string_view() : columns.substr(comma + 1);
  }
  return values;
}

std::span<const std::pair<std::string_view, std::string>> contact_search_triggers() {
  // An index without its own copy of the text is told the old values of a row it forgets.
  static const std::string table(kContactSearchTable);
  static const std::string forget = "INSERT INTO " + table + " (" + table + ", rowid, " +
                                    std::string(kContactSearchColumns) + ") VALUES ('delete', " +
                                    contact_search_values("OLD.") + "); ";
  static const std::string learn = "INSERT INTO " + table + " (rowid, " + std::string(kContactSearchColumns) +
                                   ") VALUES (" + contact_search_values("NEW.") + "); ";
  static const std::pair<std::string_view, std::string> triggers[] = {
      {"contacts_search_insert",
       "CREATE TRIGGER IF NOT EXISTS contacts_search_insert AFTER INSERT ON contacts BEGIN " + learn + "END"},
      {"contacts_search_delete",
       "CREATE TRIGGER IF NOT EXISTS contacts_search_delete AFTER DELETE ON contacts BEGIN " + forget + "END"},
      {"contacts_search_update",
       "CREATE TRIGGER IF NOT EXISTS contacts_search_update AFTER UPDATE OF id, email, first_name, last_name, "
       "display_name ON contacts WHEN OLD.id IS NOT NEW.id OR OLD.email IS NOT NEW.email OR "
       "OLD.first_name IS NOT NEW.first_name OR OLD.last_name IS NOT NEW.last_name OR "
       "OLD.display_name IS NOT NEW.display_name BEGIN " + forget + learn + "END"},
  };
  return triggers;
}

}  // namespace quillmarsh::schema
