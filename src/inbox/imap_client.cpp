#include "inbox/imap_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libetpan/libetpan.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/imap_utf7.hpp"
#include "inbox/imap_response_guard.hpp"

namespace quillmarsh::imap_client {

namespace {

using Clock = std::chrono::steady_clock;

// The slowest answer we wait for: a response that keeps coming is given this many bytes a
// millisecond (16 KB/s) beyond its budget, so a server that trickles cannot hold the session.
constexpr std::uint64_t kBytesPerMillisecond = 16;

std::string seconds_text(Clock::duration span) {
  const auto whole = std::max<long long>(1, std::chrono::round<std::chrono::seconds>(span).count());
  return std::to_string(whole) + (whole == 1 ? " second" : " seconds");
}

// The socket under libetpan's stream: plain until TLS is started on it, then through OpenSSL. The
// socket is non-blocking; every wait is a poll bounded by the idle time-out, the command's deadline
// and the session's, and every byte read passes the response guard first.
struct Link {
  int fd = -1;
  SSL* ssl = nullptr;
  int last_errno = 0;
  std::string failure;  // why the stream was ended on our side, in our words
  ResponseGuard guard;
  std::chrono::milliseconds io_timeout{30000};
  std::chrono::milliseconds response_budget{120000};
  Clock::time_point session_deadline = Clock::time_point::max();
  Clock::time_point command_started = Clock::now();
  std::uint64_t command_bytes = 0;
  // Replaying: the server's bytes come from here, its end being a closed connection.
  bool replaying = false;
  std::string replay;
  std::size_t replayed = 0;
  // What arrived and libetpan has not been given: the rest of a line that announces a literal, held
  // until the literal's bytes are all here (the guard says how far libetpan may read). Pieces, so
  // that what is held grows with what arrives and is freed as libetpan takes it.
  std::deque<std::string> held;
  std::size_t held_front_taken = 0;
  std::uint64_t handed_on = 0;

  bool holding() const { return !held.empty(); }
  void hold(const char* bytes, std::size_t size) {
    constexpr std::size_t kPiece = 64 * 1024;
    while (size > 0) {
      if (held.empty() || held.back().size() == kPiece) held.emplace_back().reserve(kPiece);
      const std::size_t part = std::min(size, kPiece - held.back().size());
      held.back().append(bytes, part);
      bytes += part;
      size -= part;
    }
  }
  // Copies into `buffer` what libetpan may read of what is held; 0 when nothing may go on yet.
  std::size_t hand_on(char* buffer, std::size_t size) {
    std::size_t given = 0;
    std::size_t allowed = static_cast<std::size_t>(std::min<std::uint64_t>(size, guard.releasable() - handed_on));
    while (allowed > 0 && !held.empty()) {
      const std::string& front = held.front();
      const std::size_t part = std::min(allowed, front.size() - held_front_taken);
      std::memcpy(buffer + given, front.data() + held_front_taken, part);
      given += part;
      allowed -= part;
      held_front_taken += part;
      if (held_front_taken == front.size()) {
        held.pop_front();
        held_front_taken = 0;
      }
    }
    handed_on += given;
    return given;
  }

  void begin_command(std::size_t expected_untagged = 0) {
    guard.command_sent(expected_untagged);
    command_started = Clock::now();
    command_bytes = 0;
  }
  Clock::time_point command_deadline() const {
    return command_started + response_budget + std::chrono::milliseconds(command_bytes / kBytesPerMillisecond);
  }
  int end(std::string why) {
    if (failure.empty()) failure = std::move(why);
    return -1;
  }

  // Waits until the socket can be read (or written); false, with the reason kept, when a time-out
  // or deadline comes first.
  bool wait(bool for_write) {
    for (;;) {
      const auto now = Clock::now();
      const auto idle = now + io_timeout;
      const auto command = command_deadline();
      const auto until = std::min({idle, command, session_deadline});
      if (until <= now) return timed_out(until, idle, command);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
      const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) {
        last_errno = errno;
        return false;
      }
      if (ready == 0 && Clock::now() >= until) return timed_out(until, idle, command);
    }
  }

