// The request protocol over the in-memory keyring and a test clock, without a listener.
#include <algorithm>
#include <functional>
#include <thread>

#include "email_bridge/bridge_fixture.hpp"

using namespace quillmarsh;
using namespace quillmarsh::email_bridge;
using namespace std::chrono_literals;

namespace {

// Folds success and error into one string, so a failed comparison prints the code that came back.
std::string code_of(const Result<nlohmann::json>& answer) { return answer ? "ok" : answer.error(); }

}  // namespace

// The version must be written as a plain integer within 32 unsigned bits: 4294967295 decodes and
// 4294967296 does not, while 2.0 and 2e0 fail although they equal two. Zero decodes because
// decoding judges only the form; whether the version is supported is decided later, by handle().
// Null is accepted for the two optional keys but not for the required ones, and a repeated key is
// refused even when both values agree.
TEST(EmailBridgeEnvelope, DecodesOnlyTheSixKeysWithAnIntegerVersion) {
  const std::string base = R"("requestId":"r","clientInstanceId":"c","action":"capabilities")";
  struct {
    std::string body;
    bool decodes;
  } cases[] = {
      {"{\"version\":2," + base + "}", true},
      {"{\"version\":2," + base + ",\"targetInstanceId\":null,\"proof\":null}", true},
      {"{\"version\":4294967295," + base + "}", true},
      {"{\"version\":0," + base + "}", true},
      {"{\"version\":2.0," + base + "}", false},
      {"{\"version\":2e0," + base + "}", false},
      {"{\"version\":\"2\"," + base + "}", false},
      {"{\"version\":-2," + base + "}", false},
      {"{\"version\":-0," + base + "}", false},
      {"{\"version\":4294967296," + base + "}", false},
      {"{\"version\":2," + base + ",\"extra\":1}", false},
      {"{\"version\":2," + base + ",\"version\":2}", false},
      {"{\"version\":2," + base + ",\"targetInstanceId\":7}", false},
      {"{\"version\":2," + base + ",\"proof\":false}", false},
      {"{\"version\":2,\"requestId\":null,\"clientInstanceId\":\"c\",\"action\":\"a\"}", false},
      {"{\"version\":2,\"clientInstanceId\":\"c\",\"action\":\"a\"}", false},
      {"{}", false},
      {"[2]", false},
      {"not json", false},
      {"", false},
      {std::string(200, '[') + std::string(200, ']'), false},
  };
  // Bad syntax, wrong types and extra keys all give the same code, so a caller can't tell from it
  // which rule failed.
  for (const auto& c : cases) {
    auto decoded = decode_envelope(c.body);
    EXPECT_EQ(decoded.has_value(), c.decodes) << c.body;
    if (!decoded) {
      EXPECT_EQ(decoded.error(), "qlmr.invalid");
    }
  }
  // The keys arrive here in a different order, which must not matter.
  auto full = decode_envelope(
      R"({"proof":"p","targetInstanceId":"t","action":"connect","clientInstanceId":"c","requestId":"r","version":2})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->proof, "p");
  EXPECT_EQ(full->target_instance_id, "t");
  EXPECT_EQ(full->action, "connect");
}

// The forms are 32 bare digits, the hyphenated form, that form in braces, and that form after
// "urn:uuid:". Digits may mix cases but the prefix must be lower case, and braces need both ends
// and the hyphens inside.
TEST(EmailBridgeEnvelope, UuidsInTheFourWrittenForms) {
  struct {
    std::string text;
    bool uuid;
  } cases[] = {
      {"0123456789abcdefABCDEF0123456789", true},
      {"01234567-89ab-cdef-ABCD-ef0123456789", true},
      {"{01234567-89ab-cdef-abcd-ef0123456789}", true},
      {"urn:uuid:01234567-89ab-cdef-abcd-ef0123456789", true},
      {"URN:UUID:01234567-89ab-cdef-abcd-ef0123456789", false},
      {"{01234567-89ab-cdef-abcd-ef0123456789", false},
      {"{0123456789abcdef0123456789abcdef}", false},
      {"01234567-89ab-cdef-abcd-ef012345678", false},
      {"01234567-89ab-cdef-abcd_ef0123456789", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid(c.text), c.uuid) << c.text;
}

using EmailBridgePolicy = test::BridgeTest;

// Requests 1 to 60 pass and number 61 is refused. At 59 seconds the window still holds; one second
// later it has ended. The refusal at 59 seconds doesn't extend it, or the last request would fail
// too.
TEST_F(EmailBridgePolicy, SixtyRequestsAWindowThenLimitUntilSixtySecondsPass) {
  enable();
  for (int i = 1; i <= 60; ++i) ASSERT_EQ(code_of(send(envelope("capabilities"))), "ok") << i;
  EXPECT_EQ(code_of(send(envelope("capabilities"))), "qlmr.limit");
  now += 59s;
  EXPECT_EQ(code_of(send(envelope("capabilities"))), "qlmr.limit");
  now += 1s;
  EXPECT_EQ(code_of(send(envelope("capabilities"))), "ok");
}

// The first request is wrong in both version and id, and the version's code is the one reported.
// The loop starts at 2 because that refusal has already used one of the sixty places: 1 + 59 = 60,
// so the next request meets the limit.
TEST_F(EmailBridgePolicy, RefusedRequestsCountAndTheVersionComesBeforeTheIdForms) {
  enable();
  auto bad = envelope("capabilities");
  bad.version = 3;
  bad.request_id = "not-a-uuid";
  EXPECT_EQ(code_of(send(bad)), "qlmr.version");
  for (int i = 2; i <= 60; ++i) ASSERT_EQ(code_of(send(envelope("capabilities"))), "ok") << i;
  EXPECT_EQ(code_of(send(envelope("capabilities"))), "qlmr.limit");
}

TEST_F(EmailBridgePolicy, RequestIdsAreRecordedAsWrittenOnceTheirFormsPass) {
  auto first = envelope("capabilities");
  EXPECT_EQ(code_of(send(first)), "qlmr.authorization");  // not enabled yet: recorded all the same
  enable();
  EXPECT_EQ(code_of(send(first)), "qlmr.replay");

  // Replay detection compares the id as text. The same UUID in upper case therefore counts as a
  // new request, though both spellings name one value.
  auto upper = first;
  std::ranges::transform(upper.request_id, upper.request_id.begin(), ::toupper);
  EXPECT_EQ(code_of(send(upper)), "ok");

  // The malformed client id is refused before the request id is recorded, so the corrected
  // envelope can reuse that id without being taken for a replay.
  auto bad_client = envelope("capabilities");
  bad_client.client_instance_id = "client";
  EXPECT_EQ(code_of(send(bad_client)), "qlmr.invalid");
  bad_client.client_instance_id = client;
  EXPECT_EQ(code_of(send(bad_client)), "ok");

  now += 60s;  // a new window forgets the ids
  EXPECT_EQ(code_of(send(first)), "ok");
}

TEST_F(EmailBridgePolicy, ARequestMeetingAnotherIsBusyAndNotCounted) {
  enable();
  auto held = envelope("capabilities");
  {
    // The test holds the lock itself so that the clash is certain rather than a matter of timing.
    // The request needs a second thread, as a thread must not try to lock a mutex it already owns.
    // The join happens while the lock is held, so a handler that waited for the lock instead of
    // answering busy would hang here.
    std::unique_lock lock(bridge->policy_lock());
    std::thread other([&] { EXPECT_EQ(code_of(send(held)), "qlmr.busy"); });
    other.join();
  }
  EXPECT_EQ(code_of(send(held)), "ok");  // neither counted nor recorded while busy
  // The request just accepted is the first and these are the other 59. If the busy one had been
  // counted, the last of them would meet the limit.
  for (int i = 2; i <= 60; ++i) ASSERT_EQ(code_of(send(envelope("capabilities"))), "ok") << i;
}

using EmailBridgeHandle = test::BridgeTest;

// The request id is sent in braces to show that the answer repeats it as written and that the
// proof is computed over that same text, not over a normalised UUID.
TEST_F(EmailBridgeHandle, CapabilitiesProveTheSecretAndEchoTheRequestId) {
  enable();
  auto e = envelope("capabilities");
  e.request_id = "{" + uuid::v4() + "}";
  auto answer = send(e);
  ASSERT_TRUE(answer) << answer.error();
  const std::string expected_proof = proof(secret(), "server", e.request_id, client, instance());
  // The JSON library keeps object keys sorted, so the dump has a fixed order and the whole answer
  // can be compared as text. An added or dropped field fails the test as well.
  EXPECT_EQ(answer->dump(), R"({"app":"quillmarsh","capabilities":["accounts.read"],"instanceId":")" + instance() +
                                R"(","proof":")" + expected_proof + R"(","requestId":")" + e.request_id +
                                R"(","version":2})");
  // Base64 of a 32-byte digest takes 43 characters and one padding sign.
  EXPECT_EQ(expected_proof.size(), 44u);
}

