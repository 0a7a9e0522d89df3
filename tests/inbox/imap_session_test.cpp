// The IMAP session against Dovecot, and against small loopback peers for what Dovecot never does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "inbox/imap_client.hpp"
#include "inbox/imap_session_process.hpp"
#include "inbox_support.hpp"
#include "test_support/scoped_env.hpp"

using namespace quillmarsh;
using namespace std::chrono_literals;
using imap_client::connect;

namespace {

// One accepted connection, plain or TLS (with the localhost certificate), line by line.
struct PeerLink {
  // Stays -1 until accept fills it in. The struct has no destructor: LoopbackPeer frees ssl and
  // closes fd once the serve function is done.
  int fd = -1;
  // Null means plain text. send and read_line look at it on each call, so a serve function can
  // talk in the clear first and go on in TLS after start_tls.
  SSL* ssl = nullptr;
  // Write results are dropped, as a peer whose client has gone simply finds out at its next read.
  // On the plain path MSG_NOSIGNAL keeps such a write from raising SIGPIPE, which would end the
  // whole test process.
  void send(const std::string& text) {
    if (ssl) SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    else ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // Reads byte by byte so that nothing behind the newline leaves the socket: bytes taken too early
  // would be missing from a TLS handshake that follows. The line keeps its line ending. On a
  // closed connection, an error or a timeout it returns what it has so far, so an empty string
  // means the end, and the serve loops stop on it.
  std::string read_line() {
    std::string line;
    char c;
    while (true) {
      const int n = ssl ? SSL_read(ssl, &c, 1) : static_cast<int>(recv(fd, &c, 1, 0));
      if (n <= 0) return line;
      line.push_back(c);
      if (c == '\n') return line;
    }
  }
  // Runs the server's half of the handshake on the accepted socket and returns false when it
  // fails, for instance because the client rejects the certificate. ssl stays set even then, and
  // LoopbackPeer frees it.
  bool start_tls() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, test::localhost_certificate().cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, test::localhost_certificate().key_file.c_str(), SSL_FILETYPE_PEM);
    ssl = SSL_new(ctx);
    // SSL_new holds its own reference to the context, so this gives up only the local one; the
    // context goes away with the SSL_free in LoopbackPeer.
    SSL_CTX_free(ctx);
    SSL_set_fd(ssl, fd);
    return SSL_accept(ssl) == 1;
  }
  // "a1 LOGIN x" gives "a1", which a tagged answer has to repeat. A line without a space comes
  // back whole.
  static std::string tag_of(const std::string& line) { return line.substr(0, line.find(' ')); }
};

