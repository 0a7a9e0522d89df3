/*
 * Makes random name-like addresses at a given domain and turns submitted addresses into members of
 * a contact list. Generation builds local parts from a random source, draws until it has the
 * requested count of distinct addresses, and gives them all one shared verdict for the domain.
 * Moving is a separate step with its own input: one immediate transaction finds or creates a
 * contact for each valid address and joins it to the list, and the change is published after the
 * commit.
 */
#include "commands/audience/generated_emails.hpp"

#include <array>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "commands/audience/custom_fields.hpp"
#include "commands/audience/list_check.hpp"
#include "common/address.hpp"
#include "common/text.hpp"
#include "sending/verification.hpp"

namespace quillmarsh::commands {

namespace {

constexpr std::array<std::string_view, 23> kGivenNames{
    "alex", "amira", "ben",  "chloe", "daniel", "elena", "farah", "grace", "haruto", "isabella", "james", "kai",
    "lina", "marcus", "nora", "oliver", "priya", "ryan", "sofia", "tariq", "wei", "yuna", "zara"};
constexpr std::array<std::string_view, 23> kSurnames{
    "adams", "aziz", "chen", "davis", "fernandez", "garcia", "hassan", "ito", "johansson", "khan", "lee", "lim",
    "martin", "nguyen", "patel", "rahman", "rossi", "santos", "smith", "tan", "walker", "wong", "young"};

// Stored as the verification detail of contacts the move creates; a reused contact keeps the
// detail it has.
constexpr std::string_view kGeneratedDetail = "Generated address; mailbox ownership is not confirmed.";

// Uniform in [0, bound) without modulo bias.
std::uint32_t below(const RandomSource& random, std::uint32_t bound) {
  // `limit` is a multiple of `bound`, so each remainder comes from equally many accepted values.
  // For a bound of 23 it is 4294967284, and the 12 values from there up are drawn again. `bound`
  // must not be 0, and the loop ends only when the source gives a value under the limit.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    const std::uint32_t value = random();
    if (value < limit) return value % bound;
  }
}

std::string local_part(const RandomSource& random) {
  const std::string g(kGivenNames[below(random, kGivenNames.size())]);
  const std::string s(kSurnames[below(random, kSurnames.size())]);
  // Drawn even for the shapes that leave it out, so the shape is always chosen after three calls
  // to below().
  const std::string n = std::to_string(1 + below(random, 9999));
  // The top three bits give 0 to 7: 0x80000000 >> 29 is 4, so "alex", "adams" and 7 make
  // "alex.adams7".
  switch (random() >> 29) {
    case 0: return g + "." + s;
    case 1: return g + s;
    case 2: return g + "_" + s;
    case 3: return g.substr(0, 1) + s;
    case 4: return g + "." + s + n;
    case 5: return g + s.substr(0, 1) + n;
    case 6: return g + "_" + n;
    default: return g.substr(0, 1) + "." + s + "." + n;
  }
}

}  // namespace

RandomSource thread_random_source() {
  return [] {
    // Each thread has its own engine, seeded at its first call, so one source used on several
    // threads shares no engine state.
    thread_local std::mt19937 engine{std::random_device{}()};
    return static_cast<std::uint32_t>(engine());
  };
}

Result<std::vector<models::GeneratedEmail>> generate_random_emails(const models::GenerateRandomEmailsInput& input) {
  return generate_random_emails(input, thread_random_source());
}

