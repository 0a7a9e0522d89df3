#pragma once
// What the inbox tests share: one trusted test CA (handed to the client as its extra anchors before
// the first connection), a Dovecot with a "localhost" certificate, and messages to seed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fixtures/dovecot_server.hpp"
#include "fixtures/test_certificates.hpp"
#include "inbox/imap_client.hpp"

namespace quillmarsh::test {

// Created once per test program, before anything reads QUILLMARSH_IMAP_CA_FILE; its folder, with the
// CA's private key, goes when the program ends.
inline TestCertificates& trusted_ca() {
  static TestCertificates ca;
  [[maybe_unused]] static const bool exported = setenv("QUILLMARSH_IMAP_CA_FILE", ca.ca_file().c_str(), 1) == 0;
  return ca;
}

inline const ServerCertificate& localhost_certificate() {
  static const ServerCertificate cert = trusted_ca().issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
  return cert;
}

inline std::unique_ptr<DovecotServer> start_dovecot(const ServerCertificate& cert = localhost_certificate()) {
  auto server = std::make_unique<DovecotServer>(cert, std::vector<DovecotUser>{{"alice", "alice-secret"},
                                                                                 {"bob", "bob-secret"}});
  EXPECT_TRUE(server->ok()) << server->log();
  return server;
}

// An address the test chooses, for a name no resolver knows.
inline imap_client::Endpoint loopback(std::uint16_t port) {
  imap_client::Endpoint e;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&e.address);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4->sin_port = htons(port);
  e.length = sizeof(sockaddr_in);
  return e;
}

inline imap_client::ImapConnectionSettings settings_for(std::uint16_t port, const std::string& security,
                                                        const std::string& user = "alice",
                                                        const std::string& host = "localhost") {
  imap_client::ImapConnectionSettings s;
  s.smtp_account_id = 1;
  s.host = host;
  s.port = port;
  s.security = security;
  s.username = user;
  return s;
}

inline std::string plain_message(const std::string& from, const std::string& subject, const std::string& body,
                                 const std::string& extra_headers = "") {
  return "From: " + from + "\r\nTo: alice@localhost\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 08:00:00 +0000\r\nMessage-ID: <" + std::to_string(std::hash<std::string>{}(subject)) +
         "@sender.example>\r\n" + extra_headers + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

}  // namespace quillmarsh::test
