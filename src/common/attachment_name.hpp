#pragma once
// The name an attachment goes out and is stored under, whoever submitted it.
#include <string>
#include <string_view>

namespace quillmarsh {

// The last component of the trimmed path, with "/" and "\" both taken as separators (a name from
// another system's path keeps no folder part), trimmed again; empty when there is none or it is "..".
std::string attachment_file_name(std::string_view submitted);

}  // namespace quillmarsh
