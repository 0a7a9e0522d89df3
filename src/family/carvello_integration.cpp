/*
 * Answers requests that the Carvello application leaves as JSON files in a private folder under
 * the temporary folder. handle_arguments finds the request path on the command line and spawns a
 * task, which runs process_request and writes the answer beside the request file. Processing
 * validates the folder, decodes the request, picks an SMTP account and its password, and then
 * either reports readiness or sends. One process-wide tracker counts the requests in flight; it
 * decides when a launch made for a request may exit and lets wait_for_requests block until the
 * tasks are done.
 */
#include "family/carvello_integration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/catalog.hpp"
#include "common/json_input.hpp"
#include "family/carvello_integration_files.hpp"
#include "sending/app_state.hpp"
#include "storage/models/json.hpp"
#include "storage/secrets.hpp"

namespace quillmarsh::carvello {

namespace {

constexpr std::string_view kPrepareFolder = "prepare the Carvello integration folder";
constexpr std::string_view kValidateFolder = "validate the Carvello integration folder";

// Takes the place of the request id in answers given before a request could be decoded, when no id
// is known.
constexpr std::string_view kUnknownRequest = "unknown";
constexpr std::string_view kNotOpened = "The Carvello integration request could not be opened.";
constexpr std::string_view kOutside = "The Carvello integration request is outside the approved temporary folder.";
constexpr std::string_view kNotInspected = "The Carvello integration request could not be inspected.";
constexpr std::string_view kTooLarge = "The Carvello integration request is too large.";
constexpr std::string_view kNotRead = "The Carvello integration request could not be read.";
constexpr std::string_view kNotJson = "The Carvello integration request is not valid JSON.";
constexpr std::string_view kVersion =
    "This Carvello integration request version is not supported. Update both applications.";
constexpr std::string_view kNoAccount = "Add and verify an active SMTP account in Quillmarsh.";
constexpr std::string_view kChosenAccountGone =
    "The SMTP account selected in Carvello is no longer active and verified. Choose another account in Carvello "
    "Settings.";
constexpr std::string_view kRefusedTitle = "Quillmarsh · Invoicing request not answered";
// The double-brace names are filled in by report_refused_folder and must match the keys it passes.
constexpr std::string_view kRefusedBody =
    "{{cause}} ({{folder}}). Remove that folder, or ask the account that owns it to, then send the request again.";
constexpr std::string_view kReady = "Quillmarsh is ready to send Carvello documents.";
constexpr std::string_view kWorkerStopped = "The Quillmarsh integration worker stopped unexpectedly.";

std::string cause_of(int error) { return std::strerror(error); }

// --- strict decoding: every key of a known record has one type; anything else is undecodable ---

using Json = nlohmann::json;

// Carries no detail, because decode_request turns every decoding failure into the same kNotJson
// message.
struct Undecodable {};

// Only an absent key throws here; a key holding null is returned, and the type check of the caller
// then refuses it. The reference points into the parsed document and lasts no longer than that.
const Json& member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) throw Undecodable{};
  return *found;
}

std::string string_member(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (!value.is_string()) throw Undecodable{};
  return value.get<std::string>();
}

const Json& object_value(const Json& value) {
  if (!value.is_object()) throw Undecodable{};
  return value;
}

IntegrationAttachment decode_attachment(const Json& value) {
  const Json& object = object_value(value);
  return {string_member(object, "path"), string_member(object, "fileName"), string_member(object, "contentType")};
}

// All eight keys are required, attachments included; a message without files must carry an empty
// array. One bad attachment makes the whole request undecodable, so a partly read message never
// gets through.
IntegrationMessage decode_message(const Json& value) {
  const Json& object = object_value(value);
  IntegrationMessage message;
  message.source_kind = string_member(object, "sourceKind");
  message.source_id = string_member(object, "sourceId");
  message.display_number = string_member(object, "displayNumber");
  message.to_email = string_member(object, "toEmail");
  message.subject = string_member(object, "subject");
  message.text_body = string_member(object, "textBody");
  message.html_body = string_member(object, "htmlBody");
  const Json& attachments = member(object, "attachments");
  if (!attachments.is_array()) throw Undecodable{};
  for (const auto& attachment : attachments) message.attachments.push_back(decode_attachment(attachment));
  return message;
}

