// The one place where the HTTP client is configured for the update check,
// the installer download and the feedback ticket.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace corvel {

// "CorvelServer/2.1.5".
std::string user_agent();

inline constexpr unsigned kMaxRedirects = 10;

enum class AgentErrorKind : std::uint8_t {
  Status,   // a final response with status 400 or above
  Timeout,  // the overall limit ran out
  Other,
};

struct AgentError {
  AgentErrorKind kind = AgentErrorKind::Other;
  int status = 0;  // for Status
  std::string description;
};

// A client with an overall time limit of that many seconds, the build's
// user agent, at most 10 redirects, the system proxy settings and the
// system's certificate verification.
class HttpAgent {
 public:
  explicit HttpAgent(std::uint64_t time_limit_s);

  std::expected<HttpResponse, AgentError> get(std::string_view url) const;
  std::expected<HttpResponse, AgentError> post(std::string_view url, std::string_view content_type,
                                               std::string body) const;

  const HttpOptions& options() const { return options_; }

 private:
  std::expected<HttpResponse, AgentError> send(HttpRequest request) const;
  HttpOptions options_;
};

HttpAgent make_agent(std::uint64_t time_limit_s);

// A body read failure as an agent error.
AgentError agent_error(const HttpFailure& failure);

}  // namespace corvel
