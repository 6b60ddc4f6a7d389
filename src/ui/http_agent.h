// The one place where the HTTP client is configured for the update check,
// the installer download and the feedback ticket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace corvel {

// "CorvelServer/2.1.5".
std::string user_agent();

inline constexpr unsigned kMaxRedirects = 10;
// The response headers' size at most (WinHTTP's own default bound).
inline constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;

// What every client is made with.
struct AgentOptions {
  std::uint64_t time_limit_s = 0;
  std::string user_agent;
  unsigned max_redirects = 0;
  std::size_t max_header_bytes = 0;
};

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
// system's certificate verification. The limit runs from the first request
// to the end of the final response's body; every redirect is charged to it.
class HttpAgent {
 public:
  explicit HttpAgent(std::uint64_t time_limit_s);

  std::expected<HttpResponse, AgentError> get(std::string_view url) const;
  std::expected<HttpResponse, AgentError> post(std::string_view url, std::string_view content_type,
                                               std::string body) const;

  const AgentOptions& options() const { return options_; }

 private:
  std::expected<HttpResponse, AgentError> send(HttpRequest request) const;
  AgentOptions options_;
};

HttpAgent make_agent(std::uint64_t time_limit_s);

// A body read failure as an agent error.
AgentError agent_error(const HttpFailure& failure);

}  // namespace corvel