// An integer of the JSON text, never a real number (2.0 is not a version).
std::optional<std::int64_t> integer_of(const Json& value) {
  // The unsigned case comes first because is_number_integer is true for unsigned values too. A
  // number such as 9223372036854775808, one above the signed maximum, is refused here rather than
  // cast into a negative id.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// --- the request task's bookkeeping: a first launch exits once the last request has answered ---

struct InFlight {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t answering = 0;  // requests whose response is not written yet
  std::size_t tasks = 0;      // request tasks still running (their exit step included)
  bool exit_when_idle = false;
};

InFlight& in_flight() {
  static InFlight tracker;
  return tracker;
}

void begin_request(bool exit_after_answer) {
  auto& tracker = in_flight();
  std::lock_guard lock(tracker.mutex);
  ++tracker.answering;
  ++tracker.tasks;
  // The flag is set and never cleared, so one request that asks for an exit also decides for
  // requests that overlap it, whichever of them answers last.
  if (exit_after_answer) tracker.exit_when_idle = true;
}

// True when this was the last request in flight of a launch that exits after answering.
bool answered() {
  auto& tracker = in_flight();
  std::lock_guard lock(tracker.mutex);
  // Decrement and test happen under one lock, so of two overlapping requests only one sees zero:
  // the first takes the count from 2 to 1 and gets false, the second from 1 to 0 and may get true.
  return --tracker.answering == 0 && tracker.exit_when_idle;
}

void task_done() {
  auto& tracker = in_flight();
  std::lock_guard lock(tracker.mutex);
  if (--tracker.tasks == 0) tracker.idle.notify_all();
}

// Works out the path for messages only: it creates and checks nothing, and if the system names no
// temporary folder the result is just the relative folder name. integration_root does the checked
// version.
std::filesystem::path integration_folder(const Environment& environment) {
  std::error_code ignored;
  const auto temp =
      environment.temp_folder.empty() ? std::filesystem::temp_directory_path(ignored) : environment.temp_folder;
  return temp / kFolderName;
}

// A folder we may not write in (another account's, or open to others) leaves the invoicing app
// without any answer: its log (our standard error, as it launched us) and the user's desktop hear
// which folder and why.
void report_refused_folder(const runtime::App& app, const AppState* state, const Environment& environment,
                           const std::string& cause) {
  const std::string folder = integration_folder(environment).string();
  std::fprintf(stderr, "%s (%s)\n", cause.c_str(), folder.c_str());
  std::fflush(stderr);
  // English stays in use whenever the stored language can't be had: no application state, no
  // connection, a failed query or an empty table.
  std::string language = "en";
  if (state) {
    if (auto connection = state->database.connect()) {
      if (auto statement = connection->prepare("SELECT language FROM settings WHERE id = 1")) {
        // The first test is for a step that succeeded, the second for a row that was found.
        if (auto row = statement->step(); row && *row) language = statement->get_text_at(0);
      }
    }
  }
  app.notify(catalog::text(kRefusedTitle, language),
             catalog::translate(kRefusedBody, language, {{"cause", cause}, {"folder", folder}}));
}

void answer_request(const runtime::App& app, std::filesystem::path request_path, Environment environment) {
  auto state = app.state<AppState>();
  const auto response_file = response_path(request_path);
  IntegrationResponse response;
  try {
    // Thrown only to reach the handler below, so a missing state and an exception from the work
    // end in the same answer instead of leaving the requester with none.
    if (!state) throw std::runtime_error("no application state");
    const Database database = state->database;
    // The work gets its own copies of the database handle, path and environment, so it does not
    // lean on this function's variables.
    auto work = [database, request_path, environment] { return process_request(database, request_path, environment); };
    response = app.runtime().run_blocking(std::move(work));
  } catch (...) {
    response = IntegrationResponse::error(std::string(kUnknownRequest), std::string(kWorkerStopped));
  }
  // The folder is checked again: a response goes nowhere but into a folder that is still ours.
  auto root = integration_root(environment);
  if (!root) {
    report_refused_folder(app, state.get(), environment, root.error());
    return;
  }
  (void)write_response(*root, response_file, response);
}

}  // namespace

// The base of the other two factories: it fills in id, app version and message and leaves the
// remaining fields at their defaults, which not_ready and ready_to_send then override.
IntegrationResponse IntegrationResponse::error(std::string request_id, std::string message) {
  IntegrationResponse response;
  response.request_id = std::move(request_id);
  response.app_version = QUILLMARSH_VERSION;
  response.message = std::move(message);
  return response;
}

// The request was understood but nothing can be sent yet, hence ok is set while ready is left
// alone. selected_id is empty when no account matched, and present when an account was found but
// its password was not.
IntegrationResponse IntegrationResponse::not_ready(std::string request_id, std::string message,
                                                   std::vector<IntegrationSmtpAccount> accounts,
                                                   std::optional<std::int64_t> selected_id) {
  auto response = error(std::move(request_id), std::move(message));
  response.ok = true;
  response.smtp_accounts = std::move(accounts);
  response.selected_smtp_account_id = selected_id;
  return response;
}

