/*
 * Turns a folder on disk into a stored agent with its knowledge and attachment files. The import
 * checks the folder and agent.md first, so bad input is refused before a row is written. It then
 * inserts the agent, because each resource needs the new id as its owner, and only after that
 * walks the folder and sorts the files by name, extension, size and content. The first resource
 * that fails ends the import: what was added is deleted again and that error goes to the caller.
 */
#include "auto_reply/agent_folder.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "auto_reply/managed_files.hpp"
#include "auto_reply/resources.hpp"
#include "auto_reply/routing.hpp"
#include "common/text.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::auto_reply {

namespace fs = std::filesystem;

namespace {

// Compared whole with the lower-cased entry name, so entries here must be lower case; a folder
// named "builds" is still walked.
constexpr std::array<std::string_view, 10> kSkippedFolders = {".git",   "dist",   ".idea",    "build",    ".next",
                                                              "target", "vendor", ".vscode", "coverage", "node_modules"};
// Matched anywhere in the lower-cased name, so "my-secrets.md" is left out too.
constexpr std::array<std::string_view, 5> kSecretNameFragments = {"password", "secret", "credential", "private-key",
                                                                  "private_key"};
constexpr std::array<std::string_view, 16> kTextExtensions = {"md",  "rs",  "ts",   "js",   "py",   "txt",  "tsx",  "jsx",
                                                              "sql", "yml", "css",  "php",  "json", "toml", "yaml", "html"};
// "begin private key" alone would miss the RSA, EC, OPENSSH and ENCRYPTED markers; every PEM
// private-key marker line ends in "private key-----".
constexpr std::array<std::string_view, 6> kSecretContentFragments = {"begin private key", "private key-----",
                                                                     "api_key=",          "api-key=",
                                                                     "password=",         "secret_key="};
constexpr std::size_t kPromptCharacterLimit = 100'000;

template <std::size_t N>
bool contains_any(std::string_view value, const std::array<std::string_view, N>& fragments) {
  return std::any_of(fragments.begin(), fragments.end(),
                     [&](std::string_view f) { return value.find(f) != std::string_view::npos; });
}

template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& members) {
  return std::find(members.begin(), members.end(), value) != members.end();
}

// A name that is not valid UTF-8 becomes empty. It then matches no list and has no extension, so
// such a file can be kept only as an attachment.
std::string entry_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (!models::detail::is_valid_utf8(name)) return {};
  return text::ascii_lower(name);
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty file gives an empty string; nullopt stands for one that cannot be read or is not
  // valid UTF-8.
  if (in.bad() || !models::detail::is_valid_utf8(content)) return std::nullopt;
  return content;
}

// The components of the file's path below the chosen folder, the file name included.
bool below_attachments_folder(const fs::path& chosen, const fs::path& file) {
  const fs::path relative = file.lexically_relative(chosen);
  for (const auto& component : relative) {
    const std::string part = component.string();
    if (models::detail::is_valid_utf8(part) && text::ascii_lower(part) == "attachments") return true;
  }
  return false;
}

std::optional<std::string> kind_of_file(const fs::path& chosen, const fs::path& file, const std::string& name) {
  // The name is only the last path component, so an agent.md in a subfolder is left out as well,
  // and the prefix test also covers names such as ".env.local".
  if (name == "agent.md" || name.starts_with(".env")) return std::nullopt;
  if (contains_any(name, kSecretNameFragments)) return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A dot at the start begins a hidden name, not an extension: ".md" has none, while
  // "notes.old.md" gives "md".
  const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
  // A file with a text extension is knowledge or nothing: once a check below refuses it, it does
  // not fall through to the attachment test, even under an attachments folder.
  if (is_one_of(extension, kTextExtensions)) {
    if (name == "package-lock.json" || name == "pnpm-lock.yaml") return std::nullopt;
    std::error_code error;
    const auto size = fs::file_size(file, error);
    // The size is tested before reading, so a huge file is not loaded into memory just to be
    // refused.
    if (error || size > kAgentFolderTextCap) return std::nullopt;
    const auto content = read_text_file(file);
    if (!content || contains_any(text::ascii_lower(*content), kSecretContentFragments)) return std::nullopt;
    return "knowledge";
  }
  if (below_attachments_folder(chosen, file)) return "attachment";
  return std::nullopt;
}

}  // namespace