// None of these envelopes carries a proof or a bearer credential, yet the code is about identity:
// the target is checked before credentials and before the action name, even for the unknown
// "list". The comparison is exact, so the same id in upper case is another instance.
TEST_F(EmailBridgeHandle, TheTargetMustBeThisInstanceForEveryAction) {
  enable();
  std::string upper = instance();
  std::ranges::transform(upper, upper.begin(), ::toupper);
  for (std::string action : {"capabilities", "connect", "accounts", "revoke", "list"}) {
    auto missing = envelope(action);
    missing.target_instance_id.reset();
    EXPECT_EQ(code_of(send(missing)), "qlmr.identity") << action;
    auto other_case = envelope(action);
    other_case.target_instance_id = upper;
    EXPECT_EQ(code_of(send(other_case)), "qlmr.identity") << action;
  }
}

// The key is the secret's 64 hexadecimal characters as text, not the 32 bytes they stand for. Each
// faulty proof below differs from a good one in a single respect.
TEST_F(EmailBridgeHandle, AClientProofMustBeCanonicalAndKeyedByTheSecretText) {
  enable();
  std::string bytes_key;
  // Turns each pair of digits into one byte, such as "ff" into 255, to build the key that must not
  // work.
  for (std::size_t i = 0; i < 64; i += 2) bytes_key.push_back(static_cast<char>(std::stoi(secret().substr(i, 2), nullptr, 16)));
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each case makes its proof for the request id it is sent with.
  using Make = std::function<std::optional<std::string>(const std::string& request_id)>;
  auto good = [&](const std::string& request_id) { return proof(secret(), "client", request_id, client, instance()); };
  struct {
    std::string name;
    Make make;
  } cases[] = {
      {"absent", [](const std::string&) { return std::nullopt; }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"43 characters", [&](const std::string& r) { return good(r).substr(0, 43); }},
      {"45 characters", [&](const std::string& r) { return good(r) + "="; }},
      {"not canonical", [&](const std::string& r) {
         // In 44 characters with one padding sign, index 42 is the last that carries data. 43
         // characters hold 258 bits for 256 bits of digest, so its two lowest bits are spare.
         // Flipping the lowest, as from A to B, leaves the decoded bytes alone, and only a check
         // on the spelling can refuse it.
         std::string loose = good(r);
         loose[42] = alphabet[alphabet.find(loose[42]) ^ 1];  // the same bytes, leftover bits set
         return loose;
       }},
      {"keyed by the 32 bytes", [&](const std::string& r) { return proof(bytes_key, "client", r, client, instance()); }},
      {"the server's role", [&](const std::string& r) { return proof(secret(), "server", r, client, instance()); }},
      {"another request id", [&](const std::string&) { return good(uuid::v4()); }},
  };
  for (const auto& c : cases) {
    auto e = envelope("connect");
    e.proof = c.make(e.request_id);
    EXPECT_EQ(code_of(send(e)), "qlmr.authorization") << c.name;
  }
  // The control case: with a good proof the same setup connects, so the refusals above came from
  // the proofs.
  EXPECT_EQ(code_of(send(connect_envelope())), "ok");
}

