// Importing a 100,000-row CSV: into an empty database, then again over the same contacts (the
// update path), with verification off, beside the sqlite3 shell's .import of the same file and
// beside the same-schema floor: .import into a scratch table of an initialised database, then
// one INSERT ... SELECT into contacts and list_contacts, with the connection's pragmas.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/audience/contact_import.hpp"
#include "commands/audience/email_lists.hpp"
#include "storage/db.hpp"

using namespace quillmarsh;

namespace {

int row_count = 100'000;  // bench_contact_import [rows]

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_contact_import: %s\n", what.c_str());
  std::exit(1);
}

std::string make_csv() {
  static const char* countries[][2] = {{"Singapore", "SG"}, {"Malaysia", "MY"}, {"Japan", "JP"}, {"India", "IN"}};
  std::string text = "email,first_name,last_name,phone,country,country_code,company,consent,notes,tier\n";
  for (int i = 0; i < row_count; ++i) {
    const auto& country = countries[i % 4];
    text += "person" + std::to_string(i) + "@example" + std::to_string(i % 97) + ".com,First" + std::to_string(i) +
            ",Last,+65" + std::to_string(80000000 + i) + "," + country[0] + "," + country[1] + ",\"Company, " +
            std::to_string(i % 500) + "\",opt_in,\"Met at the fair\",Gold\n";
  }
  return text;
}

template <class F>
double seconds(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) row_count = std::atoi(argv[1]);
  const auto folder = std::filesystem::temp_directory_path() / ("quillmarsh-bench-import-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto csv_path = folder / "contacts.csv";
  const std::string content = make_csv();
  std::ofstream(csv_path, std::ios::binary) << content;

  auto database = Database::initialize(folder / "data");
  if (!database) die(database.error());
  {
    auto connection = database->connect();
    if (!connection) die(connection.error());
    if (auto done = connection->execute("UPDATE settings SET verify_before_import = 0 WHERE id = 1"); !done) {
      die(done.error().message);
    }
  }
  auto list = commands::create_email_list(*database, {"Everyone", ""});
  if (!list) die(list.error());

  models::ImportContactsInput input;
  input.list_id = list->id;
  input.filename = "contacts.csv";
  input.content = content;
  input.consent_source = "bench";
  input.duplicate_action = "update";
  input.unknown_field_action = "create";

  models::ImportResult first, second;
  const double fresh = seconds([&] {
    auto result = commands::import_contacts(*database, input);
    if (!result) die(result.error());
    first = *result;
  });
  const double update = seconds([&] {
    auto result = commands::import_contacts(*database, input);
    if (!result) die(result.error());
    second = *result;
  });

  const auto plain = folder / "plain.sqlite3";
  const std::string shell = "sqlite3 '" + plain.string() + "' '.mode csv' '.import " + csv_path.string() + " contacts'";
  const double baseline = seconds([&] {
    if (std::system(shell.c_str()) != 0) die("sqlite3 .import failed");
  });

  auto floor_database = Database::initialize(folder / "floor");
  if (!floor_database) die(floor_database.error());
  auto floor_list = commands::create_email_list(*floor_database, {"Everyone", ""});
  if (!floor_list) die(floor_list.error());
  const std::string floor_sql =
      "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA busy_timeout=5000;\n"
      ".mode csv\n"
      ".import " + csv_path.string() + " scratch\n"
      "BEGIN;\n"
      "INSERT INTO contacts(email,first_name,last_name,display_name,phone,country,country_code,company,consent,notes,"
      "custom_fields,verification_status,verification_detail,consent_source) SELECT email,first_name,last_name,"
      "trim(first_name||' '||last_name),phone,country,country_code,company,consent,notes,json_object('tier',tier),"
      "'unknown','Verification was disabled during import.','bench' FROM scratch;\n"
      "INSERT INTO list_contacts(list_id,contact_id) SELECT " + std::to_string(floor_list->id) + ",id FROM contacts;\n"
      "COMMIT;\n";
  const auto floor_script = folder / "floor.sql";
  std::ofstream(floor_script, std::ios::binary) << floor_sql;
  const std::string floor_shell =
      "sqlite3 '" + floor_database->path().string() + "' < '" + floor_script.string() + "' > /dev/null";
  const double floor = seconds([&] {
    if (std::system(floor_shell.c_str()) != 0) die("the same-schema floor failed");
  });

  std::printf("rows in file                          %d\n", row_count);
  std::printf("sqlite3 .import                       %8.2f s\n", baseline);
  std::printf("same-schema floor                     %8.2f s  (%.1fx sqlite3)\n", floor, floor / baseline);
  std::printf("import into an empty database         %8.2f s  (%.1fx sqlite3, %.2fx floor, target <= 1.5x)  "
              "imported=%llu\n",
              fresh, fresh / baseline, fresh / floor, static_cast<unsigned long long>(first.imported));
  std::printf("import over the same contacts         %8.2f s  (%.1fx sqlite3, %.2fx floor, target <= 1.5x)  "
              "updated=%llu\n",
              update, update / baseline, update / floor, static_cast<unsigned long long>(second.updated));
  std::printf("peak memory                           %8.1f MB (target < 400 MB)\n", peak_mb());
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