 private:
  bool timed_out(Clock::time_point until, Clock::time_point idle, Clock::time_point command) {
    if (until == session_deadline) {
      end("the account's synchronization did not finish within its time limit");
    } else if (until == command && command < idle) {
      end("the server did not finish its answer within " + seconds_text(command - command_started));
    } else {
      end("the server sent nothing for " + seconds_text(io_timeout));
    }
    return false;
  }
};

// One TLS call on the non-blocking socket, waiting as OpenSSL asks; <= 0 is the end (reason kept).
template <class F>
int tls_call(Link& link, F call) {
  for (;;) {
    errno = 0;
    const int result = call();
    if (result > 0) return result;
    const int error = SSL_get_error(link.ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (!link.wait(error == SSL_ERROR_WANT_WRITE)) return -1;
      continue;
    }
    if (error == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    link.last_errno = errno;
    return -1;
  }
}

// The next bytes from the server into `buffer`: >0 their count, 0 its end, <0 a failure (reason kept).
ssize_t receive(Link& link, char* buffer, size_t size) {
  if (link.replaying) {
    const auto got = std::min(size, link.replay.size() - link.replayed);
    std::memcpy(buffer, link.replay.data() + link.replayed, got);
    link.replayed += got;
    return static_cast<ssize_t>(got);
  }
  if (link.ssl) {
    const int length = static_cast<int>(std::min<size_t>(size, 1 << 30));
    return tls_call(link, [&] { return SSL_read(link.ssl, buffer, length); });
  }
  for (;;) {
    const ssize_t got = recv(link.fd, buffer, size, 0);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && link.wait(false)) continue;
    if (link.failure.empty()) link.last_errno = errno;
    return -1;
  }
}

ssize_t link_read(mailstream_low* low, void* buffer, size_t size) {
  auto* link = static_cast<Link*>(low->data);
  auto* out = static_cast<char*>(buffer);
  for (;;) {
    if (!link->failure.empty()) return -1;
    if (const std::size_t given = link->hand_on(out, size); given > 0) return static_cast<ssize_t>(given);
    // Nothing may go on yet: read on. Straight into libetpan's buffer unless a literal is held.
    char piece[16384];
    char* into = link->holding() ? piece : out;
    const ssize_t got = receive(*link, into, link->holding() ? sizeof piece : std::min(size, sizeof piece));
    // An end of stream is never a clean end here: libetpan would read on in a cut line or literal.
    if (got == 0) return link->end("the connection was closed");
    if (got < 0) return -1;
    const auto bytes = std::string_view(into, static_cast<size_t>(got));
    if (auto checked = link->guard.feed(bytes); !checked) return link->end(checked.error());
    link->command_bytes += static_cast<std::uint64_t>(got);
    if (!link->holding()) {
      // Straight through, but for what follows the end of a line that announces a literal.
      const auto passed = static_cast<std::size_t>(link->guard.releasable() - link->handed_on);
      link->handed_on += passed;
      link->hold(into + passed, bytes.size() - passed);
      if (passed > 0) return static_cast<ssize_t>(passed);
    } else {
      link->hold(into, bytes.size());
    }
  }
}

ssize_t link_write(mailstream_low* low, const void* buffer, size_t size) {
  auto* link = static_cast<Link*>(low->data);
  if (!link->failure.empty()) return -1;
  if (link->replaying) return static_cast<ssize_t>(size);
  if (link->ssl) {
    const int length = static_cast<int>(std::min<size_t>(size, 1 << 30));
    const int sent = tls_call(*link, [&] { return SSL_write(link->ssl, buffer, length); });
    return sent > 0 ? sent : -1;
  }
  for (;;) {
    const ssize_t sent = send(link->fd, buffer, size, MSG_NOSIGNAL);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && link->wait(true)) continue;
    if (link->failure.empty()) link->last_errno = errno;
    return -1;
  }
}

