// Writes 100,000 contacts as one list result and reads 100,000 contact inputs from parsed
// arguments and from text, printing the time of each. Target: each under one second.
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "storage/models/contact.hpp"

using namespace quillmarsh;

namespace {

// Not const because main replaces it with the first argument when one is given.
int record_count = 100'000;  // bench_models [records]

// Runs f exactly once and returns the wall time in seconds, so a lambda that adds to a counter
// counts each record once. The steady clock is unaffected by changes to the system time.
template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Only the id and email depend on i. The fixed values include quotes, a newline, a non-ASCII dash
// and nested custom fields, so the writer has to escape and nest on every record rather than copy
// plain text.
models::Contact contact(int i) {
  models::Contact c;
  c.id = i;
  c.email = "contact" + std::to_string(i) + "@example.com";
  c.first_name = "Ana";
  c.last_name = "Lim \"Jr\"";
  c.display_name = "Ana Lim";
  c.phone = "+60123456789";
  c.address = "12 Jalan Ampang\nKuala Lumpur";
  c.postcode = "50450";
  c.country = "Malaysia";
  c.country_code = "MY";
  c.company = "Quillmarsh Sdn Bhd";
  c.job_title = "Manager";
  c.language = "Malay";
  c.language_code = "ms";
  c.currency = "MYR";
  c.lead_source = "fair";
  c.consent = "opt_in";
  c.notes = "Met at the fair — wants the catalogue";
  c.product = "books";
  c.purpose = "sales";
  c.custom_fields = {{"size", "L"}, {"score", 4.5}, {"tags", {"a", "b"}}};
  c.verification_status = "valid";
  c.consent_source = "signup form";
  c.consent_at = "2025-01-02 03:04:05";
  c.status = "subscribed";
  c.created_at = "2025-01-02 03:04:05";
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) record_count = std::atoi(argv[1]);
  std::vector<models::Contact> contacts;
  contacts.reserve(record_count);
  for (int i = 0; i < record_count; ++i) contacts.push_back(contact(i));

  std::string text;
  const double write = seconds([&] { text = models::to_json_text(contacts); });
  std::printf("write %d Contact as one list: %.3f s (%zu bytes)\n", record_count, write, text.size());

  // Command arguments arrive parsed; each one is read on its own.
  std::vector<nlohmann::json> arguments;
  arguments.reserve(record_count);
  for (int i = 0; i < record_count; ++i) {
    // Each input is a contact's own JSON parsed back, with a listId set on it. This stays outside
    // the clock, so the next timing covers only from_json.
    nlohmann::json a = nlohmann::json::parse(models::to_json_text(contacts[i]));
    a["listId"] = 1;
    arguments.push_back(std::move(a));
  }
  std::size_t ok = 0;
  const double read = seconds([&] {
    for (const auto& a : arguments) ok += models::from_json<models::SaveContactInput>(a).has_value();
  });
  std::printf("read %d SaveContactInput from parsed values: %.3f s (%zu read)\n", record_count, read, ok);

  std::vector<std::string> texts;
  texts.reserve(record_count);
  for (const auto& a : arguments) texts.push_back(a.dump());
  // The lambda below adds to ok, so the count of the parsed pass must be cleared first.
  ok = 0;
  const double read_text = seconds([&] {
    for (const auto& t : texts) ok += models::from_json_text<models::SaveContactInput>(t).has_value();
  });
  std::printf("read %d SaveContactInput from text: %.3f s (%zu read)\n", record_count, read_text, ok);
  // A single text input that cannot be read makes the count fall short, and the run ends with 1
  // before any row is reported.
  if (ok != static_cast<std::size_t>(record_count)) return 1;
  bool met = true;
  const std::string count = std::to_string(record_count);
  // All three pairs must deduce to the same type, string and double, for the braced list to
  // compile.
  for (const auto& [path, took] : {std::pair{"write " + count + " contacts as one list", write},
                                   std::pair{"read " + count + " contact inputs from parsed values", read},
                                   std::pair{"read " + count + " contact inputs from text", read_text}}) {
    // The unrounded time decides: 0.9996 s is shown as 1000 ms and still meets the target. As the
    // limit is one second, the seconds also serve as the ratio. &= does not short-circuit, so
    // every row is reported.
    met &= bench::row(path, std::to_string(std::lround(took * 1000)) + " ms", "-", took, "under 1000 ms", took < 1.0);
  }
  return met ? 0 : 2;
}
