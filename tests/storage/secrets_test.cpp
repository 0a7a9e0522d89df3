#include "storage/secrets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "fixtures/memory_secret_backend.hpp"
#include "test_support/expected.hpp"

using namespace quillmarsh;
using quillmarsh::test::error_of;
using quillmarsh::test::MemorySecretBackend;
using Failure = MemorySecretBackend::Failure;

namespace {

// One kind of secret as the callers see it: its three operations, its entry and its texts.
struct KindCase {
  const char* kind;
  std::string service;
  std::string account;  // of the entry the operations below address
  std::function<Result<std::string>(secrets::CredentialStore&)> get;
  std::function<Status(secrets::CredentialStore&, std::string_view)> set;
  std::function<Status(secrets::CredentialStore&)> remove;
  std::string not_configured;
  std::string read_failed;
  std::string write_failed;
  std::string delete_failed;
};

std::vector<KindCase> kinds() {
  return {
      {"smtp", "com.quillmarsh.desktop.smtp", "smtp-account-7",
       [](auto& s) { return s.get_smtp_password(7); },
       [](auto& s, std::string_view v) { return s.set_smtp_password(7, v); },
       [](auto& s) { return s.delete_smtp_password(7); },
       "The SMTP password has not been configured.", "Unable to read the protected SMTP password: ",
       "Unable to protect the SMTP password: ", "Unable to remove the protected SMTP password: "},
      {"imap", "com.quillmarsh.desktop.imap", "imap-account-7",
       [](auto& s) { return s.get_imap_password(7); },
       [](auto& s, std::string_view v) { return s.set_imap_password(7, v); },
       [](auto& s) { return s.delete_imap_password(7); },
       "The IMAP password has not been configured.", "Unable to read the protected IMAP password: ",
       "Unable to protect the IMAP password: ", "Unable to remove the protected IMAP password: "},
      {"integration", "com.quillmarsh.desktop.integrations", "ai-api-key",
       [](auto& s) { return s.get_integration_secret("ai-api-key"); },
       [](auto& s, std::string_view v) { return s.set_integration_secret("ai-api-key", v); },
       [](auto& s) { return s.delete_integration_secret("ai-api-key"); },
       "The integration credential has not been configured.",
       "Unable to read the protected integration credential: ", "Unable to protect the integration credential: ",
       "Unable to remove the protected integration credential: "},
  };
}

class Secrets : public ::testing::Test {
 protected:
  std::shared_ptr<MemorySecretBackend> backend = std::make_shared<MemorySecretBackend>();
  secrets::CredentialStore store{backend};
};

const std::pair<Failure, std::string_view> kFailures[] = {
    {Failure::locked, secrets::kLockedCause},
    {Failure::denied, secrets::kDeniedCause},
    {Failure::unavailable, secrets::kUnavailableCause},
};

}  // namespace

TEST(SecretEntries, NameTheServiceAndAccountOfEachKind) {
  EXPECT_EQ(secrets::entry(7).service, "com.quillmarsh.desktop.smtp");
  EXPECT_EQ(secrets::entry(7).account, "smtp-account-7");
  EXPECT_EQ(secrets::imap_entry(7).service, "com.quillmarsh.desktop.imap");
  EXPECT_EQ(secrets::imap_entry(7).account, "imap-account-7");
  EXPECT_EQ(secrets::entry(-12).account, "smtp-account--12");
  EXPECT_EQ(secrets::imap_entry(9223372036854775807).account, "imap-account-9223372036854775807");
  EXPECT_EQ(secrets::integration_entry("ai-api-key").service, "com.quillmarsh.desktop.integrations");
  EXPECT_EQ(secrets::integration_entry("Google-Analytics-Service-Account").account,
            "Google-Analytics-Service-Account");
  // A person looking at the keyring can tell what each entry is.
  EXPECT_EQ(secrets::entry(7).label, "Quillmarsh SMTP password (sending account 7)");
  EXPECT_EQ(secrets::imap_entry(7).label, "Quillmarsh IMAP password (sending account 7)");
  EXPECT_EQ(secrets::integration_entry("ai-api-key").label, "Quillmarsh integration credential (ai-api-key)");
}