// Repeating a connect hands back the existing grant and token rather than making new ones, so a
// client that lost the answer can ask again. Only a revoke ends the grant, and the next connect
// then makes a new id and a new token.
TEST_F(EmailBridgeHandle, OneGrantPerClientUntilRevoked) {
  enable();
  auto first = send(connect_envelope());
  auto second = send(connect_envelope());
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["grantId"], (*second)["grantId"]);
  EXPECT_EQ((*first)["token"], (*second)["token"]);
  EXPECT_EQ(first->dump(), R"({"grantId":")" + (*first)["grantId"].get<std::string>() + R"(","instanceId":")" +
                               instance() + R"(","scope":"accounts.read","token":")" +
                               (*first)["token"].get<std::string>() + R"(","version":2})");
  const std::string token = (*first)["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The keyring entry for the token is named by the grant id.
  EXPECT_EQ(backend->peek(std::string(kService), (*first)["grantId"]), token);
  // Two connects leave one row, and its account list starts empty, so pairing alone gives access
  // to no account.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM email_bridge_grants WHERE account_ids_json='[]' AND scope='accounts.read'"), "1");

  // Grants belong to a client id, so a different client gets its own. The old id is put back
  // because the revoke below must come from the client that owns the grant.
  const std::string old_client = client;
  client = uuid::v4();
  auto other = send(connect_envelope());
  ASSERT_TRUE(other);
  EXPECT_NE((*other)["grantId"], (*first)["grantId"]);
  client = old_client;

  const std::string bearer = (*first)["grantId"].get<std::string>() + ":" + token;
  EXPECT_EQ(send(envelope("revoke"), bearer)->dump(), R"({"revoked":true})");
  // A second revoke is refused like any other use of a dead credential; it isn't reported as a
  // success.
  EXPECT_EQ(code_of(send(envelope("revoke"), bearer)), "qlmr.authorization");
  EXPECT_EQ(code_of(send(envelope("accounts"), bearer)), "qlmr.authorization");
  EXPECT_FALSE(backend->peek(std::string(kService), (*first)["grantId"]));
  auto renewed = send(connect_envelope());
  ASSERT_TRUE(renewed);
  EXPECT_NE((*renewed)["grantId"], (*first)["grantId"]);
  EXPECT_NE((*renewed)["token"], (*first)["token"]);
}