IntegrationResponse IntegrationResponse::ready_to_send(std::string request_id, const models::SmtpAccount& selected,
                                                       std::vector<IntegrationSmtpAccount> accounts) {
  auto response = error(std::move(request_id), std::string(kReady));
  response.ok = true;
  response.ready = true;
  response.smtp_accounts = std::move(accounts);
  response.selected_smtp_account_id = selected.id;
  response.smtp_account_name = selected.name;
  response.smtp_from_email = selected.from_email;
  return response;
}

nlohmann::ordered_json IntegrationResponse::to_json() const {
  using Ordered = nlohmann::ordered_json;
  // An absent value is written as null, not left out, so the reader finds the same keys in every
  // response. The ordered JSON type keeps them in the order they are assigned here.
  auto optional = [](const auto& value) { return value ? Ordered(*value) : Ordered(nullptr); };
  Ordered accounts = Ordered::array();
  for (const auto& account : smtp_accounts) {
    Ordered entry = Ordered::object();
    entry["id"] = account.id;
    entry["name"] = account.name;
    entry["fromEmail"] = account.from_email;
    accounts.push_back(std::move(entry));
  }
  Ordered failed = Ordered::array();
  for (const auto& failure : failures) {
    Ordered entry = Ordered::object();
    entry["sourceId"] = failure.source_id;
    entry["displayNumber"] = failure.display_number;
    entry["message"] = failure.message;
    failed.push_back(std::move(entry));
  }
  Ordered out = Ordered::object();
  out["version"] = version;
  out["requestId"] = request_id;
  out["ok"] = ok;
  out["ready"] = ready;
  out["appVersion"] = app_version;
  out["smtpAccounts"] = std::move(accounts);
  out["selectedSmtpAccountId"] = optional(selected_smtp_account_id);
  out["smtpAccountName"] = optional(smtp_account_name);
  out["smtpFromEmail"] = optional(smtp_from_email);
  out["sentCount"] = sent_count;
  out["failedCount"] = failed_count;
  out["failures"] = std::move(failed);
  out["message"] = message;
  return out;
}

// Creates the folder when needed and returns its canonical path, or an error that names the cause.
// It runs once before the request is read and again before the response is written, so it has to
// accept a folder that already exists.
Result<std::filesystem::path> integration_root(const Environment& environment) {
  std::error_code error;
  std::filesystem::path temp = environment.temp_folder;
  if (temp.empty()) {
    temp = std::filesystem::temp_directory_path(error);
    if (error) return unable(kPrepareFolder, error.message());
  }
  std::filesystem::create_directories(temp, error);
  if (error) return unable(kPrepareFolder, error.message());
  const auto folder = temp / kFolderName;
  // An existing entry is no error at this point, whatever it is; the checks below decide whether
  // it can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return unable(kPrepareFolder, cause_of(errno));

  // The temporary folder may be shared: the folder itself must be ours alone.
  struct stat status {};
  // lstat looks at the entry itself. With stat a symbolic link would be followed, and the link
  // test below could never be true.
  if (::lstat(folder.c_str(), &status) != 0) return unable(kValidateFolder, cause_of(errno));
  if (S_ISLNK(status.st_mode)) return unable(kValidateFolder, "the folder is a symbolic link");
  if (!S_ISDIR(status.st_mode)) return unable(kValidateFolder, "it is not a folder");
  if (status.st_uid != ::geteuid()) return unable(kValidateFolder, "the folder belongs to another user");
  // Either write bit is enough to refuse: mode 0755 passes, 0775 and 0757 do not. Read access for
  // others is not tested.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return unable(kValidateFolder, "the folder is writable by other users");
  }
  // Symbolic links higher up in the path are resolved here, because read_request and
  // write_response compare this root with canonical paths.
  auto canonical = std::filesystem::canonical(folder, error);
  if (error) return unable(kValidateFolder, error.message());
  return canonical;
}

