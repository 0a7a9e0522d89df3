/*
 * Checks email addresses and TXT records through DNS with c-ares. Each check turns the domain into
 * an ASCII DNS name, opens its own channel, sends one query and drives the channel with poll until
 * the callback has filled a Lookup on the caller's stack. The calling thread blocks for that time.
 * An address ends as "valid", "invalid" or "risky", the last meaning that DNS gave no clear
 * answer.
 */
#include "sending/verification.hpp"

#include <arpa/inet.h>
#include <ares.h>
#include <poll.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/address.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace quillmarsh::verification {
namespace {

constexpr int kClassIn = 1;
constexpr int kTypeMx = 15;
constexpr int kTypeTxt = 16;

// The c-ares library set-up is global, so call_once keeps threads that open their first channels
// together from running it twice.
void ensure_ares() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// `mx` has three states: true when a record was found, false when the answer listed none, and
// empty when DNS was not asked or gave no usable answer.
models::EmailVerificationResult outcome(std::string email, std::string status, std::string detail, bool syntax,
                                        std::optional<bool> mx) {
  return models::EmailVerificationResult{std::move(email), std::move(status), std::move(detail), syntax, mx};
}

// The domain as a DNS name (IDNA to ASCII), or nothing when it is not one. Host names follow the
// STD3 rules; record names such as "_quillmarsh.example.com" need the underscore they forbid.
std::optional<std::string> dns_name(const std::string& domain, bool host_name = true) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46((host_name ? UIDNA_USE_STD3_RULES : 0) | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  char out[512];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out,
                                           sizeof out, &info, &status);
  uidna_close(idna);
  // ICU reports faults in the name itself through info.errors while `status` may still say
  // success, so both are checked. A result that fills the buffer is refused too.
  if (U_FAILURE(status) || info.errors != 0 || n <= 0 || n >= static_cast<int32_t>(sizeof out)) return std::nullopt;
  return std::string(out, static_cast<std::size_t>(n));
}

// Filled by the callback through a raw pointer, so it must stay in place until the channel is
// destroyed. `done` is what ends the loop in run.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  int records = 0;
  // TXT lookups: every record's strings joined, in the order received.
  std::vector<std::string> texts;
};

void on_txt_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* lookup = static_cast<Lookup*>(arg);
  // Set before anything can fail, because an error or an unreadable answer must end the wait as
  // well.
  lookup->done = true;
  lookup->status = status;
  if (status != ARES_SUCCESS) return;
  ares_txt_ext* txt = nullptr;
  const int parsed = ares_parse_txt_reply_ext(abuf, alen, &txt);
  if (parsed != ARES_SUCCESS) {
    lookup->status = parsed;
    return;
  }
  // Each character string is one entry; record_start marks the first string of a record.
  for (ares_txt_ext* r = txt; r; r = r->next) {
    // Built with the length given, since a TXT string may contain zero bytes.
    std::string piece(reinterpret_cast<const char*>(r->txt), r->length);
    // A TXT string holds at most 255 bytes, so a 300-byte value arrives as pieces of 255 and 45
    // and is joined here. The check for an empty list keeps back() from being called on nothing.
    if (r->record_start || lookup->texts.empty()) {
      lookup->texts.push_back(std::move(piece));
    } else {
      lookup->texts.back() += piece;
    }
  }
  // c-ares allocated the list, so its own function has to free it.
  ares_free_data(txt);
}

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (status != ARES_SUCCESS) return;
  ares_mx_reply* mx = nullptr;
  const int parsed = ares_parse_mx_reply(abuf, alen, &mx);
  if (parsed != ARES_SUCCESS) {
    lookup->status = parsed;
    return;
  }
  for (ares_mx_reply* r = mx; r; r = r->next) ++lookup->records;
  ares_free_data(mx);
}

// Runs the channel until the query has answered or c-ares has given up.
void run(ares_channel channel, const Lookup& lookup) {
  // The callback runs on this thread, inside ares_process_fd or already inside ares_query; in the
  // second case the loop is not entered.
  while (!lookup.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      // Only slots marked in the mask hold a socket; the other entries of `socks` are not to be
      // read.
      if (events) fds.push_back(pollfd{socks[i], events, 0});
    }
    timeval tv{};
    timeval* wait = ares_timeout(channel, nullptr, &tv);
    // The added millisecond rounds up: 1 s and 500400 µs gives 1501. Rounded down, poll would wake
    // just before the time-out is due and loop again for nothing.
    const int ms = wait ? static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000) + 1 : 100;
    const int ready = poll(fds.data(), fds.size(), ms);
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // lets c-ares run its time-outs
      continue;
    }
    for (const pollfd& p : fds) {
      // Errors and hang-ups count as readable so that c-ares reads the socket and notices them;
      // ignored, they would make poll return at once again and again.
      const bool readable = p.revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = p.revents & POLLOUT;
      if (readable || writable) {
        ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD, writable ? p.fd : ARES_SOCKET_BAD);
      }
    }
  }
}