TEST_F(EmailBridgeHandle, TheBearerCredentialIsCheckedWholeAndForItsClient) {
  enable();
  const std::string bearer = pair();
  // A bearer is a 36-character grant id, a colon at index 36, and the token from index 37.
  const std::string id = bearer.substr(0, 36);
  const std::string token = bearer.substr(37);
  std::string upper_id = id;
  std::ranges::transform(upper_id, upper_id.begin(), ::toupper);
  std::string wrong_token = token;
  // Swaps the last digit for another valid one, so length and alphabet still fit and only the
  // comparison with the stored token can fail.
  wrong_token[63] = wrong_token[63] == '0' ? '1' : '0';
  struct {
    std::string name;
    std::optional<std::string> bearer;
  } cases[] = {
      {"absent", std::nullopt},
      {"empty", ""},
      {"a full stop for the colon", id + "." + token},
      {"63-character token", id + ":" + token.substr(1)},
      {"upper-case grant id", upper_id + ":" + token},
      {"unknown grant", uuid::v4() + ":" + token},
      {"wrong token", id + ":" + wrong_token},
      {"space before", " " + bearer},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(send(envelope("accounts"), c.bearer)), "qlmr.authorization") << c.name;
  // The credential is valid but comes from another client id, and is refused. The line after next
  // sends it from its owner and passes.
  auto elsewhere = envelope("accounts");
  elsewhere.client_instance_id = uuid::v4();
  EXPECT_EQ(code_of(send(elsewhere, bearer)), "qlmr.authorization");
  EXPECT_EQ(code_of(send(envelope("accounts"), bearer)), "ok");

  // Unknown actions need a credential, then fail on the scope.
  EXPECT_EQ(code_of(send(envelope("list"))), "qlmr.authorization");
  EXPECT_EQ(code_of(send(envelope("list"), bearer)), "qlmr.scope");
  EXPECT_EQ(code_of(send(envelope("Accounts"), bearer)), "qlmr.scope");

  // A token gone from the keyring makes the grant unusable, also for a new "connect".
  backend->erase(std::string(kService), id);
  // The client's grant row still exists, so the connect finds it and fails for lack of a token
  // instead of replacing the grant.
  EXPECT_EQ(code_of(send(envelope("accounts"), bearer)), "qlmr.authorization");
  EXPECT_EQ(code_of(send(connect_envelope())), "qlmr.authorization");
}