// Accepts one connection on a loopback port and hands it to `serve`; records the lines it read.
class LoopbackPeer {
 public:
  // The port is already listening when the constructor returns, so a test can connect at once and
  // the kernel queues the connection until the thread accepts it. The function is copied into the
  // thread, but whatever it captures by reference has to outlive the peer.
  explicit LoopbackPeer(std::function<void(PeerLink&, std::vector<std::string>&)> serve) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port. getsockname then writes the chosen one back into
    // the same address, from where port_ is taken.
    auto e = test::loopback(0);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&e.address), e.length);
    listen(listen_fd_, 4);
    socklen_t len = sizeof e.address;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&e.address), &len);
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&e.address)->sin_port);
    thread_ = std::thread([this, serve] {
      PeerLink link;
      link.fd = accept(listen_fd_, nullptr, nullptr);
      // The way out for a peer that nobody connected to: the destructor's shutdown makes the
      // waiting accept fail.
      if (link.fd < 0) return;
      // A local list, so serve can block in a read without holding the mutex. It is published only
      // after serve has returned; until then lines() gives an empty list.
      std::vector<std::string> lines;
      serve(link, lines);
      {
        std::lock_guard lock(mutex_);
        lines_ = lines;
      }
      // SSL_set_fd leaves the descriptor to the caller, so freeing the SSL object does not close
      // it and the close below is still needed.
      if (link.ssl) SSL_free(link.ssl);
      close(link.fd);
    });
  }
  // shutdown comes first because close alone need not wake a thread that is blocked in accept. The
  // join also waits for serve to return, so the client's end has to be closed by then; tests
  // declare the session after the peer, which destroys it first.
  ~LoopbackPeer() {
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Short waits for peers that stay silent on purpose: such a test fails over after about a second
// instead of the default time.
imap_client::ConnectSeams quick() {
  imap_client::ConnectSeams seams;
  seams.connect_timeout = 2s;
  seams.io_timeout = 1s;
  return seams;
}

// For Dovecot, which answers: room for a TLS handshake on a loaded machine.
imap_client::ConnectSeams patient() {
  // Only the wait for answers grows; the 2-second connect limit from quick() stays and shows up in
  // an error text checked further down.
  auto seams = quick();
  seams.io_timeout = 10s;
  return seams;
}

// Puts a fixed address list in place of the name lookup. The host and port passed to the resolver
// are ignored, so the settings can name a host that does not exist while the connection goes to
// loopback. An empty list is returned as a successful lookup with no addresses.
imap_client::ConnectSeams resolving(std::vector<imap_client::Endpoint> endpoints) {
  auto seams = patient();
  seams.resolve = [endpoints](const std::string&, std::uint16_t) -> Result<std::vector<imap_client::Endpoint>> {
    return endpoints;
  };
  return seams;
}

class DovecotSession : public ::testing::Test {
 protected:
  void SetUp() override { (void)test::trusted_ca(); }
  // gtest builds a new fixture object for each test, so each one calls start_dovecot anew and
  // drops its server at the end. Members are built before SetUp runs.
  std::unique_ptr<test::DovecotServer> dovecot = test::start_dovecot();

  // Returns the log from "Login: user=<name>" up to the end of that line, or an empty string if
  // there is no such login yet. With several logins of one user, the first one counts.
  std::string login_line(const std::string& user) const {
    const std::string log = dovecot->log();
    const auto at = log.find("Login: user=<" + user + ">");
    if (at == std::string::npos) return {};
    return log.substr(at, log.find('\n', at) - at);
  }
};

TEST_F(DovecotSession, LogsInOverImplicitTlsAndStarttls) {
  ASSERT_TRUE(dovecot->deliver("alice", test::plain_message("a@example.com", "One", "Hello")));
  for (const auto& [security, port] : std::vector<std::pair<std::string, std::uint16_t>>{
           {"tls", dovecot->tls_port()}, {"ssl", dovecot->tls_port()}, {"starttls", dovecot->starttls_port()}}) {
    auto session = connect(test::settings_for(port, security), "alice-secret", patient());
    ASSERT_TRUE(session) << security << ": " << session.error();
    auto validity = session->select("INBOX");
    ASSERT_TRUE(validity) << validity.error();
    // Two layers: the Result says that SELECT worked, the optional inside it that the server also
    // sent a UIDVALIDITY.
    EXPECT_TRUE(validity->has_value());
    auto uids = session->uid_search(false);
    ASSERT_TRUE(uids);
    EXPECT_EQ(*uids, std::vector<std::uint32_t>{1});
    auto fetched = session->uid_fetch(*uids, imap_client::FetchItems::bodies);
    ASSERT_TRUE(fetched) << fetched.error();
    ASSERT_EQ(fetched->size(), 1u);
    EXPECT_NE((*fetched)[0].body->find("Hello"), std::string::npos);
    // The three rounds fetch the same message, so from the second round on this would also fail if
    // an earlier fetch had marked it as read.
    EXPECT_FALSE((*fetched)[0].seen);
    session->logout();
  }
  EXPECT_NE(login_line("alice").find(", TLS"), std::string::npos) << dovecot->log();
  // BODY.PEEK leaves the message unread on the server.
  EXPECT_EQ(dovecot->flags_of("alice", 1).find("\\Seen"), std::string::npos);
}

// The server's certificate is one that the login test accepts. Here the settings ask for
// imap.elsewhere.test and resolving() leads that name to loopback, so the host name is what fails
// to match.
TEST_F(DovecotSession, RefusesAnotherHostsCertificateBeforeLogin) {
  for (const auto& [security, port, prefix] : std::vector<std::tuple<std::string, std::uint16_t, std::string>>{
           {"tls", dovecot->tls_port(), "Unable to establish IMAP TLS: "},
           {"starttls", dovecot->starttls_port(), "Unable to establish IMAP STARTTLS: "}}) {
    auto settings = test::settings_for(port, security, "alice", "imap.elsewhere.test");
    auto session = connect(settings, "alice-secret", resolving({test::loopback(port)}));
    ASSERT_FALSE(session) << security;
    EXPECT_TRUE(session.error().starts_with(prefix)) << session.error();
    EXPECT_NE(session.error().find("certificate"), std::string::npos) << session.error();
  }
  // Dovecot logged no login for alice in either mode, so the refusal came before one could
  // succeed.
  EXPECT_EQ(login_line("alice"), "");
}

TEST(ImapSession, RefusesACertificateFromAnUnknownAuthority) {
  (void)test::trusted_ca();
  // The reverse of the test above: the name localhost is right, but the issuer is an authority of
  // its own that the client has not been told to trust.
  test::TestCertificates stranger;
  auto dovecot = test::start_dovecot(stranger.issue("localhost", {"DNS:localhost"}));
  for (const auto& [security, port] : std::vector<std::pair<std::string, std::uint16_t>>{
           {"tls", dovecot->tls_port()}, {"starttls", dovecot->starttls_port()}}) {
    auto session = connect(test::settings_for(port, security), "alice-secret", patient());
    ASSERT_FALSE(session);
    EXPECT_NE(session.error().find("certificate"), std::string::npos) << session.error();
  }
  EXPECT_EQ(dovecot->log().find("Login: user=<alice>"), std::string::npos);
}

// A session process trusts what the environment's SSL_CERT_FILE names; naming the system bundle
// itself is no change (the system store is then read from its folder).
TEST(ImapSession, TheSessionProcessTrustsTheBundleTheEnvironmentNames) {
  (void)test::trusted_ca();
  test::TestCertificates own;
  auto dovecot = test::start_dovecot(own.issue("localhost", {"DNS:localhost"}));
  test::ScopedEnv no_anchors("QUILLMARSH_IMAP_CA_FILE", "");
  const auto settings = test::settings_for(dovecot->tls_port(), "tls");
  {
    // Lives only in this block, so the variable is set before the session process starts and no
    // longer names this bundle for the second attempt.
    test::ScopedEnv bundle("SSL_CERT_FILE", own.ca_file());
    auto session = imap_client::connect_in_child(settings, "alice-secret", patient());
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(session->logout()) << "logout";
  }
  // Same server, settings and password as before; only the bundle named by the variable differs,
  // so the refusal must come from what the new process trusts.
  test::ScopedEnv system_bundle("SSL_CERT_FILE", X509_get_default_cert_file());
  auto refused = imap_client::connect_in_child(settings, "alice-secret", patient());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Unable to establish IMAP TLS: ")) << refused.error();
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
}

TEST_F(DovecotSession, WrongPasswordGivesTheServersAnswer) {
  auto session = connect(test::settings_for(dovecot->tls_port(), "tls"), "wrong", patient());
  ASSERT_FALSE(session);
  // The prefix sets a refused login apart from connect and TLS failures, which have prefixes of
  // their own.
  EXPECT_TRUE(session.error().starts_with("IMAP authentication failed: ")) << session.error();
  EXPECT_NE(session.error().find("uthentication failed"), std::string::npos) << session.error();
}

TEST_F(DovecotSession, TriesTheNextAddressWhenTheFirstRefuses) {
  auto closed = test::loopback(0);
  {
    // A port nobody listens on: bound, then closed again.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&closed.address), closed.length);
    socklen_t len = sizeof closed.address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&closed.address), &len);
    close(fd);
  }
  // The dead address comes first, so a session can only come from going on to the second one.
  auto session = connect(test::settings_for(dovecot->tls_port(), "tls"), "alice-secret",
                         resolving({closed, test::loopback(dovecot->tls_port())}));
  EXPECT_TRUE(session) << session.error();
  auto none = connect(test::settings_for(dovecot->tls_port(), "tls"), "alice-secret", resolving({closed}));
  ASSERT_FALSE(none);
  // The 2 seconds are the connect_timeout that patient() keeps from quick(). The wording is the
  // same when the address refuses at once and no time runs out.
  EXPECT_TRUE(none.error().starts_with("Unable to connect to the IMAP server within 2 seconds: ")) << none.error();
  auto empty = connect(test::settings_for(dovecot->tls_port(), "tls"), "alice-secret", resolving({}));
  EXPECT_EQ(empty.error(), "The IMAP server did not resolve to a network address.");
}