void collect_agent_folder_files(const fs::path& chosen, const fs::path& folder, int depth,
                                std::vector<AgentFolderFile>& files) {
  // Depths 0 to 8 are read, nine levels in all. The list is shared by the whole recursion, so a
  // nested call can fill it; the loop below tests the count again for that reason.
  if (depth > kAgentFolderDepthLimit || files.size() >= kAgentFolderFileLimit) return;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return;
  std::error_code real_error;
  // Both sides of the comparison below must be canonical: if the chosen folder is itself reached
  // through a link, its plain path would not be a prefix of its entries' real paths.
  const fs::path real_chosen = fs::canonical(chosen, real_error);
  if (real_error) return;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    if (files.size() >= kAgentFolderFileLimit) return;
    const fs::path path = it->path();
    const std::string name = entry_name(path);
    std::error_code entry_error;
    const fs::path real = fs::canonical(path, entry_error);
    if (entry_error || !path_is_inside(real_chosen, real)) continue;  // broken links and links leading out
    // This follows links, so a link to another folder inside the chosen one is walked like a
    // folder. A link back to a parent would loop, and the depth and file limits end it.
    const auto status = fs::status(path, entry_error);
    if (entry_error) continue;
    if (fs::is_directory(status)) {
      if (is_one_of(name, kSkippedFolders)) continue;
      collect_agent_folder_files(chosen, path, depth + 1, files);
    } else if (fs::is_regular_file(status)) {
      if (auto kind = kind_of_file(chosen, path, name)) files.emplace_back(path, std::move(*kind));
    }
  }
}

Result<models::AutoReplyAgent> import_auto_reply_agent_folder(const Database& database, const std::string& folder_path) {
  const std::string trimmed = text::trim(folder_path);
  std::error_code error;
  const fs::path folder(trimmed);
  if (trimmed.empty() || !fs::is_directory(folder, error)) return fail("Select a folder that contains agent.md.");
  const fs::path definition = folder / "agent.md";
  if (!fs::is_regular_file(definition, error)) return fail("The selected folder must contain agent.md at its top level.");
  // The same rule as for every other file: a link leading out of the folder (an unpacked archive
  // can hold one) would make a file the user never chose the agent's prompt.
  {
    const fs::path real_folder = fs::canonical(folder, error);
    // When the folder itself cannot be resolved the second lookup is skipped, since its success
    // would clear the error that is tested next.
    const fs::path real_definition = error ? fs::path() : fs::canonical(definition, error);
    if (error || !path_is_inside(real_folder, real_definition)) {
      return fail("The selected folder must contain agent.md at its top level.");
    }
  }
  std::string prompt_text;
  {
    std::ifstream in(definition, std::ios::binary);
    if (!in) return unable("read agent.md", std::strerror(errno));
    prompt_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return unable("read agent.md", "the file could not be read");
    if (!models::detail::is_valid_utf8(prompt_text)) return unable("read agent.md", "stream did not contain valid UTF-8");
  }
  const std::string prompt = text::trim(prompt_text);
  if (prompt.empty()) return fail("agent.md is empty.");
  // The whole file is measured, blanks at the ends included, and in characters: 60,000 two-byte
  // letters take 120,000 bytes and still pass.
  if (text::length_in_characters(prompt_text) > kPromptCharacterLimit) {
    return fail("agent.md must be 100,000 characters or fewer.");
  }
  // A trailing separator leaves an empty last component; the folder's own name is meant.
  fs::path named = folder;
  // "/home/me/bot/" has no file name, its parent path is "/home/me/bot", and the agent is called
  // "bot". The root folder still has no name after this step and gets the fallback below.
  if (!named.has_filename()) named = named.parent_path();
  std::string name = named.filename().string();
  if (name.empty() || !models::detail::is_valid_utf8(name)) name = "Imported agent";

  std::int64_t agent_id = 0;
  {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    auto insert = connection->prepare(
        "INSERT INTO auto_reply_agents (name, description, prompt, source_folder) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return db::unable("import the auto-reply agent", insert.error());
    insert->bind(1, name).bind(2, "Imported from an agent folder").bind(3, prompt).bind(4, trimmed);
    if (auto done = insert->run(); !done) return db::unable("import the auto-reply agent", done.error());
    // The row id belongs to the connection that did the insert, so it must be read before this
    // scope closes it.
    agent_id = connection->last_insert_rowid();
  }

  std::vector<AgentFolderFile> files;
  collect_agent_folder_files(folder, folder, 0, files);
  std::vector<std::int64_t> imported;
  for (const auto& [path, kind] : files) {
    auto resource = import_resource(database, "agent", agent_id, path, kind);
    if (resource) {
      imported.push_back(resource->id);
      continue;
    }
    // Nothing of a failed import stays behind: its files first, then the agent row.
    for (std::int64_t id : imported) (void)delete_auto_reply_resource(database, id);
    if (auto connection = database.connect()) {
      if (auto remove = connection->prepare("DELETE FROM auto_reply_agents WHERE id = ?1")) {
        remove->bind(1, agent_id);
        (void)remove->run();
      }
    }
    // The caller gets the error that stopped the import, whatever the clean-up returned.
    return fail(resource.error());
  }
  // The insert sets only four columns, so the agent is read back to return it as stored.
  return load_agent(database, agent_id);
}

}  // namespace quillmarsh::auto_reply
