/*
 * Wraps the HTTP client so that a caller gets either a response with a status below 400 or an
 * AgentError. The constructor fills in the options; get and post each build a request and pass it
 * to send, which runs it with those options and sorts the outcome.
 */
#include "ui/http_agent.h"

#include <utility>

#include "ui/worker_msg.h"

namespace corvel {

std::string user_agent() { return "CorvelServer/" + std::string(kAppVersion); }

HttpAgent::HttpAgent(std::uint64_t time_limit_s) {
  options_.time_limit_s = time_limit_s;
  options_.user_agent = user_agent();
  options_.max_redirects = kMaxRedirects;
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
  auto response = http_send(options_, request);
  if (!response) return std::unexpected(agent_error(response.error()));
  // 399 still counts as a response, 400 is an error. The response is dropped here, so the caller
  // learns the status but not the body.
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