TEST_F(Secrets, NeverStoredFailsWithTheKindsTextAndTheSecondReadStaysInTheCache) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.kind);
    backend->reset_counts();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto secret = kind.get(store);
      ASSERT_FALSE(secret);
      EXPECT_EQ(secret.error(), kind.not_configured);
    }
    EXPECT_EQ(backend->counts().read, 1);
  }
}

TEST_F(Secrets, AFailingStoreGivesTheReadTextAndTheNextGetTriesAgain) {
  for (const auto& kind : kinds()) {
    for (auto [failure, cause] : kFailures) {
      SCOPED_TRACE(std::string(kind.kind) + ": " + std::string(cause));
      secrets::CredentialStore fresh{backend};
      backend->put(kind.service, kind.account, "s3cret");
      backend->reset_counts();
      backend->fail_with(failure);
      auto first = kind.get(fresh);
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error(), kind.read_failed + std::string(cause));
      auto second = kind.get(fresh);
      ASSERT_FALSE(second);
      EXPECT_EQ(backend->counts().read, 2);

      backend->fail_with(Failure::none);
      EXPECT_EQ(kind.get(fresh).value_or("?"), "s3cret");
      EXPECT_EQ(kind.get(fresh).value_or("?"), "s3cret");
      EXPECT_EQ(backend->counts().read, 3);
    }
  }
}

TEST_F(Secrets, AfterASetTheGetAnswersFromTheCacheEvenWhenAnotherProgramRemovesTheEntry) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.kind);
    ASSERT_TRUE(kind.set(store, "pa55 word "));
    EXPECT_EQ(backend->peek(kind.service, kind.account), "pa55 word ");
    backend->erase(kind.service, kind.account);
    backend->reset_counts();
    EXPECT_EQ(kind.get(store).value_or("?"), "pa55 word ");
    EXPECT_EQ(backend->counts().read, 0);
  }
}

TEST_F(Secrets, DeletingAMissingEntrySucceedsAndTheFollowingGetNeedsNoRead) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.kind);
    backend->put(kind.service, kind.account, "old");
    ASSERT_TRUE(kind.remove(store));
    EXPECT_FALSE(backend->peek(kind.service, kind.account));
    ASSERT_TRUE(kind.remove(store)) << "a second delete finds nothing and still succeeds";
    backend->put(kind.service, kind.account, "added later by another program");
    backend->reset_counts();
    auto secret = kind.get(store);
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error(), kind.not_configured);
    EXPECT_EQ(backend->counts().read, 0);
  }
}

TEST_F(Secrets, FailedWritesAndDeletesReportTheirTextAndLeaveTheCacheAsItWas) {
  for (const auto& kind : kinds()) {
    for (auto [failure, cause] : kFailures) {
      SCOPED_TRACE(std::string(kind.kind) + ": " + std::string(cause));
      secrets::CredentialStore fresh{backend};
      backend->put(kind.service, kind.account, "kept");
      ASSERT_EQ(kind.get(fresh).value_or("?"), "kept");

      backend->fail_with(failure);
      auto written = kind.set(fresh, "new");
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), kind.write_failed + std::string(cause));
      auto removed = kind.remove(fresh);
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error(), kind.delete_failed + std::string(cause));
      backend->fail_with(Failure::none);

      backend->reset_counts();
      EXPECT_EQ(kind.get(fresh).value_or("?"), "kept");
      EXPECT_EQ(backend->counts().read, 0);
    }
  }
}

