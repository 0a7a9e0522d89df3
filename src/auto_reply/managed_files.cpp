/*
 * Copies a user's file into a folder beside the database, records it in auto_reply_resources, and
 * later resolves or clears what lies there. An import checks the source, copies it under a partial
 * name, inserts a row that already holds the final path, then renames the copy to that path. The
 * row is the deciding record: the sweep finishes a partial copy whose row exists and removes files
 * that no row names. Both use the same naming scheme, so they must change together. The sweep has
 * to end before imports begin, since a copy in progress has no row yet.
 */
#include "auto_reply/managed_files.hpp"

#include <chrono>
#include <functional>
#include <set>
#include <vector>

#include "common/text.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::auto_reply {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderName = "auto-reply";
// A copy being written: "." + its final name + this; renamed once the row naming it is committed.
constexpr std::string_view kPartialSuffix = ".partial";

fs::path partial_name(const fs::path& copy) {
  return copy.parent_path() / ("." + copy.filename().string() + std::string(kPartialSuffix));
}

// The final name a partial copy will take, or none for any other name.
std::optional<std::string> final_name(std::string_view partial) {
  // The length test comes first because the suffix begins with a dot itself. ".partial" alone
  // passes both other tests, and 8 - 1 - 8 would wrap round to a huge count. "..partial" would
  // give an empty name, which would stand for the folder. The shortest accepted name has 10
  // characters, such as ".a.partial", which gives "a".
  if (partial.size() <= 1 + kPartialSuffix.size() || !partial.starts_with('.') || !partial.ends_with(kPartialSuffix)) {
    return std::nullopt;
  }
  return std::string(partial.substr(1, partial.size() - 1 - kPartialSuffix.size()));
}

}  // namespace

// Walks both paths in step, so "/data/auto-reply-old/x" is not inside "/data/auto-reply", although
// its text starts the same way. Links and ".." are not resolved here, so the caller must do that
// first.
bool path_is_inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  // Something must be left of the candidate once the root is used up; the root itself is therefore
  // not inside.
  return c != candidate.end();
}

Result<fs::path> storage_root(const fs::path& database_path) {
  const fs::path parent = database_path.parent_path();
  // A bare file name has no parent, and the folder would then depend on the working directory.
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
  // canonical needs an existing path, so a missing storage folder ends here with none, as a
  // missing copy does below. Resolving both sides before the comparison is what keeps a link or
  // ".." in a stored path from leading outside the folder.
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
  // The cap itself is allowed: a knowledge file of 2,097,152 bytes passes and one of 2,097,153 is
  // refused.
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
  // For rule 7 and "prices.pdf" this gives something like "rule-7/1700000000000000-prices.pdf",
  // with ".1700000000000000-prices.pdf.partial" as its partial name. The time prefix keeps two
  // imports of the same file name apart.
  const fs::path copy = owner_folder / (std::to_string(micros) + "-" + display_name);
  // Written under a name of its own and renamed only once its row is committed: whatever a kill
  // leaves, the start's sweep either completes (the row is there) or removes.
  const fs::path partial = partial_name(copy);
  // Every failure return after this point calls this, with an error code of its own so that the
  // error being reported is not overwritten.
  auto discard_copy = [&partial] {
    std::error_code ignored;
    fs::remove(partial, ignored);
  };
  fs::copy_file(source, partial, fs::copy_options::none, error);
  if (error) {
    discard_copy();
    return unable("copy " + display_name + " into Quillmarsh storage", error.message());
  }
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
  // The row stores the final path while the file still has its partial name. Until the rename,
  // managed_copy cannot resolve that path and reads the file as missing.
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
  // Read on the connection that ran the insert, as SQLite keeps this id per connection. The delete
  // below needs it if the rename fails.
  const std::int64_t id = connection->last_insert_rowid();
  fs::rename(partial, copy, error);
  if (error) {
    // The row goes with the copy it would have named.
    if (auto remove = connection->prepare("DELETE FROM auto_reply_resources WHERE id = ?1")) {
      remove->bind(1, id);
      (void)remove->run();
    }
    discard_copy();
    return unable("copy " + display_name + " into Quillmarsh storage", error.message());
  }
  models::AutoReplyResource resource;
  resource.id = id;
  resource.owner_type = std::string(owner_type);
  resource.owner_id = owner_id;
  resource.kind = std::string(kind);
  resource.display_name = display_name;
  resource.size_bytes = static_cast<std::int64_t>(size);
  resource.enabled = true;
  return resource;
}

