#include "ui/http_agent.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "ui/http_redirect.h"
#include "ui/worker_msg.h"

namespace corvel {

std::string user_agent() { return "CorvelServer/" + std::string(kAppVersion); }

HttpAgent::HttpAgent(std::uint64_t time_limit_s) {
  options_.time_limit_s = time_limit_s;
  options_.user_agent = user_agent();
  options_.max_redirects = kMaxRedirects;
  options_.max_header_bytes = kMaxResponseHeaderBytes;
}

AgentError agent_error(const HttpFailure& failure) {
  AgentError error;
  // Timeout keeps a kind of its own; other client failures fold into Other, with the cause left in
  // the description.
  error.kind = failure.kind == HttpFailureKind::Timeout ? AgentErrorKind::Timeout : AgentErrorKind::Other;
  error.description = failure.description;
  return error;
}

std::expected<HttpResponse, AgentError> HttpAgent::send(HttpRequest request) const {
  HttpOptions options;
  const std::chrono::seconds limit(static_cast<std::int64_t>(std::min<std::uint64_t>(options_.time_limit_s, 1ull << 31)));
  options.deadline = std::chrono::steady_clock::now() + limit;
  options.user_agent = options_.user_agent;
  options.max_header_bytes = options_.max_header_bytes;
  request.url = without_fragment(request.url);
  std::expected<HttpResponse, HttpFailure> response;
  for (unsigned redirects = 0;; ++redirects) {
    response = http_send(options, request);
    if (!response) return std::unexpected(agent_error(response.error()));
    auto hop = redirect_hop(response->status, response->location, request.url, request.method);
    if (!hop) return std::unexpected(AgentError{AgentErrorKind::Other, 0, std::move(hop.error())});
    if (!*hop) break;
    if (redirects == options_.max_redirects) {
      return std::unexpected(AgentError{AgentErrorKind::Other, 0,
                                        "more than " + std::to_string(options_.max_redirects) + " redirects"});
    }
    response->body.reset();
    request.url = std::move((*hop)->url);
    if ((*hop)->becomes_get) {
      request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const auto& h) { return h.first == "Content-Type"; });
    }
  }
  if (response->status >= 400) {
    AgentError error;
    error.kind = AgentErrorKind::Status;
    error.status = response->status;
    error.description = "HTTP status " + std::to_string(response->status);
    return std::unexpected(std::move(error));
  }
  return std::move(*response);
}

std::expected<HttpResponse, AgentError> HttpAgent::get(std::string_view url) const {
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  return send(std::move(request));
}

std::expected<HttpResponse, AgentError> HttpAgent::post(std::string_view url,
                                                        std::string_view content_type,
                                                        std::string body) const {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(url);
  request.headers.emplace_back("Content-Type", std::string(content_type));
  request.body = std::move(body);
  return send(std::move(request));
}

HttpAgent make_agent(std::uint64_t time_limit_s) { return HttpAgent(time_limit_s); }

}  // namespace corvel