TEST_F(EmailBridgeHandle, AccountsAreThoseBothGrantedAndSelectedInAccountOrder) {
  const auto a = add_account("alpha");
  const auto b = add_account("beta", false, false);
  const auto c = add_account("gamma");
  // Incoming mail is enabled for gamma, disabled for alpha, and beta has no row at all. In the
  // listing below only gamma reports incoming as true; beta, lacking a row, reports false rather
  // than being dropped.
  exec("INSERT INTO imap_accounts (smtp_account_id, host, username, enabled) VALUES (" + std::to_string(c) +
       ", 'imap', 'u', 1), (" + std::to_string(a) + ", 'imap', 'u', 0)");
  enable();
  const std::string sa = stable_id(a), sb = stable_id(b), sc = stable_id(c);
  EXPECT_EQ(stable_id(a), sa);  // kept on every listing
  const std::string bearer = pair();
  auto listed = send(envelope("accounts"), bearer);
  ASSERT_TRUE(listed);
  // With nothing selected, a valid credential gets an empty list, not an error.
  EXPECT_EQ(listed->dump(), R"({"accounts":[],"instanceId":")" + instance() + R"(","version":2})");

  // The selection is given as gamma, beta, but the answer comes back in account order. Beta is
  // inactive and unverified and is still listed: those flags are reported, not used as a filter.
  // The grant was made before this call, so a selection also updates existing grants.
  ASSERT_TRUE(bridge->select({sc, sb}));
  listed = send(envelope("accounts"), bearer);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["accounts"].dump(),
            R"([{"active":false,"email":"beta@example.com","id":")" + sb +
                R"(","incoming":false,"name":"beta","verified":false},{"active":true,"email":"gamma@example.com","id":")" +
                sc + R"(","incoming":true,"name":"gamma","verified":true}])");

  // A grant's own list narrows what it reads; the user's deselection removes an account at once.
  exec("UPDATE email_bridge_grants SET account_ids_json='[\"" + sb + "\"]'");
  listed = send(envelope("accounts"), bearer);
  ASSERT_EQ((*listed)["accounts"].size(), 1u);
  EXPECT_EQ((*listed)["accounts"][0]["id"], sb);
  ASSERT_TRUE(bridge->select({sc}));
  EXPECT_EQ((*send(envelope("accounts"), bearer))["accounts"].size(), 1u);  // the new selection reached the grant
  // The grant now names only beta while the selection holds only gamma. Reading needs both, so
  // nothing is left.
  exec("UPDATE email_bridge_grants SET account_ids_json='[\"" + sb + "\"]'");
  EXPECT_EQ((*send(envelope("accounts"), bearer))["accounts"].size(), 0u);

  // Valid JSON of the wrong shape, an object where an array belongs, is reported as a storage
  // error rather than read as an empty list.
  exec("UPDATE email_bridge_grants SET account_ids_json='{\"a\":1}'");
  EXPECT_EQ(code_of(send(envelope("accounts"), bearer)), "qlmr.storage");
}