TEST_F(Secrets, AnEntryHandleThatCannotBeBuiltFailsEveryOperationWithTheAccessText) {
  const std::string text = "Unable to access the operating-system credential store: the store refused the entry";
  backend->refuse_entries(true);
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.kind);
    EXPECT_EQ(error_of(kind.get(store)), text);
    EXPECT_EQ(error_of(kind.set(store, "x")), text);
    EXPECT_EQ(error_of(kind.remove(store)), text);
  }
  EXPECT_FALSE(store.integration_secret_exists("ai-api-key"));
  EXPECT_EQ(backend->counts().store_calls(), 0);

  // Names that cannot travel to the store are refused the same way, by every backend.
  backend->refuse_entries(false);
  EXPECT_EQ(error_of(store.get_integration_secret("")),
            "Unable to access the operating-system credential store: the entry has no name");
  EXPECT_EQ(error_of(store.set_integration_secret("bad\xff", "x")),
            "Unable to access the operating-system credential store: the entry name is not valid UTF-8 text");
}

TEST_F(Secrets, SecretsAreStoredAndReturnedUnchanged) {
  const std::string values[] = {"", "  spaced  ", "line\nbreak", "päss wörd ✓", std::string("nul\0inside", 10),
                                R"({"type":"service_account","private_key":"-----BEGIN…"})"};
  std::int64_t id = 100;
  for (const auto& value : values) {
    ASSERT_TRUE(store.set_smtp_password(id, value));
    EXPECT_EQ(backend->peek("com.quillmarsh.desktop.smtp", "smtp-account-" + std::to_string(id)), value);
    secrets::CredentialStore fresh{backend};
    EXPECT_EQ(fresh.get_smtp_password(id).value_or("?"), value);
    ++id;
  }
}

TEST_F(Secrets, SmtpAndImapPasswordsOfOneAccountAreDifferentEntries) {
  ASSERT_TRUE(store.set_imap_password(7, "imap-secret"));
  ASSERT_TRUE(store.set_smtp_password(7, "smtp-secret"));
  EXPECT_EQ(backend->peek("com.quillmarsh.desktop.imap", "imap-account-7"), "imap-secret");
  secrets::CredentialStore fresh{backend};
  EXPECT_EQ(fresh.get_imap_password(7).value_or("?"), "imap-secret");
  ASSERT_TRUE(fresh.delete_smtp_password(7));
  EXPECT_EQ(fresh.get_imap_password(7).value_or("?"), "imap-secret");
  EXPECT_EQ(backend->peek("com.quillmarsh.desktop.imap", "imap-account-7"), "imap-secret");
  // The caches hold one kind each: an SMTP miss says nothing about the IMAP entry of the same id.
  EXPECT_EQ(fresh.SMTP_SECRET_CACHE.lookup("smtp-account-7").outcome, secrets::CacheLookup::Outcome::absent);
  EXPECT_EQ(fresh.IMAP_SECRET_CACHE.lookup("smtp-account-7").outcome, secrets::CacheLookup::Outcome::not_cached);
}

TEST_F(Secrets, IntegrationNamesAreUsedVerbatim) {
  ASSERT_TRUE(store.set_integration_secret("ai-api-key", "lower"));
  ASSERT_TRUE(store.set_integration_secret("AI-API-KEY", "upper"));
  EXPECT_EQ(backend->peek("com.quillmarsh.desktop.integrations", "ai-api-key"), "lower");
  EXPECT_EQ(backend->peek("com.quillmarsh.desktop.integrations", "AI-API-KEY"), "upper");
  secrets::CredentialStore fresh{backend};
  EXPECT_EQ(fresh.get_integration_secret("AI-API-KEY").value_or("?"), "upper");
  EXPECT_EQ(error_of(fresh.get_integration_secret("Ai-Api-Key")),
            "The integration credential has not been configured.");
}

