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

// Gives a file the program wrote where the user chose (outside the private folder) the modes a new file
// of the user's gets: 0666 less the user's mask. Best effort: a file it cannot change is left as it is.
void apply_user_modes(const std::filesystem::path& file);

// Takes the group and other bits off `folder` and everything below it that the user owns. Symbolic
// links are never followed and files with more than one name are left alone: either may lead outside.
void narrow_tree(const std::filesystem::path& folder);

}  // namespace quillmarsh::private_files
