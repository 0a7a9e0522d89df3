// Importing a 1,000,000-row CSV (or as many rows as the first argument says, in as many interleaved
// rounds as the second says): into an empty database, then again over the same contacts (the update
// path), with verification off, and the same import through the command host as the interface sends
// it (the file inside the JSON line), with the host's peak memory beside the file's size; each beside
// the same-schema floor of the same rounds (see floor_import), and the sqlite3 shell's bare .import.
// Then the host's peak memory, at most twice the file, for the preview of that file and for the preview
// and the import of a 256 MiB file of one row (its address cell the whole line).
#include <fcntl.h>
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
#include "bench_support.hpp"
#include "storage/db.hpp"

using namespace quillmarsh;

namespace {

int row_count = 1'000'000;  // bench_contact_import [rows]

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

// One command on a contact file (the import or its preview) through the command host of this build, as
// the interface sends it, with errors let through as the user may: its time and the host's peak resident
// memory in MB.
std::pair<double, double> through_host(const std::filesystem::path& folder, const std::string& command,
                                       const std::string& content) {
  const auto host = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quillmarsh-command-host";
  std::filesystem::create_directories(folder);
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
                             {"consentSource", "bench"}, {"continueOnErrors", true}};
  const std::string line = nlohmann::json{{"id", 1}, {"cmd", command}, {"args", {{"input", input}}}}.dump() + "\n";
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
  if (answer.find("\"ok\"") == std::string::npos) {
    die("the command host's " + command + " failed: " + answer.substr(0, 300));
  }
  return {took, peak};
}

// The same-schema floor: the sqlite3 shell's .import into a scratch table of an initialised store, then
// one INSERT ... SELECT into contacts (every index and the search index's trigger) and list_contacts,
// with the connection's pragmas, in one transaction. Its time in seconds.
double floor_import(const std::filesystem::path& folder, const std::filesystem::path& csv_path) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  auto floor_database = Database::initialize(folder);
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
  const double took = seconds([&] {
    if (std::system(floor_shell.c_str()) != 0) die("the same-schema floor failed");
  });
  std::filesystem::remove_all(folder, ignored);
  return took;
}