int link_close(mailstream_low* low) {
  auto* link = static_cast<Link*>(low->data);
  if (link->fd >= 0) ::close(link->fd);
  link->fd = -1;
  return 0;
}

int link_fd(mailstream_low* low) { return static_cast<Link*>(low->data)->fd; }

void link_free(mailstream_low* low) {
  auto* link = static_cast<Link*>(low->data);
  if (link->ssl) SSL_free(link->ssl);
  if (link->fd >= 0) ::close(link->fd);
  delete link;
  std::free(low);
}

void link_cancel(mailstream_low*) {}
struct mailstream_cancel* link_get_cancel(mailstream_low*) { return nullptr; }
carray* link_chain(mailstream_low*) { return nullptr; }
int link_idle(mailstream_low*) { return -1; }

mailstream_low_driver kLinkDriver = {
    link_read, link_write, link_close, link_fd, link_free, link_cancel, link_get_cancel, link_chain,
    link_idle, link_idle, link_idle,
};

void process_wide_setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A peer that goes away must end a write with an error, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    (void)extra_trust_anchors();
  });
}

std::string errno_text(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) return "the server sent nothing within the time allowed";
  if (error == 0) return "the connection was closed";
  if (error == ENOMEM) return std::string(kTooMuchMemory);
  return std::strerror(error);
}

std::string openssl_errors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    if (ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE) {
      ERR_clear_error();
      return std::string(kTooMuchMemory);
    }
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

bool is_loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

bool is_ip_literal(const std::string& host) {
  in6_addr scratch{};
  return inet_pton(AF_INET, host.c_str(), &scratch) == 1 || inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SharedContext = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Whether `dir` holds certificates under their hashed names, as OpenSSL looks them up.
bool has_hashed_names(const std::filesystem::path& dir) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() == 10 && name.ends_with(".0") &&
        std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      return true;
    }
  }
  return false;
}

// Whether an environment setting leaves a default trust path as it is: unset, or naming the default
// file or folder itself (desktops and containers often set SSL_CERT_FILE to the system bundle).
bool names_default_path(const char* setting, const char* default_path) {
  if (!setting || !*setting) return true;
  struct stat named {}, fallback {};
  return ::stat(setting, &named) == 0 && ::stat(default_path, &fallback) == 0 && named.st_dev == fallback.st_dev &&
         named.st_ino == fallback.st_ino;
}

// The system trust store. Its hashed directory when it has one, read one certificate at a time as
// a chain needs it: every session process loads the store afresh, and the whole bundle costs
// tens of milliseconds. Otherwise (or when the environment names other places) the default paths.
bool load_system_trust(SSL_CTX* ctx) {
  const bool overridden =
      !names_default_path(std::getenv(X509_get_default_cert_file_env()), X509_get_default_cert_file()) ||
      !names_default_path(std::getenv(X509_get_default_cert_dir_env()), X509_get_default_cert_dir());
  if (!overridden && has_hashed_names(X509_get_default_cert_dir()) &&
      SSL_CTX_load_verify_dir(ctx, X509_get_default_cert_dir()) == 1) {
    return true;
  }
  return SSL_CTX_set_default_verify_paths(ctx) == 1;
}

