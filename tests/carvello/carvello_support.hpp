/*
 * Sets up the world a Carvello request runs in and builds the files and JSON that feed it. Before
 * each test the fixture swaps the process's password store for one in memory, points the
 * environment at its own temporary folder and asks the integration code for the checked root.
 * Tests then chain the helpers: an account and its password, a PDF on disk, a message naming that
 * PDF, a request around the messages. The last step writes the request below the root and runs it
 * against the same database and environment.
 */
#pragma once
// A private temporary folder with its integration folder, a fresh database and an in-memory
// credential store, and helpers that write what the invoicing application would.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "campaign_sending/campaign_fixture.hpp"
#include "family/carvello_integration.hpp"
#include "fixtures/memory_secret_backend.hpp"
#include "storage/secrets.hpp"
#include "test_support/temp_dir.hpp"

namespace quillmarsh::test {

inline std::string read_text(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are on disk; a file that cannot be opened reads as an
  // empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The bytes of a small PDF: the marker and a body of `size` bytes in all.
inline std::string pdf_bytes(std::size_t size = 64) {
  // The marker takes 9 bytes, so the default of 64 adds 55 filler bytes; a size below 9 still
  // gives the whole marker.
  std::string bytes = "%PDF-1.7\n";
  if (bytes.size() < size) bytes.append(size - bytes.size(), 'x');
  return bytes;
}

class CarvelloTest : public ::testing::Test {
 public:
  void SetUp() override {
    backend_ = std::make_shared<MemorySecretBackend>();
    // The fixture keeps its own pointer to the store, so passwords put there later are seen by the
    // code under test.
    secrets::replace_process_store_for_tests(backend_);
    environment_.temp_folder = temp_.path();
    auto root = carvello::integration_root(environment_);
    // A failed assertion leaves SetUp here, so the result is dereferenced only when it holds a
    // path.
    ASSERT_TRUE(root) << root.error();
    root_ = *root;
  }

  const std::filesystem::path& root() const { return root_; }
  const carvello::Environment& environment() const { return environment_; }
  const CampaignStore& store() const { return store_; }
  MemorySecretBackend& keyring() { return *backend_; }

  // A usable account on a loopback port, its password stored.
  std::int64_t account(std::uint16_t port, std::int64_t daily_limit = 500, const std::string& from = "billing@example.com") {
    auto id = store_.account(0, 500, daily_limit, port, from);
    // The entry name must carry the account's id: id 7 is stored under "smtp-account-7".
    backend_->put(std::string(secrets::kSmtpService), "smtp-account-" + std::to_string(id), "secret");
    return id;
  }

  std::filesystem::path pdf(const std::string& name, std::size_t size = 64) {
    auto path = root_ / name;
    write_text(path, pdf_bytes(size));
    return path;
  }

  // The path goes into the JSON unchecked, so a test may name a file that does not exist.
  nlohmann::json message(const std::string& source_id, const std::filesystem::path& pdf_path,
                         const std::string& to = "customer@example.com") const {
    return {{"sourceKind", "invoice"},
            {"sourceId", source_id},
            {"displayNumber", "INV-" + source_id},
            {"toEmail", to},
            {"subject", "Invoice " + source_id},
            {"textBody", "Please find the invoice attached."},
            {"htmlBody", ""},
            {"attachments", nlohmann::json::array({{{"path", pdf_path.string()},
                                                    {"fileName", "invoice-" + source_id + ".pdf"},
                                                    {"contentType", "application/pdf"}}})}};
  }

  nlohmann::json send_request(nlohmann::json messages, std::optional<std::int64_t> account_id = std::nullopt) const {
    nlohmann::json request{{"version", 2}, {"requestId", "req-1"}, {"action", "send"}, {"messages", std::move(messages)}};
    // Without an account the key is left out altogether, rather than written as null.
    if (account_id) request["smtpAccountId"] = *account_id;
    return request;
  }

  std::filesystem::path request_file(const std::string& text, const std::string& name = "req.json") {
    auto path = root_ / name;
    write_text(path, text);
    return path;
  }

  // Processes the request and answers the response as the sibling reads it.
  nlohmann::ordered_json process(const std::string& text, const std::string& name = "req.json") {
    auto response = carvello::process_request(store_.database(), request_file(text, name), environment_);
    return response.to_json();
  }

 private:
  // Declared first and so destroyed last: the folder outlives the members that refer to paths in
  // it.
  TempDir temp_;
  CampaignStore store_;
  std::shared_ptr<MemorySecretBackend> backend_;
  carvello::Environment environment_;
  std::filesystem::path root_;
};

}  // namespace quillmarsh::test
