#include "ui/http_redirect.h"

#include <cctype>

#include "util/utf.h"

namespace corvel {

namespace {

struct UrlParts {
  std::string scheme;  // empty for a relative reference
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
};

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

UrlParts split_url(std::string_view text) {
  text = text.substr(0, text.find('#'));
  UrlParts parts;
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0])) != 0) {
    bool scheme = true;
    for (std::size_t i = 0; i < colon; ++i) scheme = scheme && is_scheme_char(text[i]);
    if (scheme) {
      parts.scheme = std::string(text.substr(0, colon));
      text.remove_prefix(colon + 1);
    }
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const std::size_t end = text.find_first_of("/?");
    parts.authority = std::string(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  const std::size_t q = text.find('?');
  parts.path = std::string(text.substr(0, q));
  if (q != std::string_view::npos) parts.query = std::string(text.substr(q + 1));
  return parts;
}

// The dot segments of a path taken out (RFC 3986, 5.2.4).
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const std::size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t next = in.find('/', 1);
      out.append(in.substr(0, next));
      in.remove_prefix(next == std::string_view::npos ? in.size() : next);
    }
  }
  return out;
}

std::string_view trim_spaces(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

std::string without_fragment(std::string_view url) { return std::string(url.substr(0, url.find('#'))); }

std::optional<std::string> resolve_reference(std::string_view base_text, std::string_view reference) {
  const UrlParts base = split_url(base_text);
  if (base.scheme.empty()) return std::nullopt;
  const UrlParts ref = split_url(reference);
  UrlParts target;
  if (!ref.scheme.empty()) {
    target = ref;
    target.path = remove_dot_segments(ref.path);
  } else {
    target.scheme = base.scheme;
    if (ref.authority) {
      target.authority = ref.authority;
      target.path = remove_dot_segments(ref.path);
      target.query = ref.query;
    } else {
      target.authority = base.authority;
      if (ref.path.empty()) {
        target.path = base.path;
        target.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path.front() == '/') {
          target.path = remove_dot_segments(ref.path);
        } else if (base.authority && base.path.empty()) {
          target.path = remove_dot_segments("/" + ref.path);
        } else {
          const std::size_t slash = base.path.rfind('/');
          const std::string merged =
              (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
          target.path = remove_dot_segments(merged);
        }
        target.query = ref.query;
      }
    }
  }
  std::string out = target.scheme + ":";
  if (target.authority) out += "//" + *target.authority;
  out += target.path;
  if (target.query) out += "?" + *target.query;
  return out;
}

bool is_http_scheme(std::string_view url) {
  const std::string scheme = ascii_lower(split_url(url).scheme);
  return scheme == "http" || scheme == "https";
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<std::optional<RedirectHop>, std::string> redirect_hop(int status,
                                                                    const std::optional<std::string>& location,
                                                                    std::string_view current_url,
                                                                    std::string_view method) {
  if (!is_redirect_status(status) || !location) return std::nullopt;
  const std::string_view target = trim_spaces(*location);
  if (target.empty()) return std::nullopt;
  auto next = resolve_reference(current_url, target);
  if (!next) return std::unexpected("cannot follow the redirect to \"" + std::string(target) + "\"");
  if (!is_http_scheme(*next)) {
    return std::unexpected("redirect to an address that is not http or https: \"" + *next + "\"");
  }
  RedirectHop hop;
  hop.url = std::move(*next);
  hop.becomes_get = status == 303 || ((status == 301 || status == 302) && method == "POST");
  return hop;
}

}  // namespace corvel