TEST_F(EmailBridgeHandle, MoreThanAHundredAccountsRefuseEveryListing) {
  for (int i = 0; i < 100; ++i) add_account("a" + std::to_string(i));
  enable();
  const std::string bearer = pair();
  // In a fresh store the first account has id 1. Looking up its stable id lists the accounts,
  // which gives all hundred of them a stable id.
  ASSERT_TRUE(bridge->select({stable_id(1)}));
  EXPECT_EQ(code_of(send(envelope("accounts"), bearer)), "ok");
  add_account("one-too-many");
  // The code is the one used for too many requests, but only three have been sent here, so it
  // comes from the 101st account. One account is selected, which shows that the limit counts those
  // in the store, not those the grant could read.
  EXPECT_EQ(code_of(send(envelope("accounts"), bearer)), "qlmr.limit");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM email_bridge_account_ids"), "100");  // nothing written
}

TEST_F(EmailBridgeHandle, AFailedGrantInsertTakesItsTokenBack) {
  enable();
  // The trigger lets everything up to the insert succeed. The token is written to the keyring
  // before the row, so a refused row must be followed by a removal, or a token without a grant
  // would stay behind. The counts of one write and one removal check this.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON email_bridge_grants BEGIN SELECT RAISE(ABORT, 'no'); END");
  backend->reset_counts();
  EXPECT_EQ(code_of(send(connect_envelope())), "qlmr.storage");
  EXPECT_EQ(backend->counts().write, 1);
  EXPECT_EQ(backend->counts().remove, 1);
  exec("DROP TRIGGER refuse");
  backend->fail_with(test::MemorySecretBackend::Failure::locked);
  EXPECT_EQ(code_of(send(connect_envelope())), "qlmr.authorization");  // the record cannot be read
}

using EmailBridgeState = test::BridgeTest;

TEST_F(EmailBridgeState, TheInstanceIdIsMadeOnceAndNeverChanges) {
  // Building the bridge writes no state row; the first request for the id creates it, with the
  // bridge switched off.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM email_bridge_state"), "0");
  const std::string first = instance();
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(instance(), first);
  EXPECT_EQ(scalar("SELECT enabled FROM email_bridge_state"), "0");
}

// Three kinds of failure are kept apart. A record of the right shape with a wrong value, such as a
// 63-digit secret or another instance's id, is an identity error. Extra or absent keys, a wrong
// type or broken JSON are a credential error. No record at all is an authorization error. Key
// order and upper-case digits are accepted.
TEST_F(EmailBridgeState, TheBootstrapRecordIsReadStrictly) {
  const std::string id = instance();
  ASSERT_TRUE(bridge->publish_bootstrap());
  auto stored = backend->peek(std::string(kService), std::string(kBootstrapEntry));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, R"({"instanceId":")" + id + R"(","secret":")" + secret() + R"("})");
  EXPECT_EQ(secret().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(secret().size(), 64u);

  const std::string hex64(64, 'a');
  struct {
    std::string record;
    std::string outcome;
  } cases[] = {
      {R"({"instanceId":")" + id + R"(","secret":")" + std::string(64, 'F') + R"("})", "ok"},
      {R"({"secret":")" + hex64 + R"(","instanceId":")" + id + R"("})", "ok"},
      {R"({"instanceId":")" + id + R"(","secret":")" + std::string(63, 'a') + R"("})", "qlmr.identity"},
      {R"({"instanceId":")" + id + R"(","secret":")" + std::string(65, 'a') + R"("})", "qlmr.identity"},
      {R"({"instanceId":")" + id + R"(","secret":")" + std::string(63, 'a') + R"(g"})", "qlmr.identity"},
      {R"({"instanceId":")" + uuid::v4() + R"(","secret":")" + hex64 + R"("})", "qlmr.identity"},
      {R"({"instanceId":")" + id + R"(","secret":")" + hex64 + R"(","more":1})", "qlmr.credential"},
      {R"({"instanceId":")" + id + R"(","secret":1})", "qlmr.credential"},
      {R"({"instanceId":")" + id + R"("})", "qlmr.credential"},
      {"not json", "qlmr.credential"},
  };
  for (const auto& c : cases) {
    backend->put(std::string(kService), std::string(kBootstrapEntry), c.record);
    auto read = bridge->bootstrap();
    EXPECT_EQ(read ? "ok" : read.error(), c.outcome) << c.record;
  }
  backend->erase(std::string(kService), std::string(kBootstrapEntry));
  EXPECT_EQ(bridge->bootstrap().error(), "qlmr.authorization");
}