// This program's import in-process: into an empty store, then again over the same contacts (the update
// path), verification off. Their times in seconds.
std::pair<double, double> program_import(const std::filesystem::path& folder, const std::string& content) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  auto database = Database::initialize(folder);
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
  const auto run = [&](std::uint64_t models::ImportResult::*counted) {
    return seconds([&] {
      auto result = commands::import_contacts(*database, input);
      if (!result) die(result.error());
      if ((*result).*counted != static_cast<std::uint64_t>(row_count)) die("the import did not store every row");
    });
  };
  const double fresh = run(&models::ImportResult::imported);
  const double update = run(&models::ImportResult::updated);
  std::filesystem::remove_all(folder, ignored);
  return {fresh, update};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) row_count = std::max(1, std::atoi(argv[1]));
  // The machine may be loaded: each path runs once a round, the rounds interleaved, and the best
  // round of each is held against the floor's best.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const auto folder = std::filesystem::temp_directory_path() / ("quillmarsh-bench-import-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto csv_path = folder / "contacts.csv";
  const std::string content = make_csv();
  std::ofstream(csv_path, std::ios::binary) << content;
  const double file_mb = static_cast<double>(content.size()) / (1024.0 * 1024.0);

  const auto plain = folder / "plain.sqlite3";
  const std::string shell = "sqlite3 '" + plain.string() + "' '.mode csv' '.import " + csv_path.string() + " contacts'";
  const double baseline = seconds([&] {
    if (std::system(shell.c_str()) != 0) die("sqlite3 .import failed");
  });
  std::filesystem::remove(plain);

  double floor = 1e300, fresh = 1e300, update = 1e300, host = 1e300, host_peak = 0;
  for (int round = 0; round < rounds; ++round) {
    floor = std::min(floor, floor_import(folder / "floor", csv_path));
    const auto [fresh_seconds, update_seconds] = program_import(folder / "data", content);
    fresh = std::min(fresh, fresh_seconds);
    update = std::min(update, update_seconds);
    const auto [host_seconds, peak] =
        through_host(folder / ("host-" + std::to_string(round)), "import_contacts", content);
    host = std::min(host, host_seconds);
    host_peak = std::max(host_peak, peak);
    std::error_code ignored;
    std::filesystem::remove_all(folder / ("host-" + std::to_string(round)), ignored);
    std::printf("round %d: floor %.2f s, empty store %.2f s, same contacts %.2f s, command host %.2f s (%.1f MB)\n",
                round + 1, floor, fresh_seconds, update_seconds, host_seconds, peak);
  }

  std::printf("rows in file                          %d (%.1f MB)\n", row_count, file_mb);
  std::printf("sqlite3 .import                       %8.2f s\n", baseline);
  std::printf("same-schema floor                     %8.2f s  (%.1fx sqlite3)\n", floor, floor / baseline);
  const auto time = [](double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", value);
    return std::string(text);
  };
  const std::string rows = std::to_string(row_count) + " rows";
  bool met = true;
  met &= bench::row("contact import into an empty store, " + rows, time(fresh), time(floor) + " same-schema floor",
                    fresh / floor, "at most 1.5x", fresh / floor <= 1.5);
  met &= bench::row("contact import over the same contacts, " + rows, time(update),
                    time(floor) + " same-schema floor", update / floor, "at most 1.5x", update / floor <= 1.5);
  met &= bench::row("contact import through the command host, " + rows, time(host),
                    time(floor) + " same-schema floor", host / floor, "at most 1.5x", host / floor <= 1.5);
  char peak_text[32], file_text[32];
  std::snprintf(peak_text, sizeof peak_text, "%.1f MB", host_peak);
  std::snprintf(file_text, sizeof file_text, "%.1f MB file", file_mb);
  met &= bench::row("contact import's peak memory through the command host, " + rows, peak_text, file_text,
                    host_peak / file_mb, "at most 2x", host_peak / file_mb <= 2.0);

  // The preview of the same file, then a file of one row whose address cell fills it (256 MiB from a
  // million rows on, else 256 bytes a row asked), previewed and imported: each a fresh host, its peak
  // against the file's size.
  const std::size_t line_bytes =
      row_count < 1'000'000 ? static_cast<std::size_t>(row_count) * 256 : std::size_t{256} << 20;
  std::string line = "email,first_name\n";
  const std::string tail = "@example.com,Ada\n";
  line.append(line_bytes - line.size() - tail.size(), 'x').append(tail);
  struct Measured {
    std::string path;
    const std::string* file;
    std::string command;
  };
  const Measured measured[] = {
      {"contact file preview's peak memory through the command host, " + rows, &content, "preview_contact_import"},
      {"contact file preview's peak memory through the command host, one line", &line, "preview_contact_import"},
      {"contact import's peak memory through the command host, one line", &line, "import_contacts"},
  };
  for (const auto& one : measured) {
    const auto [took, peak] = through_host(folder / "host-file", one.command, *one.file);
    std::error_code ignored;
    std::filesystem::remove_all(folder / "host-file", ignored);
    const double mb = static_cast<double>(one.file->size()) / (1024.0 * 1024.0);
    std::printf("%-26s %8.2f s, peak %.1f MB (%.1f MB file)\n", (one.command + ":").c_str(), took, peak, mb);
    std::snprintf(peak_text, sizeof peak_text, "%.1f MB", peak);
    std::snprintf(file_text, sizeof file_text, "%.1f MB file", mb);
    met &= bench::row(one.path, peak_text, file_text, peak / mb, "at most 2x", peak / mb <= 2.0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return met ? 0 : 2;
}