namespace {

// Goes one level deep: files lying directly in the root, and folders inside an owner's folder, are
// left alone. Linked folders and linked files are passed over too, so the sweep does not follow a
// link out of the storage.
void sweep_owner_folders(const fs::path& root, const std::function<bool(const fs::path&)>& is_named) {
  for (const auto& folder : fs::directory_iterator(root)) {
    std::error_code ignored;
    if (!folder.is_directory(ignored) || folder.is_symlink(ignored)) continue;
    // The names are gathered before anything is renamed or removed, because a directory iterator
    // need not give a consistent view of a folder that changes under it.
    std::vector<fs::path> files;
    for (const auto& file : fs::directory_iterator(folder.path(), ignored)) {
      if (file.is_regular_file(ignored) && !file.is_symlink(ignored)) files.push_back(file.path());
    }
    for (const auto& file : files) {
      if (auto target = final_name(file.filename().string())) {
        // A copy whose row was committed before the kill is completed; any other is a leftover.
        const fs::path copy = file.parent_path() / *target;
        // If the final name exists already, the partial copy is surplus and is removed below.
        if (is_named(copy) && !fs::exists(copy, ignored)) {
          fs::rename(file, copy, ignored);
          if (!ignored) continue;
        }
        fs::remove(file, ignored);
      } else if (!is_named(file)) {
        fs::remove(file, ignored);
      }
    }
  }
}

}  // namespace

void sweep_managed_files(const Database& database) {
  std::error_code error;
  // Built here and not through storage_root, which would create the folder just to find it empty.
  const fs::path root = database.path().parent_path() / kFolderName;
  if (!fs::is_directory(root, error)) return;
  auto connection = database.connect();
  if (!connection) return;
  std::set<fs::path> named;
  {
    auto rows = connection->prepare("SELECT stored_path FROM auto_reply_resources");
    if (!rows) return;
    for (;;) {
      auto row = rows->step();
      // Nothing is removed on a partial view of the rows.
      if (!row) return;
      if (!*row) break;
      const fs::path stored(rows->get_text_at(0));
      named.insert(stored.lexically_normal());
      // Both spellings go in, so a file is still recognised when the database folder is reached
      // through a link. weakly_canonical accepts a path whose end does not exist, and that is the
      // case for a row whose copy is still partial.
      if (auto resolved = fs::weakly_canonical(stored, error); !error) named.insert(resolved);
    }
  }
  auto is_named = [&](const fs::path& path) {
    std::error_code ignored;
    if (named.contains(path.lexically_normal())) return true;
    auto resolved = fs::weakly_canonical(path, ignored);
    return !ignored && named.contains(resolved);
  };
  try {
    sweep_owner_folders(root, is_named);
  } catch (...) {
    // A folder that cannot be walked is left as it is; the next start looks again.
  }
}

Result<models::AutoReplyResource> add_auto_reply_resource(const Database& database, const std::string& owner_type,
                                                          std::int64_t owner_id, const std::string& file_path,
                                                          const std::string& kind) {
  // The trimmed values last until the call returns, which is long enough for the views
  // import_resource takes; it copies what it puts in its result.
  return import_resource(database, text::trim(owner_type), owner_id, fs::path(text::trim(file_path)),
                         text::trim(kind));
}

}  // namespace quillmarsh::auto_reply
