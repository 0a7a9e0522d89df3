#include "auto_reply/managed_files.hpp"

#include <chrono>

#include "common/text.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::auto_reply {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderName = "auto-reply";

}  // namespace

bool path_is_inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return c != candidate.end();
}

Result<fs::path> storage_root(const fs::path& database_path) {
  const fs::path parent = database_path.parent_path();
  if (parent.empty()) return fail("Unable to locate Quillmarsh managed storage.");
  fs::path root = parent / kFolderName;
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return unable("create auto-reply storage", error.message());
  return root;
}

std::optional<fs::path> managed_copy(const Database& database, std::string_view stored_path) {
  if (stored_path.empty()) return std::nullopt;
  std::error_code error;
  const fs::path root = fs::canonical(database.path().parent_path() / kFolderName, error);
  if (error) return std::nullopt;
  const fs::path copy = fs::canonical(fs::path(std::string(stored_path)), error);
  if (error || !path_is_inside(root, copy)) return std::nullopt;
  if (!fs::is_regular_file(copy, error) || error) return std::nullopt;
  return copy;
}

Result<models::AutoReplyResource> import_resource(const Database& database, std::string_view owner_type,
                                                  std::int64_t owner_id, const fs::path& source,
                                                  std::string_view kind) {
  std::error_code error;
  const bool valid_owner = owner_type == "rule" || owner_type == "agent";
  const bool valid_kind = kind == "knowledge" || kind == "attachment";
  if (!valid_owner || !valid_kind || source.empty() || !fs::is_regular_file(source, error) || error) {
    return fail("Select a valid auto-reply resource file.");
  }
  const std::uintmax_t size = fs::file_size(source, error);
  if (error) return unable("inspect the selected file", error.message());
  if (size > (kind == "knowledge" ? kKnowledgeCap : kAttachmentCap)) {
    return fail("The selected " + std::string(kind) + " file is too large.");
  }
  const std::string raw_name = source.filename().string();
  if (raw_name.empty() || !models::detail::is_valid_utf8(raw_name) || text::is_blank(raw_name)) {
    return fail("The selected file has an invalid name.");
  }
  const std::string display_name = text::trim(raw_name);

  auto root = storage_root(database.path());
  if (!root) return fail(root.error());
  const fs::path owner_folder = *root / (std::string(owner_type) + "-" + std::to_string(owner_id));
  fs::create_directories(owner_folder, error);
  if (error) return unable("prepare managed agent storage", error.message());

  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const fs::path copy = owner_folder / (std::to_string(micros) + "-" + display_name);
  fs::copy_file(source, copy, fs::copy_options::none, error);
  if (error) return unable("copy " + display_name + " into Quillmarsh storage", error.message());

  // A copy no row names would be owned by nobody: it goes when the row cannot be written.
  auto discard_copy = [&copy] {
    std::error_code ignored;
    fs::remove(copy, ignored);
  };
  auto connection = database.connect();
  if (!connection) {
    discard_copy();
    return fail(connection.error());
  }
  auto insert = connection->prepare(
      "INSERT INTO auto_reply_resources (owner_type, owner_id, kind, display_name, stored_path, size_bytes) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!insert) {
    discard_copy();
    return db::unable("save the auto-reply resource", insert.error());
  }
  insert->bind(1, owner_type)
      .bind(2, owner_id)
      .bind(3, kind)
      .bind(4, display_name)
      .bind(5, copy.string())
      .bind(6, static_cast<std::int64_t>(size));
  if (auto done = insert->run(); !done) {
    discard_copy();
    return db::unable("save the auto-reply resource", done.error());
  }
  models::AutoReplyResource resource;
  resource.id = connection->last_insert_rowid();
  resource.owner_type = std::string(owner_type);
  resource.owner_id = owner_id;
  resource.kind = std::string(kind);
  resource.display_name = display_name;
  resource.size_bytes = static_cast<std::int64_t>(size);
  resource.enabled = true;
  return resource;
}

Result<models::AutoReplyResource> add_auto_reply_resource(const Database& database, const std::string& owner_type,
                                                          std::int64_t owner_id, const std::string& file_path,
                                                          const std::string& kind) {
  return import_resource(database, text::trim(owner_type), owner_id, fs::path(text::trim(file_path)),
                         text::trim(kind));
}

}  // namespace quillmarsh::auto_reply
