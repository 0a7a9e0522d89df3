#pragma once
// Small helpers of the account tests: a loopback port nobody listens on, and the code of a received
// verification e-mail as its reader sees it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <string>

#include "fixtures/aiosmtpd_server.hpp"
#include "fixtures/mail_parse.hpp"

namespace quillmarsh::test {

inline std::uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The six digits of the plain-text part, or "" when there are none.
inline std::string code_in(const ReceivedMessage& message) {
  for (const auto& leaf : parse_mail(message.data).leaves) {
    std::smatch found;
    if (leaf.content_type == "text/plain" &&
        std::regex_search(leaf.body, found,
                          std::regex("verification code is ([0-9]{6})\\. It expires in 10 minutes"))) {
      return found[1];
    }
  }
  return {};
}

}  // namespace quillmarsh::test
