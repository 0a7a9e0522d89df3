#pragma once
// A digest of a stored message's bodies: what stays the same of a message a server hands out
// again under new numbers, when it names no Message-ID and no readable date.
#include <string>
#include <string_view>

namespace quillmarsh {

// SHA-256 of both bodies, each with its length in front, as lower-case hex.
std::string body_digest(std::string_view text_body, std::string_view html_body);

}  // namespace quillmarsh