// The values lie just below, just above and far below the range 1 to 65535. Cut down to 16 bits,
// 65536 would become 0 and -993 would become 64543, so the message has to show the number as it
// was given.
TEST(ImapSession, APortOutsideTheTcpRangeIsRefusedBeforeAnyConnection) {
  for (std::int64_t port : {0, 65536, -993}) {
    auto settings = test::settings_for(993, "tls");
    settings.port = port;
    auto session = connect(settings, "pw", quick());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "Unable to resolve the IMAP server: " + std::to_string(port) + " is not a TCP port");
  }
}

TEST(ImapSession, UnsupportedModeIsReportedOnlyAfterTheServerWasReached) {
  for (std::string mode : {"TLS", "", "none"}) {
    // A new peer for each mode, since one peer serves a single connection. Its empty function
    // closes the connection right after accepting it, so nothing is ever said in IMAP.
    LoopbackPeer peer([](PeerLink&, std::vector<std::string>&) {});
    auto session = connect(test::settings_for(peer.port(), mode), "pw", quick());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "Unsupported IMAP security mode: " + mode);
  }
}

TEST(ImapSession, PeersThatMisbehaveBeforeLogin) {
  (void)test::localhost_certificate();  // made here, not in a peer's thread during a handshake
  struct Case {
    const char* name;
    std::string security;
    std::function<void(PeerLink&, std::vector<std::string>&)> serve;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"no greeting", "tls",
       [](PeerLink& link, std::vector<std::string>& lines) {
         // After the handshake the peer sends nothing and waits in read_line, so the client has to
         // give up by its own io_timeout.
         if (!link.start_tls()) return;
         lines.push_back(link.read_line());
       },
       "Unable to read the IMAP server greeting: "},
      {"STARTTLS refused", "starttls",
       [](PeerLink& link, std::vector<std::string>& lines) {
         link.send("* OK ready\r\n");
         // Refuses each command, whatever the client asks first, until the client hangs up and
         // read_line returns an empty string.
         for (std::string line; !(line = link.read_line()).empty();) {
           lines.push_back(line);
           link.send(PeerLink::tag_of(line) + " NO not here\r\n");
         }
       },
       "Unable to establish IMAP STARTTLS: "},
      {"PREAUTH greeting", "starttls",
       [](PeerLink& link, std::vector<std::string>& lines) {
         // PREAUTH says the session is already logged in, while IMAP allows STARTTLS only before
         // login. The client must give up rather than go on in clear text, even though this peer
         // answers OK to each command.
         link.send("* PREAUTH welcome\r\n");
         for (std::string line; !(line = link.read_line()).empty();) {
           lines.push_back(line);
           link.send(PeerLink::tag_of(line) + " OK fine\r\n");
         }
       },
       "Unable to establish IMAP STARTTLS: "},
      {"clear text after the STARTTLS answer", "starttls",
       [](PeerLink& link, std::vector<std::string>& lines) {
         link.send("* OK ready\r\n");
         std::string line = link.read_line();
         lines.push_back(line);
         // Both lines go out in one write, so the second can reach the client's buffer before the
         // handshake starts. Taken over into the TLS session, that clear text would pass for an
         // answer that came encrypted.
         link.send(PeerLink::tag_of(line) + " OK go\r\n* OK injected\r\n");
         lines.push_back(link.read_line());
       },
       "Unable to establish IMAP STARTTLS: "},
  };
  for (const auto& c : cases) {
    LoopbackPeer peer(c.serve);
    auto started = std::chrono::steady_clock::now();
    auto session = connect(test::settings_for(peer.port(), c.security), "pw", quick());
    ASSERT_FALSE(session) << c.name;
    EXPECT_TRUE(session.error().starts_with(c.prefix)) << c.name << ": " << session.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;  // the 1-second wait, not 30
    session = fail(std::string());  // closes our end so the peer's thread ends
    for (const auto& line : peer.lines()) EXPECT_EQ(line.find("LOGIN"), std::string::npos) << c.name << ": " << line;
  }
}