Result<std::vector<models::GeneratedEmail>> generate_random_emails(const models::GenerateRandomEmailsInput& input,
                                                                   const RandomSource& random) {
  if (input.count < 1 || input.count > 5000) return fail("Generate between 1 and 5,000 email addresses at a time.");
  std::string domain = text::trim(input.domain);
  const auto first_kept = domain.find_first_not_of('@');
  // "@@Example.com" loses its leading signs; a value of nothing but "@" becomes empty and is
  // refused below, as is an "@" further in.
  domain.erase(0, first_kept == std::string::npos ? domain.size() : first_kept);
  domain = text::to_lower(domain);
  if (domain.empty() || domain.find('.') == std::string::npos || domain.find_first_of(" /@\\") != std::string::npos) {
    return fail("Enter a valid email domain, such as example.com.");
  }
  std::string status = "unverified";
  std::string detail = "Verification was not requested.";
  if (input.verify) {
    auto check = verification::verify_email_address("quillmarsh-check@" + domain);
    // An MX answer that is not known counts as no MX, so the result is "invalid" with the
    // checker's own detail.
    if (check.syntax_valid && check.domain_has_mx.value_or(false)) {
      status = "risky";
      detail = "Syntax and domain MX records are valid; the randomly generated mailbox cannot be confirmed without "
               "consent from its owner.";
    } else {
      status = "invalid";
      detail = check.detail;
    }
  }
  std::set<std::string> made;
  std::vector<models::GeneratedEmail> emails;
  emails.reserve(input.count);
  while (emails.size() < input.count) {
    std::string email = local_part(random) + "@" + domain;
    // A repeat is not counted; the loop draws again, so `random` has to keep varying for it to
    // reach the count.
    if (!made.insert(email).second) continue;
    emails.push_back({std::move(email), status, detail});
  }
  return emails;
}

Result<std::int64_t> move_generated_emails_to_list(const Database& database,
                                                   const models::MoveGeneratedEmailsInput& input) {
  if (input.emails.empty()) return fail("Select generated email addresses to move.");
  const std::string consent_source = text::trim(input.consent_source);
  if (consent_source.empty()) {
    return fail("Record a lawful consent source before adding generated addresses to contacts.");
  }
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable("start adding generated contacts", transaction.error());
  if (auto list = require_email_list(*connection, input.list_id); !list) return std::unexpected(list.error());
  // Only live contacts are reused: a deleted contact keeps its row, and giving it back a list
  // would bring a removed person back into campaigns.
  auto find = connection->prepare(
      "SELECT MIN(id) AS id FROM contacts WHERE email = ?1 AND status <> 'deleted'");
  auto touch = connection->prepare(
      "UPDATE contacts SET consent_source = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?1");
  auto insert = connection->prepare(
      "INSERT INTO contacts (email, verification_status, verification_detail, consent_source, status) "
      "VALUES (?1, 'risky', ?2, ?3, 'subscribed')");
  auto member = connection->prepare("INSERT OR IGNORE INTO list_contacts (list_id, contact_id) VALUES (?1, ?2)");
  if (!find) return db::unable("read generated contact", find.error());
  if (!touch || !insert) return db::unable("save generated contact", (!touch ? touch : insert).error());
  if (!member) return db::unable("add generated contact to the list", member.error());

  const std::set<std::string> emails(input.emails.begin(), input.emails.end());
  std::int64_t added = 0;
  for (const auto& email : emails) {
    if (!address::is_valid(email)) continue;
    find->reset();
    find->bind(1, email);
    auto row = find->step();
    if (!row) return db::unable("read generated contact", row.error());
    std::int64_t id = 0;
    // MIN without GROUP BY always gives one row, so a null id, not a missing row, means no live
    // contact has the address. Among several matches the lowest id is used.
    if (!find->is_null("id")) {
      id = find->get_int("id");
      touch->reset();
      // Status and verification stay untouched, so an unsubscribed contact joins the list still
      // unsubscribed.
      touch->bind(1, id).bind(2, consent_source);
      if (auto done = touch->run(); !done) return db::unable("save generated contact", done.error());
    } else {
      insert->reset();
      insert->bind(1, email).bind(2, kGeneratedDetail).bind(3, consent_source);
      if (auto done = insert->run(); !done) return db::unable("save generated contact", done.error());
      id = connection->last_insert_rowid();
    }
    member->reset();
    member->bind(1, input.list_id).bind(2, id);
    auto joined = member->run();
    if (!joined) return db::unable("add generated contact to the list", joined.error());
    // OR IGNORE lets an existing membership pass without an error or a second row, so only new
    // memberships count.
    added += *joined;
  }
  if (auto committed = transaction->commit(); !committed) {
    return db::unable("save generated contacts", committed.error());
  }
  publish_contact_mutation(database);
  return added;
}

}  // namespace quillmarsh::commands
