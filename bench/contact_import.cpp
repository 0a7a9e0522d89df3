// Importing a 100,000-row CSV (or as many rows as the first argument says): into an empty database,
// then again over the same contacts (the update path), with verification off, beside the sqlite3
// shell's .import of the same file and beside the same-schema floor: .import into a scratch table of
// an initialised database, then one INSERT ... SELECT into contacts and list_contacts, with the
// connection's pragmas. Last, the same import through the command host beside this program, as the
// interface sends it (the file inside the JSON line), with the host's peak memory beside the file's size.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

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

// The import through the command host of this build: its time and its peak resident memory in MB.
std::pair<double, double> import_through_host(const std::filesystem::path& folder, const std::string& content) {
  const auto host = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quillmarsh-command-host";
  const auto data = folder / "host-data";
  const auto database = Database::initialize(data / "com.quillmarsh.desktop");
  if (!database) die(database.error());
  {
    auto connection = database->connect();
    if (!connection) die(connection.error());
    if (!connection->execute("UPDATE settings SET verify_before_import = 0 WHERE id = 1")) die("cannot switch verification off");
  }
  auto list = commands::create_email_list(*database, {"Everyone", ""});
  if (!list) die(list.error());
  const nlohmann::json input{{"listId", list->id}, {"filename", "contacts.csv"}, {"content", content},
                             {"consentSource", "bench"}};
  const std::string line = nlohmann::json{{"id", 1}, {"cmd", "import_contacts"}, {"args", {{"input", input}}}}.dump() + "\n";
  int in[2];
  if (pipe(in) != 0) die("cannot make a pipe");
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    const std::string out = (folder / "host.out").string();
    const int answers = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(answers, 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("HOME", folder.c_str(), 1);
    execl(host.c_str(), host.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  for (std::size_t at = 0; at < line.size();) {
    const auto wrote = write(in[1], line.data() + at, line.size() - at);
    if (wrote <= 0) die("the command host stopped reading");
    at += static_cast<std::size_t>(wrote);
  }
  // The host's own high-water mark, read once it answered and before it ends (the child's rusage
  // would also count the pages it shared with this process before its exec).
  std::string answer;
  while (answer.find("\"id\":1") == std::string::npos) {
    usleep(20'000);
    std::ifstream answers(folder / "host.out");
    answer.assign(std::istreambuf_iterator<char>(answers), {});
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double peak = -1;
  std::ifstream status_file("/proc/" + std::to_string(child) + "/status");
  for (std::string field; std::getline(status_file, field);) {
    if (field.starts_with("VmHWM:")) peak = std::stod(field.substr(6)) / 1024.0;
  }
  close(in[1]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("the command host failed");
  }
  if (answer.find("\"ok\"") == std::string::npos) die("the command host's import failed: " + answer.substr(0, 300));
  return {took, peak};
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) row_count = std::max(1, std::atoi(argv[1]));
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
  const double file_mb = static_cast<double>(content.size()) / (1024.0 * 1024.0);
  const auto [host_seconds, host_peak] = import_through_host(folder, content);
  std::printf("import through the command host       %8.2f s  (%.2fx floor)  peak %.1f MB for a %.1f MB file "
              "(%.2fx, target <= 2x)\n",
              host_seconds, host_seconds / floor, host_peak, file_mb, host_peak / file_mb);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