TEST(ImapSession, DropMidFetchFailsTheFetch) {
  (void)test::localhost_certificate();
  // Knows just enough IMAP for this test: LOGIN, SELECT and FETCH get an answer, other commands
  // get none.
  LoopbackPeer peer([](PeerLink& link, std::vector<std::string>&) {
    if (!link.start_tls()) return;
    link.send("* OK ready\r\n");
    for (std::string line; !(line = link.read_line()).empty();) {
      const std::string tag = PeerLink::tag_of(line);
      if (line.find("LOGIN") != std::string::npos) link.send(tag + " OK in\r\n");
      if (line.find("SELECT") != std::string::npos) link.send("* OK [UIDVALIDITY 5] ok\r\n" + tag + " OK done\r\n");
      if (line.find("FETCH") != std::string::npos) {
        // Announces 500 bytes but sends only the 13 of the From line, then ends without a TLS
        // closing message. The client must report a failure and not pass the short body on as a
        // whole message.
        link.send("* 1 FETCH (UID 1 FLAGS () BODY[] {500}\r\nFrom: a@b.c\r\n");
        return;  // gone in the middle of the literal
      }
    }
  });
  auto session = connect(test::settings_for(peer.port(), "tls"), "pw", quick());
  ASSERT_TRUE(session) << session.error();
  auto validity = session->select("INBOX");
  ASSERT_TRUE(validity);
  EXPECT_EQ(*validity, std::optional<std::uint32_t>(5));
  auto fetched = session->uid_fetch({1}, imap_client::FetchItems::bodies);
  EXPECT_FALSE(fetched);
}

}  // namespace
