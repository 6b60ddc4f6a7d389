// One HTTP request through the system's HTTP client: libcurl on Linux,
// WinHTTP on Windows. The platform call sends the one request with the
// options it is given (it follows no redirect) and translates what the
// client reports; what the options are, which redirect is followed and what
// a status means is decided by the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvel {

struct HttpOptions {
  // The instant by which the request, from connecting to the end of the
  // response body, is over: the call and every read return by then.
  std::chrono::steady_clock::time_point deadline;
  std::string user_agent;
  // The response headers' size at most, in bytes; larger ones are refused.
  std::size_t max_header_bytes = 0;
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

enum class HttpFailureKind : std::uint8_t {
  Timeout,  // the deadline passed
  Other,    // no connection, name resolution, TLS, malformed address, proxy, broken body…
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Other;
  // The client's own description of what failed.
  std::string description;
};

// The body of a response, read in pieces of at most the buffer's size.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  // Bytes placed at the start of buf; 0 at the end of the body.
  virtual std::expected<std::size_t, HttpFailure> read(std::span<std::uint8_t> buf) = 0;
};

// The response once its headers have arrived (informational 1xx responses
// skipped); the body is read from it afterwards, still before the deadline.
struct HttpResponse {
  int status = 0;
  // The raw values of the Content-Length and Location headers, if any.
  std::optional<std::string> content_length;
  std::optional<std::string> location;
  std::unique_ptr<HttpBody> body;
};

// A new client with the options sends the request; nothing is shared
// between calls. The system proxy settings and the system's certificate
// verification apply. Any status is a response here, a redirect too.
std::expected<HttpResponse, HttpFailure> http_send(const HttpOptions& options,
                                                   const HttpRequest& request);

}  // namespace corvel