Result<SharedContext> make_tls_context(bool with_extra_anchors) {
  SharedContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(openssl_errors());
  if (!load_system_trust(ctx.get())) return fail(openssl_errors());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const std::string& extra = extra_trust_anchors();
  if (with_extra_anchors && !extra.empty()) {
    BIO* bio = BIO_new_mem_buf(extra.data(), static_cast<int>(extra.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the PEM text reads as an error
  }
  return ctx;
}

// Loading the system trust store is costly: one context per kind for the life of the process
// (contexts are safe to share between threads once made).
const Result<SharedContext>& tls_context(bool loopback_peer) {
  if (loopback_peer) {
    static const Result<SharedContext> with_anchors = make_tls_context(true);
    return with_anchors;
  }
  static const Result<SharedContext> system_only = make_tls_context(false);
  return system_only;
}

// The handshake on the connected socket, with the chain and the host name (or IP literal) checked.
Status start_tls(Link& link, const std::string& host, bool loopback_peer) {
  const auto& ctx = tls_context(loopback_peer);
  if (!ctx) return fail("the TLS client could not be set up: " + ctx.error());
  SSL* ssl = SSL_new(ctx->get());
  if (!ssl) return fail(openssl_errors());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, host.c_str());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  SSL_set_fd(ssl, link.fd);
  link.ssl = ssl;
  if (tls_call(link, [ssl] { return SSL_connect(ssl); }) != 1) {
    link.ssl = nullptr;
    const long verify = SSL_get_verify_result(ssl);
    std::string cause;
    if (verify != X509_V_OK) {
      cause = std::string("the server's certificate was refused: ") + X509_verify_cert_error_string(verify);
    } else if (!link.failure.empty()) {
      cause = link.failure;
    } else {
      cause = openssl_errors();
      if (cause.empty()) cause = errno_text(link.last_errno);
    }
    SSL_free(ssl);
    return fail(cause);
  }
  return {};
}

Result<std::vector<Endpoint>> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (code != 0) return fail("Unable to resolve the IMAP server: " + std::string(gai_strerror(code)));
  std::vector<Endpoint> endpoints;
  for (addrinfo* a = found; a; a = a->ai_next) {
    Endpoint e;
    std::memcpy(&e.address, a->ai_addr, a->ai_addrlen);
    e.length = a->ai_addrlen;
    endpoints.push_back(e);
  }
  freeaddrinfo(found);
  return endpoints;
}

// A connect that gives up after `timeout`; the socket is blocking again afterwards.
Result<int> connect_with_timeout(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
  const int fd = socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0) {
    if (errno != EINPROGRESS) {
      const int error = errno;
      ::close(fd);
      return fail(std::strerror(error));
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) {
      ::close(fd);
      return fail(ready == 0 ? "the connection attempt timed out" : std::strerror(errno));
    }
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      ::close(fd);
      return fail(std::strerror(error));
    }
  }
  return fd;  // left non-blocking: every wait on it is a bounded poll
}

bool set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

struct ImapSession::State {
  mailimap* imap = nullptr;
  Link* link = nullptr;  // owned by the stream inside `imap`
  ~State() {
    if (imap) mailimap_free(imap);
  }

  // Our words for what libetpan reports only as a code, with the server's own text when it gave one.
  std::string cause(int code) const {
    std::string text;
    switch (code) {
      case MAILIMAP_ERROR_STREAM:
        if (link && !link->failure.empty()) return link->failure;
        text = "the connection failed (" + errno_text(link ? link->last_errno : 0) + ")";
        break;
      case MAILIMAP_ERROR_PARSE:
        if (link && !link->failure.empty()) return link->failure;
        text = "the server's answer could not be read";
        break;
      case MAILIMAP_ERROR_CONNECTION_REFUSED:
      case MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION:
        text = "the server refused the connection";
        break;
      case MAILIMAP_ERROR_MEMORY:
        return std::string(kTooMuchMemory);
      case MAILIMAP_ERROR_BAD_STATE:
        text = "the session is not in a state that allows this command";
        break;
      default:
        text = "the server refused the command";
        break;
    }
    if (code != MAILIMAP_ERROR_STREAM && imap && imap->imap_response && *imap->imap_response) {
      text += ": ";
      text += imap->imap_response;
    }
    return text;
  }