// A channel on the configured servers, or the reason it cannot start.
Result<ares_channel> open_channel(const ResolverOptions& options) {
  ensure_ares();
  // Checked before a channel exists, so this exit has nothing to release.
  if (auto ok = check_loopback_servers(options.servers); !ok) return std::unexpected(ok.error());
  ares_options opts{};
  opts.timeout = static_cast<int>(options.timeout.count());
  opts.tries = options.tries;
  ares_channel channel = nullptr;
  // The mask tells c-ares which fields of `opts` are set; the rest keep its defaults.
  if (int rc = ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES); rc != ARES_SUCCESS) {
    return fail(ares_strerror(rc));
  }
  // With no servers given, the channel keeps those c-ares took from the system.
  if (!options.servers.empty()) {
    std::string csv;
    for (const auto& s : options.servers) csv += (csv.empty() ? "" : ",") + s;
    if (int rc = ares_set_servers_ports_csv(channel, csv.c_str()); rc != ARES_SUCCESS) {
      ares_destroy(channel);
      return fail(ares_strerror(rc));
    }
  }
  // Ownership passes to the caller, who must call ares_destroy on each path.
  return channel;
}

}  // namespace

Status check_loopback_servers(const std::vector<std::string>& servers) {
  for (const std::string& server : servers) {
    std::string host = server;
    if (host.starts_with('[')) {
      const std::size_t close = host.find(']');
      host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
      host = host.substr(0, host.find(':'));
    }
    if (!url::is_loopback_address(host)) return fail("the DNS server " + server + " is not a loopback address");
  }
  return {};
}

const ResolverOptions& default_resolver_options() {
  // Built on the first call and kept, so later changes of the environment variable have no effect
  // in this process.
  static const ResolverOptions options = [] {
    ResolverOptions o;
    if (const char* env = std::getenv("QUILLMARSH_DNS_SERVERS"); env && *env) {
      std::string list = env;
      std::size_t start = 0;
      while (start <= list.size()) {
        const std::size_t comma = list.find(',', start);
        std::string item = text::trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // Blank items are dropped, so "a, ,b" gives two servers and a trailing comma adds none.
        if (!item.empty()) o.servers.push_back(std::move(item));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    return o;
  }();
  return options;
}

models::EmailVerificationResult verify_email_address(std::string_view address) {
  return verify_email_address(address, default_resolver_options());
}

models::EmailVerificationResult verify_email_address(std::string_view address, const ResolverOptions& options) {
  std::string email = text::to_lower(text::trim(address));
  if (!address::is_valid(email)) {
    return outcome(std::move(email), "invalid", "The email address syntax is invalid.", false, std::nullopt);
  }
  const std::string domain(address::domain_of(email));
  if (domain.empty()) {
    return outcome(std::move(email), "invalid", "The email address is missing a domain.", false, std::nullopt);
  }

  auto channel = open_channel(options);
  if (!channel) {
    // Trouble with the local resolver says nothing about the address, so it is "risky" and not
    // "invalid".
    return outcome(std::move(email), "risky", "DNS verification could not start: " + channel.error(), true, std::nullopt);
  }

  const auto name = dns_name(domain);
  Lookup lookup;
  // A domain that cannot be a DNS name is entered as a finished, failed lookup, so it shares the
  // clean-up and the "risky" result below.
  if (!name) {
    lookup.done = true;
    lookup.status = ARES_EBADNAME;
  } else {
    ares_query(*channel, name->c_str(), kClassIn, kTypeMx, on_answer, &lookup);
    run(*channel, lookup);
  }
  ares_destroy(*channel);

  if (lookup.status != ARES_SUCCESS) {
    // c-ares reports "no such name" and "no MX record" as failures, like any other trouble.
    return outcome(std::move(email), "risky",
                   std::string("The DNS lookup was inconclusive: ") + ares_strerror(lookup.status), true, std::nullopt);
  }
  // Reached only when an answer was parsed without error; this is the one place where `mx` becomes
  // false.
  if (lookup.records == 0) {
    return outcome(std::move(email), "invalid", "The domain does not publish an MX record.", true, false);
  }
  // One record is enough; the mail host it names is neither resolved nor contacted.
  return outcome(std::move(email), "valid", "Syntax is valid and the domain publishes an MX record.", true, true);
}

Result<bool> txt_record_contains(std::string_view name, std::string_view expected) {
  return txt_record_contains(name, expected, default_resolver_options());
}

Result<bool> txt_record_contains(std::string_view name, std::string_view expected, const ResolverOptions& options) {
  // Host-name rules are off because record names may contain underscores.
  const auto dns = dns_name(std::string(name), false);
  if (!dns) return fail("the name is not a valid DNS name");
  auto channel = open_channel(options);
  if (!channel) return std::unexpected(channel.error());
  Lookup lookup;
  ares_query(*channel, dns->c_str(), kClassIn, kTypeTxt, on_txt_answer, &lookup);
  run(*channel, lookup);
  ares_destroy(*channel);
  // A name that does not exist is a failure here, not false. False means that records were read
  // and none held the text.
  if (lookup.status != ARES_SUCCESS) return fail(ares_strerror(lookup.status));
  for (const std::string& record : lookup.texts) {
    // Looks for `expected` anywhere in the record, so "a=1 token=x" matches "token=x". Invalid
    // bytes are replaced first because TXT data need not be UTF-8.
    if (text::replace_invalid_utf8(record).find(expected) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quillmarsh::verification