Result<IntegrationRequest> decode_request(std::string_view text) {
  auto parsed = json_input::parse(text, {.refuse_duplicate_keys = true});
  if (!parsed) return fail(std::string(kNotJson));
  try {
    const Json& root = object_value(*parsed);
    IntegrationRequest request;
    auto version = integer_of(member(root, "version"));
    // A version in this range is decoded even if it isn't supported, so process_request can answer
    // with the request's own id and the update message. 256 or -1 counts as undecodable and is
    // answered under the unknown id.
    if (!version || *version < 0 || *version > 255) throw Undecodable{};
    request.version = *version;
    request.request_id = string_member(root, "requestId");
    const std::string action = string_member(root, "action");
    if (action == "status") {
      request.action = IntegrationAction::status;
    } else if (action == "send") {
      request.action = IntegrationAction::send;
    } else {
      throw Undecodable{};
    }
    // A missing key and an explicit null both mean that no account was chosen; any other value
    // must be an integer.
    if (auto account = root.find("smtpAccountId"); account != root.end() && !account->is_null()) {
      auto id = integer_of(*account);
      if (!id) throw Undecodable{};
      request.smtp_account_id = *id;
    }
    // The key may be missing, as a status request has no need of it, but null is refused here,
    // unlike for smtpAccountId.
    if (auto messages = root.find("messages"); messages != root.end()) {
      if (!messages->is_array()) throw Undecodable{};
      for (const auto& message : *messages) request.messages.push_back(decode_message(message));
    }
    return request;
  } catch (const Undecodable&) {
    return fail(std::string(kNotJson));
  } catch (const nlohmann::json::exception&) {
    return fail(std::string(kNotJson));
  }
}