  // Whether the server's last answer refused a session because the login has all it may have.
  bool refused_for_connections() const {
    if (!imap) return false;
    if (imap->imap_response_info && imap->imap_response_info->rsp_atom &&
        strcasecmp(imap->imap_response_info->rsp_atom, "LIMIT") == 0) {
      return true;
    }
    if (!imap->imap_response) return false;
    std::string said(imap->imap_response);
    for (char& c : said) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view words : {"maximum number of connections", "too many simultaneous connections",
                                   "too many connections", "too many concurrent connections"}) {
      if (said.find(words) != std::string::npos) return true;
    }
    return false;
  }
};

namespace {

// The session's state over `link`, which the stream owns from here on (and frees, closing its
// socket); the stream is not connected yet.
Result<std::pair<std::unique_ptr<ImapSession::State>, mailstream*>> open_stream(Link* link) {
  auto state = std::make_unique<ImapSession::State>();
  mailstream_low* low = mailstream_low_new(link, &kLinkDriver);
  if (!low) {
    if (link->fd >= 0) ::close(link->fd);
    delete link;
    return fail("Unable to read the IMAP server greeting: " + std::string(kTooMuchMemory));
  }
  mailstream* stream = mailstream_new(low, 8192);
  state->imap = mailimap_new(0, nullptr);
  if (!stream || !state->imap) {
    if (stream) mailstream_close(stream); else mailstream_low_free(low);
    return fail("Unable to read the IMAP server greeting: " + std::string(kTooMuchMemory));
  }
  state->link = link;
  return std::pair{std::move(state), stream};
}

}  // namespace

ImapSession::ImapSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
ImapSession::ImapSession(ImapSession&&) noexcept = default;
ImapSession& ImapSession::operator=(ImapSession&&) noexcept = default;
ImapSession::~ImapSession() = default;

