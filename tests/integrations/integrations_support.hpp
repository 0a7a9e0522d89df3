/*
 * Puts a loopback fixture behind the integrations for one scope and offers small helpers to build
 * replies and read recorded requests. A test creates the fixture first, then a PointedAt, and only
 * then a client. The overrides are shared by the whole process, so two PointedAt objects must not
 * overlap.
 */
#pragma once
// Points every integration endpoint at one loopback fixture for the life of the object.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/http_fixture.hpp"
#include "integrations/http.hpp"

namespace quillmarsh::test {

class PointedAt {
 public:
  explicit PointedAt(const HttpFixture& fixture, std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
    using integrations::override_endpoint;
    const std::string base = fixture.base_url();
    integrations::Overrides o;
    // Filled by position, so the order has to match the members of endpoints.
    o.endpoints = {override_endpoint("OPENAI", base), override_endpoint("CLAUDE", base),
                   override_endpoint("GEMINI", base), override_endpoint("OAUTH", base),
                   override_endpoint("ANALYTICS", base)};
    o.timeout = timeout;
    integrations::replace_overrides_for_tests(std::move(o));
  }
  // Does not restore the earlier overrides but leaves all endpoints refused, so a later test that
  // forgets its own PointedAt gets an error instead of reaching a real provider.
  ~PointedAt() {
    integrations::Overrides unreachable;
    unreachable.endpoints = {refused(), refused(), refused(), refused(), refused()};
    integrations::replace_overrides_for_tests(std::move(unreachable));
  }

 private:
  // "none" is no http address, so the endpoint has an empty base and a refusal.
  static integrations::Endpoint refused() { return integrations::override_endpoint("TEST", "none"); }
};

inline nlohmann::ordered_json body_json(const HttpRequestRecord& request) {
  return nlohmann::ordered_json::parse(request.body);
}

inline HttpReply json_reply(int status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

}  // namespace quillmarsh::test