Result<IntegrationRequest> read_request(const std::filesystem::path& root, const std::filesystem::path& request_path) {
  std::error_code error;
  // Links and dot segments are resolved first, so the folder and extension tests apply to the file
  // that will really be opened, not to the name that was passed in.
  auto canonical = std::filesystem::canonical(request_path, error);
  if (error) return fail(std::string(kNotOpened));
  const auto name = canonical.filename().string();
  const auto dot = name.rfind('.');
  // Only the text after the last dot counts, and case matters: a.json passes, while a.json.txt and
  // a.JSON are refused.
  if (!lies_within(root, canonical) || dot == std::string::npos || name.substr(dot + 1) != "json") {
    return fail(std::string(kOutside));
  }
  auto file = RegularFile::open(canonical);
  if (!file) {
    switch (file.error()) {
      case FileFault::open: return fail(std::string(kNotOpened));
      case FileFault::inspect: return fail(std::string(kNotInspected));
      default: return fail(std::string(kNotRead));
    }
  }
  if (file->size() > kRequestLimitBytes) return fail(std::string(kTooLarge));
  // The limit is given again for the read itself, since the file can grow after its size was
  // checked.
  auto bytes = file->read(kRequestLimitBytes);
  if (!bytes) return fail(std::string(bytes.error() == FileFault::too_large ? kTooLarge : kNotRead));
  return decode_request(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Each step returns its own error response, so the order decides which problem is reported first:
// folder, file, version, account, password. Only a send request that passes all of them reaches
// send_messages.
IntegrationResponse process_request(const Database& database, const std::filesystem::path& request_path,
                                    const Environment& environment) {
  const std::string unknown(kUnknownRequest);
  auto root = integration_root(environment);
  if (!root) return IntegrationResponse::error(unknown, root.error());
  auto request = read_request(*root, request_path);
  if (!request) return IntegrationResponse::error(unknown, request.error());
  const std::string& id = request->request_id;
  if (request->version != kProtocolVersion) return IntegrationResponse::error(id, std::string(kVersion));

  // Listed before one is selected, so that a not-ready answer can still offer the accounts to
  // choose from. The inner blocks release each connection before the next step.
  std::vector<IntegrationSmtpAccount> accounts;
  {
    auto connection = database.connect();
    if (!connection) return IntegrationResponse::error(id, connection.error());
    auto listed = list_accounts(*connection);
    if (!listed) return IntegrationResponse::error(id, listed.error());
    accounts = std::move(*listed);
  }
  std::optional<models::SmtpAccount> selected;
  {
    auto connection = database.connect();
    if (!connection) return IntegrationResponse::error(id, connection.error());
    auto found = select_account(*connection, request->smtp_account_id);
    if (!found) return IntegrationResponse::error(id, found.error());
    selected = std::move(*found);
  }
  if (!selected) {
    // The message depends on whether the request named an account: a named one is no longer
    // usable, otherwise there is none to use.
    return IntegrationResponse::not_ready(
        id, std::string(request->smtp_account_id ? kChosenAccountGone : kNoAccount), std::move(accounts), std::nullopt);
  }
  // Fetched for status requests too, so that ready is not reported for an account whose password
  // can't be read. The value itself is not used here.
  auto password = secrets::get_smtp_password(selected->id);
  if (!password) return IntegrationResponse::not_ready(id, password.error(), std::move(accounts), selected->id);

  if (request->action == IntegrationAction::status) {
    return IntegrationResponse::ready_to_send(id, *selected, std::move(accounts));
  }
  auto sent = send_messages(database, *selected, *request, accounts, environment);
  if (!sent) return IntegrationResponse::error(id, sent.error());
  return std::move(*sent);
}

// For job.json the answer is job.response.json in the same folder. An empty name, or a stem that
// valid_utf8 would change, falls back to request.response.json.
std::filesystem::path response_path(const std::filesystem::path& request_path) {
  const auto name = request_path.filename();
  std::string stem = name.empty() ? std::string() : name.stem().string();
  if (stem.empty() || models::valid_utf8(stem) != stem) stem = "request";
  return request_path.parent_path() / (stem + ".response.json");
}

Status write_response(const std::filesystem::path& root, const std::filesystem::path& response_file,
                      const IntegrationResponse& response) {
  constexpr std::string_view kWrite = "write the integration response";
  constexpr std::string_view kFinish = "finish the integration response";
  // Compact output with non-ASCII text kept as it is. The replace handler turns invalid UTF-8 into
  // U+FFFD; the default handler would throw and no response would be written.
  const std::string text = response.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  std::error_code error;
  auto folder = response_file.parent_path();
  // A bare file name has an empty parent path, which can't be made canonical, so the current
  // folder takes its place.
  auto canonical = std::filesystem::canonical(folder.empty() ? std::filesystem::path(".") : folder, error);
  if (error) return unable(kWrite, error.message());
  if (!lies_within(root, canonical)) return unable(kWrite, "the response folder is outside the integration folder");

  // The steps below name their files relative to this descriptor, so they stay in the folder
  // opened here even if its path is renamed or replaced meanwhile.
  int dir = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return unable(kWrite, cause_of(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{dir};

  const std::string final_name = response_file.filename().string();
  // Only the last extension is replaced: job.response.json is first written as
  // job.response.response.tmp. The name doesn't end in .json, so a reader looking for the response
  // won't pick up a half-written one.
  const std::string temp_name = std::filesystem::path(final_name).replace_extension("response.tmp").string();
  // Never through what is already there: an old file or a planted link goes, a new file is made.
  if (::unlinkat(dir, temp_name.c_str(), 0) != 0 && errno != ENOENT) return unable(kWrite, cause_of(errno));
  // O_EXCL makes the call fail if an entry of that name has appeared again since the unlink, and
  // mode 0600 keeps the response readable by its owner alone.
  int fd = ::openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unable(kWrite, cause_of(errno));
  std::size_t written = 0;
  // write may take only part of the text, so the loop goes on from the count so far and repeats a
  // call that a signal interrupted.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The cause is saved first because close can overwrite errno. A write of 0 bytes sets no
      // errno, so it is reported as an I/O error.
      int cause = n < 0 ? errno : EIO;
      ::close(fd);
      return unable(kWrite, cause_of(cause));
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so the result is checked before the
  // file gets its final name.
  if (::close(fd) != 0) return unable(kWrite, cause_of(errno));
  // The rename replaces an older response in one step, so a reader sees either the old file or the
  // complete new one.
  if (::renameat(dir, temp_name.c_str(), dir, final_name.c_str()) != 0) return unable(kFinish, cause_of(errno));
  return {};
}

// Returns true only if a request was found and its task started; the answer comes later. If the
// switch is missing or is the last argument, nothing is started. A relative path is taken from the
// caller's working folder, when one is given.
bool handle_arguments(const runtime::App& app, const std::vector<std::string>& arguments, bool exit_after_answer,
                      const std::filesystem::path& working_folder, const Environment& environment) {
  auto found = std::find(arguments.begin(), arguments.end(), kSwitch);
  if (found == arguments.end() || std::next(found) == arguments.end()) return false;
  std::filesystem::path request_path = *std::next(found);
  if (request_path.is_relative() && !working_folder.empty()) request_path = working_folder / request_path;

  // Counted before the task is spawned, so that wait_for_requests called right afterwards can't
  // miss a task that has not begun to run.
  begin_request(exit_after_answer);
  app.runtime().spawn([app, request_path, environment] {
    answer_request(app, request_path, environment);
    // The exit is asked for before task_done, so a thread in wait_for_requests is held until this
    // step is over as well. A request whose folder was refused counts as answered here too.
    if (answered()) app.exit(0);
    task_done();
  });
  return true;
}

void wait_for_requests() {
  auto& tracker = in_flight();
  std::unique_lock lock(tracker.mutex);
  // Returns at once when no task is running. The condition is tested again after each wake-up, so
  // a spurious one or a request begun meanwhile keeps the caller waiting.
  tracker.idle.wait(lock, [&] { return tracker.tasks == 0; });
}

}  // namespace quillmarsh::carvello