const std::string& extra_trust_anchors() {
  static const std::string anchors = [] {
    const char* path = std::getenv("QUILLMARSH_IMAP_CA_FILE");
    if (!path || !*path) return std::string();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  return anchors;
}

Result<ImapSession> connect(const ImapConnectionSettings& settings, const std::string& password,
                            const ConnectSeams& seams) {
  process_wide_setup();
  if (settings.port < 1 || settings.port > 65535) {
    return fail("Unable to resolve the IMAP server: " + std::to_string(settings.port) + " is not a TCP port");
  }
  const auto port = static_cast<std::uint16_t>(settings.port);
  auto endpoints = seams.resolve ? seams.resolve(settings.host, port) : resolve(settings.host, port);
  if (!endpoints) {
    if (endpoints.error().starts_with("Unable to resolve")) return fail(endpoints.error());
    return fail("Unable to resolve the IMAP server: " + endpoints.error());
  }
  if (endpoints->empty()) return fail("The IMAP server did not resolve to a network address.");

  int fd = -1;
  Endpoint used;
  std::string last_error = "connection failed";
  for (const auto& endpoint : *endpoints) {
    auto connect_timeout = seams.connect_timeout;
    if (seams.deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(seams.deadline - Clock::now());
      if (left.count() <= 0) {
        last_error = "the account's synchronization did not finish within its time limit";
        break;
      }
      connect_timeout = std::min(connect_timeout, left);
    }
    auto connected = connect_with_timeout(endpoint, connect_timeout);
    if (connected) {
      fd = *connected;
      used = endpoint;
      break;
    }
    last_error = connected.error();
  }
  const auto connect_seconds = std::chrono::duration_cast<std::chrono::seconds>(seams.connect_timeout).count();
  if (fd < 0) {
    return fail("Unable to connect to the IMAP server within " + std::to_string(connect_seconds) +
                " seconds: " + last_error);
  }
  if (!set_timeout(fd, SO_RCVTIMEO, seams.io_timeout)) {
    const int error = errno;
    ::close(fd);
    return fail("Unable to configure the IMAP read timeout: " + std::string(std::strerror(error)));
  }
  if (!set_timeout(fd, SO_SNDTIMEO, seams.io_timeout)) {
    const int error = errno;
    ::close(fd);
    return fail("Unable to configure the IMAP write timeout: " + std::string(std::strerror(error)));
  }

  const bool implicit = settings.security == "tls" || settings.security == "ssl";
  const bool starttls = settings.security == "starttls";
  if (!implicit && !starttls) {
    ::close(fd);
    return fail("Unsupported IMAP security mode: " + settings.security);
  }
  const bool loopback_peer = is_loopback(used.address);
  // Only the trust this peer is checked against is loaded (a session process serves one peer).
  if (const auto& context = tls_context(loopback_peer); !context) {
    ::close(fd);
    return fail("Unable to configure IMAP TLS: " + context.error());
  }

  auto* link = new Link();
  link->fd = fd;
  link->guard = ResponseGuard(seams.limits);
  link->io_timeout = seams.io_timeout;
  link->response_budget = seams.response_budget();
  link->session_deadline = seams.deadline;
  link->begin_command();  // the handshake and the greeting
  auto opened = open_stream(link);
  if (!opened) return fail(opened.error());
  auto state = std::move(opened->first);
  mailstream* stream = opened->second;

  if (implicit) {
    if (auto tls = start_tls(*link, settings.host, loopback_peer); !tls) {
      mailstream_close(stream);
      return fail("Unable to establish IMAP TLS: " + tls.error());
    }
  }
  const int greeting = mailimap_connect(state->imap, stream);  // the session owns the stream now
  if (greeting != MAILIMAP_NO_ERROR_NON_AUTHENTICATED && greeting != MAILIMAP_NO_ERROR_AUTHENTICATED) {
    if (greeting != MAILIMAP_ERROR_STREAM && state->refused_for_connections()) return fail(std::string(kNoMoreConnections));
    return fail("Unable to read the IMAP server greeting: " + state->cause(greeting));
  }
  if (starttls) {
    // A PREAUTH greeting leaves no place for STARTTLS: the session would stay in the clear.
    if (greeting == MAILIMAP_NO_ERROR_AUTHENTICATED) {
      return fail("Unable to establish IMAP STARTTLS: the server authenticated the connection before STARTTLS");
    }
    link->begin_command();
    const int answer = mailimap_starttls(state->imap);
    if (answer != MAILIMAP_NO_ERROR) {
      return fail("Unable to establish IMAP STARTTLS: " + state->cause(answer));
    }
    // Bytes already read after the STARTTLS answer came in the clear: never take them as TLS data.
    if (state->imap->imap_stream->read_buffer_len != 0 || link->holding()) {
      return fail("Unable to establish IMAP STARTTLS: the server sent data before the TLS handshake");
    }
    if (auto tls = start_tls(*link, settings.host, loopback_peer); !tls) {
      return fail("Unable to establish IMAP STARTTLS: " + tls.error());
    }
  }
  link->begin_command();
  const int login = mailimap_login(state->imap, settings.username.c_str(), password.c_str());
  if (login != MAILIMAP_NO_ERROR) {
    if (login != MAILIMAP_ERROR_STREAM && state->refused_for_connections()) return fail(std::string(kNoMoreConnections));
    return fail("IMAP authentication failed: " + state->cause(login));
  }
  return ImapSession(std::move(state));
}

Result<ImapSession> replayed_session(std::string replies, const ResponseLimits& limits) {
  auto* link = new Link();
  link->replaying = true;
  link->replay = std::move(replies);
  link->guard = ResponseGuard(limits);
  auto opened = open_stream(link);
  if (!opened) return fail(opened.error());
  auto state = std::move(opened->first);
  mailstream* stream = opened->second;
  link->begin_command();
  const int greeting = mailimap_connect(state->imap, stream);
  if (greeting != MAILIMAP_NO_ERROR_NON_AUTHENTICATED && greeting != MAILIMAP_NO_ERROR_AUTHENTICATED) {
    return fail("Unable to read the IMAP server greeting: " + state->cause(greeting));
  }
  link->begin_command();
  const int login = mailimap_login(state->imap, "user", "password");
  if (login != MAILIMAP_NO_ERROR) return fail("IMAP authentication failed: " + state->cause(login));
  return ImapSession(std::move(state));
}

Result<std::optional<std::uint32_t>> ImapSession::select(const std::string& mailbox) {
  // Names are Unicode everywhere but here: the server reads them in modified UTF-7.
  auto wire = imap_utf7::encode(mailbox);
  if (!wire) return fail(wire.error());
  state_->link->begin_command();
  const int code = mailimap_select(state_->imap, wire->c_str());
  if (code != MAILIMAP_NO_ERROR) return fail(state_->cause(code));
  std::optional<std::uint32_t> validity;
  if (state_->imap->imap_selection_info && state_->imap->imap_selection_info->sel_uidvalidity != 0) {
    validity = state_->imap->imap_selection_info->sel_uidvalidity;
  }
  return validity;
}

Result<std::vector<std::uint32_t>> ImapSession::uid_search(bool unseen) {
  mailimap_search_key* key =
      unseen ? mailimap_search_key_new(MAILIMAP_SEARCH_KEY_UNSEEN, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                       nullptr, nullptr, nullptr)
             : mailimap_search_key_new_all();
  clist* found = nullptr;
  state_->link->begin_command();
  const int code = mailimap_uid_search(state_->imap, nullptr, key, &found);
  mailimap_search_key_free(key);
  if (code != MAILIMAP_NO_ERROR) return fail(state_->cause(code));
  std::vector<std::uint32_t> uids;
  if (found) {
    for (clistiter* it = clist_begin(found); it; it = clist_next(it)) {
      uids.push_back(*static_cast<std::uint32_t*>(clist_content(it)));
    }
    mailimap_search_result_free(found);
  }
  std::ranges::sort(uids);
  return uids;
}

namespace {

void read_flags(mailimap_msg_att_dynamic* dynamic, FetchedMessage& message) {
  // An empty "FLAGS ()" arrives as no list at all.
  if (!dynamic || !dynamic->att_list) return;
  for (clistiter* it = clist_begin(dynamic->att_list); it; it = clist_next(it)) {
    auto* fetched = static_cast<mailimap_flag_fetch*>(clist_content(it));
    if (!fetched || fetched->fl_type != MAILIMAP_FLAG_FETCH_OTHER || !fetched->fl_flag) continue;
    const mailimap_flag* flag = fetched->fl_flag;
    if (flag->fl_type == MAILIMAP_FLAG_SEEN) message.seen = true;
    if (flag->fl_type == MAILIMAP_FLAG_FLAGGED) message.flagged = true;
    if (flag->fl_type == MAILIMAP_FLAG_EXTENSION && flag->fl_data.fl_extension) {
      if (strcasecmp(flag->fl_data.fl_extension, "Seen") == 0) message.seen = true;
      if (strcasecmp(flag->fl_data.fl_extension, "Flagged") == 0) message.flagged = true;
    }
  }
}

// At most `kLongestEnvelopeText` bytes, cut before a UTF-8 sequence; control characters as spaces.
std::string envelope_text(const char* text) {
  if (!text) return {};
  std::string out(text, strnlen(text, kLongestEnvelopeText + 1));
  if (out.size() > kLongestEnvelopeText) {
    std::size_t end = kLongestEnvelopeText;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
  }
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

void read_envelope(const mailimap_envelope* envelope, FetchedMessage& message) {
  if (!envelope) return;
  message.subject = envelope_text(envelope->env_subject);
  if (!envelope->env_from || !envelope->env_from->frm_list) return;
  clistiter* first = clist_begin(envelope->env_from->frm_list);
  const auto* address = first ? static_cast<const mailimap_address*>(clist_content(first)) : nullptr;
  if (!address) return;
  std::string mailbox = address->ad_mailbox_name ? address->ad_mailbox_name : "";
  if (address->ad_host_name) mailbox += std::string("@") + address->ad_host_name;
  std::string sender = address->ad_personal_name ? address->ad_personal_name : "";
  if (!mailbox.empty()) sender += sender.empty() ? mailbox : " <" + mailbox + ">";
  message.sender = envelope_text(sender.c_str());
}

}  // namespace

Result<std::vector<FetchedMessage>> ImapSession::uid_fetch(const std::vector<std::uint32_t>& uids, FetchItems items) {
  std::vector<FetchedMessage> messages;
  if (uids.empty()) return messages;
  mailimap_set* set = mailimap_set_new_empty();
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    mailimap_set_add_interval(set, uids[i], uids[j]);
    i = j + 1;
  }
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  if (items == FetchItems::envelopes) {
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_envelope());
  } else {
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_flags());
  }
  if (items == FetchItems::flags) mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_rfc822_size());
  if (items == FetchItems::bodies) {
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
  }
  clist* result = nullptr;
  state_->link->begin_command(uids.size());
  const int code = mailimap_uid_fetch(state_->imap, set, type, &result);
  mailimap_fetch_type_free(type);
  mailimap_set_free(set);
  if (code != MAILIMAP_NO_ERROR) {
    if (result) mailimap_fetch_list_free(result);
    return fail(state_->cause(code));
  }
  if (!result) return messages;
  for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
    auto* attributes = static_cast<mailimap_msg_att*>(clist_content(it));
    if (!attributes || !attributes->att_list) continue;
    FetchedMessage message;
    // An answer that names two UIDs, or brings two bodies, says nothing sure of either: it is
    // passed on without a UID, so it is dropped (and counted) like any answer to no question.
    bool ambiguous = false;
    for (clistiter* a = clist_begin(attributes->att_list); a; a = clist_next(a)) {
      auto* item = static_cast<mailimap_msg_att_item*>(clist_content(a));
      if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC) {
        read_flags(item->att_data.att_dyn, message);
      } else if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC && item->att_data.att_static) {
        const mailimap_msg_att_static* data = item->att_data.att_static;
        if (data->att_type == MAILIMAP_MSG_ATT_UID) {
          if (message.uid != 0 && message.uid != data->att_data.att_uid) ambiguous = true;
          message.uid = data->att_data.att_uid;
        }
        if (data->att_type == MAILIMAP_MSG_ATT_RFC822_SIZE && items == FetchItems::flags) {
          message.size = data->att_data.att_rfc822_size;
        }
        if (data->att_type == MAILIMAP_MSG_ATT_ENVELOPE && items == FetchItems::envelopes) {
          read_envelope(data->att_data.att_env, message);
        }
        // Only BODY[] is the message; another section (BODY[HEADER]) beside it is not.
        if (items == FetchItems::bodies && data->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && data->att_data.att_body_section &&
            data->att_data.att_body_section->sec_body_part && !data->att_data.att_body_section->sec_section) {
          if (message.body) ambiguous = true;
          message.body.emplace(data->att_data.att_body_section->sec_body_part,
                               data->att_data.att_body_section->sec_length);
        }
      }
    }
    if (ambiguous) {
      message.uid = 0;
      message.body.reset();
    }
    messages.push_back(std::move(message));
  }
  mailimap_fetch_list_free(result);
  return messages;
}

Status ImapSession::logout() {
  if (!state_ || !state_->imap) return {};
  state_->link->begin_command();
  const int code = mailimap_logout(state_->imap);
  if (code != MAILIMAP_NO_ERROR) return fail(state_->cause(code));
  return {};
}

}  // namespace quillmarsh::imap_client