TEST_F(EmailBridgeState, TheVaultGoesToTheStoreEveryTime) {
  ProtectedVault vault(backend);
  // Removing an entry that doesn't exist succeeds, so clean-up needn't check first.
  EXPECT_TRUE(vault.remove("never-there"));
  ASSERT_TRUE(vault.set("entry", "one"));
  backend->put(std::string(kService), "entry", "two");  // changed by another program
  // The value set through the vault was "one", so a cached copy would show here.
  EXPECT_EQ(vault.get("entry"), "two");
  EXPECT_EQ(vault.get("missing").error(), "qlmr.authorization");
  // A denied keyring gives different codes by operation: reading reports authorization, as for an
  // absent entry, while writing and removing report a credential error.
  backend->fail_with(test::MemorySecretBackend::Failure::denied);
  EXPECT_EQ(vault.get("entry").error(), "qlmr.authorization");
  EXPECT_EQ(vault.set("entry", "x").error(), "qlmr.credential");
  EXPECT_EQ(vault.remove("entry").error(), "qlmr.credential");
  backend->fail_with(test::MemorySecretBackend::Failure::none);
  backend->refuse_entries(true);
  EXPECT_EQ(vault.get("entry").error(), "qlmr.credential");
}

TEST_F(EmailBridgeState, DeletingAnAccountTakesItsStableIdAndSelection) {
  const auto a = add_account("alpha");
  ASSERT_TRUE(bridge->select({stable_id(a)}));
  // The delete goes straight to the table and the bridge isn't called again, so the database
  // itself must clear the dependent rows.
  exec("DELETE FROM smtp_accounts WHERE id=" + std::to_string(a));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM email_bridge_account_ids"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM email_bridge_selected_accounts"), "0");
}

TEST_F(EmailBridgeState, RequestsMakeStableIdsForNewAccountsOnlyAndSeeChangesMadeElsewhere) {
  const auto a = add_account("alpha");
  enable();
  const std::string bearer = pair();
  ASSERT_TRUE(send(envelope("accounts"), bearer));
  // Reads the table directly, because stable_id() would list the accounts itself and hide whether
  // the request had created the id.
  const std::string sa = scalar("SELECT stable_id FROM email_bridge_account_ids WHERE account_id=" + std::to_string(a));
  ASSERT_FALSE(sa.empty());
  // Written through another connection between two requests.
  const auto b = add_account("beta");
  ASSERT_TRUE(send(envelope("accounts"), bearer));
  // Adding beta must leave alpha's id unchanged, since the selection and grants refer to accounts
  // by it.
  EXPECT_EQ(scalar("SELECT stable_id FROM email_bridge_account_ids WHERE account_id=" + std::to_string(a)), sa);
  const std::string sb = scalar("SELECT stable_id FROM email_bridge_account_ids WHERE account_id=" + std::to_string(b));
  ASSERT_FALSE(sb.empty());
  ASSERT_TRUE(bridge->select({sa, sb}));
  exec("UPDATE smtp_accounts SET name='renamed' WHERE id=" + std::to_string(b));
  auto listed = send(envelope("accounts"), bearer);
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["accounts"].size(), 2u);
  EXPECT_EQ((*listed)["accounts"][0]["id"], sa);
  EXPECT_EQ((*listed)["accounts"][1]["id"], sb);
  EXPECT_EQ((*listed)["accounts"][1]["name"], "renamed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM email_bridge_account_ids"), "2");
  // A failing statement does not leave the requests stuck on a broken connection.
  exec("ALTER TABLE email_bridge_selected_accounts RENAME TO aside");
  EXPECT_EQ(code_of(send(envelope("accounts"), bearer)), "qlmr.storage");
  exec("ALTER TABLE aside RENAME TO email_bridge_selected_accounts");
  EXPECT_EQ(code_of(send(envelope("accounts"), bearer)), "ok");
}
