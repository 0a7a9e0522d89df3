#pragma once
// The program's own files are private to the user; files written where the user chose keep the modes
// the user's own file-creation mask gives them.
#include <sys/types.h>

#include <filesystem>

namespace quillmarsh::private_files {

// Sets the file-creation mask to 077 and remembers the one the program was started with.
void narrow_creation_mask();

// The mask the program was started with (the current one before narrow_creation_mask).
mode_t user_creation_mask();

// The folder whose files stay private; a file inside it is left as the mask made it.
void set_private_folder(const std::filesystem::path& folder);

// True when `folder` is the private folder or below it, by its name as given (absolute, "." and ".."
// taken lexically), so a link inside the private folder does not carry a folder out of it.
bool is_private(const std::filesystem::path& folder);

// The modes of a new file in `folder`: 0600 in the private folder, elsewhere what a new file of the
// user's gets, 0666 less the user's mask.
mode_t new_file_modes(const std::filesystem::path& folder);

// Opens `folder` to make files in it (O_DIRECTORY, close-on-exec). A folder below the private folder
// is reached from it without following any link (openat2's RESOLVE_NO_SYMLINKS, else O_NOFOLLOW at
// each step), so a link planted there is refused; a folder elsewhere is opened as the user named it.
// -1 with errno set on failure.
int open_folder(const std::filesystem::path& folder);

// The folder `name` of the open folder `folder`, refused when it is a link (ELOOP) or not a folder.
int open_child_folder(int folder, const char* name);

// Takes the group and other bits off `folder` and everything below it that the user owns. Symbolic
// links are never followed and files with more than one name are left alone: either may lead outside.
void narrow_tree(const std::filesystem::path& folder);

}  // namespace quillmarsh::private_files
