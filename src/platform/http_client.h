// One HTTP exchange through the system's HTTP client: libcurl on Linux,
// WinHTTP on Windows. The platform call sends the request with the options
// it is given, follows redirects, and translates what the client reports;
// what the options are and what a status means is decided by the caller.
#pragma once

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
  // Overall limit in whole seconds, from connecting to the end of the
  // response body.
  std::uint64_t time_limit_s = 0;
  std::string user_agent;
  // Redirects followed at most; one more is a failure.
  unsigned max_redirects = 0;
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

enum class HttpFailureKind : std::uint8_t {
  Timeout,  // the overall limit ran out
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

// The final response (after redirects) once its headers have arrived; the
// body is read from it afterwards, still within the overall limit.
struct HttpResponse {
  int status = 0;
  // The raw value of the last response's Content-Length header, if any.
  std::optional<std::string> content_length;
  std::unique_ptr<HttpBody> body;
};

// A new client with the options sends the request; nothing is shared
// between calls. The system proxy settings and the system's certificate
// verification apply. Any status is a response here.
std::expected<HttpResponse, HttpFailure> http_send(const HttpOptions& options,
                                                   const HttpRequest& request);

}  // namespace corvel