TEST_F(Secrets, PresenceAsksTheStoreEveryTimeAndNeverTouchesTheCache) {
  const std::string service = "com.quillmarsh.desktop.integrations";
  ASSERT_FALSE(store.get_integration_secret("google-analytics-service-account"));
  backend->put(service, "google-analytics-service-account", "{}");
  backend->reset_counts();
  EXPECT_TRUE(store.integration_secret_exists("google-analytics-service-account"));
  EXPECT_TRUE(store.integration_secret_exists("google-analytics-service-account"));
  EXPECT_EQ(backend->counts().read, 2);
  // The getter still answers from the absence it remembered.
  EXPECT_EQ(error_of(store.get_integration_secret("google-analytics-service-account")),
            "The integration credential has not been configured.");
  EXPECT_EQ(backend->counts().read, 2);

  for (auto [failure, cause] : kFailures) {
    backend->fail_with(failure);
    EXPECT_FALSE(store.integration_secret_exists("google-analytics-service-account")) << cause;
  }
  backend->fail_with(Failure::none);
  EXPECT_FALSE(store.integration_secret_exists("ai-api-key"));
  EXPECT_EQ(store.INTEGRATION_SECRET_CACHE.lookup("ai-api-key").outcome, secrets::CacheLookup::Outcome::not_cached);
}

TEST_F(Secrets, ConcurrentReadersAllGetTheStoredValue) {
  backend->put("com.quillmarsh.desktop.smtp", "smtp-account-3", "shared");
  backend->put("com.quillmarsh.desktop.imap", "imap-account-3", "other");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto secret = t % 2 ? store.get_smtp_password(3) : store.get_imap_password(3);
        if (secret.value_or("") != (t % 2 ? "shared" : "other")) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(backend->counts().read, 8);  // at most one miss per thread; the rest is cached
}

TEST(SecretCacheTest, RemembersValuesAndAbsencesAndReplacesThem) {
  secrets::SecretCache cache;
  EXPECT_EQ(secrets::cached_secret(cache, "a").outcome, secrets::CacheLookup::Outcome::not_cached);
  secrets::remember_secret(cache, "a", std::nullopt);
  EXPECT_EQ(secrets::cached_secret(cache, "a").outcome, secrets::CacheLookup::Outcome::absent);
  secrets::remember_secret(cache, "a", "v1");
  auto found = secrets::cached_secret(cache, "a");
  EXPECT_EQ(found.outcome, secrets::CacheLookup::Outcome::value);
  EXPECT_EQ(found.value, "v1");
  EXPECT_EQ(secrets::cached_secret(cache, "A").outcome, secrets::CacheLookup::Outcome::not_cached);
  EXPECT_FALSE(cache.broken());
}

TEST(ProcessStore, FreeFunctionsUseTheInstalledBackend) {
  auto backend = std::make_shared<MemorySecretBackend>();
  secrets::replace_process_store_for_tests(backend);
  ASSERT_TRUE(secrets::set_smtp_password(41, "one"));
  ASSERT_TRUE(secrets::set_imap_password(41, "two"));
  ASSERT_TRUE(secrets::set_integration_secret("ai-api-key", "three"));
  EXPECT_EQ(secrets::get_smtp_password(41).value_or("?"), "one");
  EXPECT_EQ(secrets::get_imap_password(41).value_or("?"), "two");
  EXPECT_EQ(secrets::get_integration_secret("ai-api-key").value_or("?"), "three");
  EXPECT_TRUE(secrets::integration_secret_exists("ai-api-key"));
  ASSERT_TRUE(secrets::delete_smtp_password(41));
  ASSERT_TRUE(secrets::delete_imap_password(41));
  ASSERT_TRUE(secrets::delete_integration_secret("ai-api-key"));
  EXPECT_EQ(error_of(secrets::get_smtp_password(41)), "The SMTP password has not been configured.");
  EXPECT_FALSE(backend->peek("com.quillmarsh.desktop.integrations", "ai-api-key"));
  EXPECT_EQ(backend->label_of("com.quillmarsh.desktop.imap", "imap-account-41"), std::nullopt);
}
