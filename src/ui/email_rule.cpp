/*
 * Judges the shape of an e-mail address by splitting the trimmed text at its first at sign and
 * testing both parts.
 */
#include "ui/email_rule.h"

#include <string>

#include "util/utf.h"

namespace corvel {

namespace {

bool has_white_space(std::string_view text) {
  const auto cps = decode_utf8(text);
  if (!cps) {
    // Text that is not valid UTF-8 is searched only for ASCII white space.
    for (char c : text) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
    }
    return false;
  }
  for (char32_t cp : *cps) {
    if (is_unicode_white_space(cp)) return true;
  }
  return false;
}

}  // namespace

bool is_valid_email(std::string_view text) {
  const std::string trimmed = trim_white_space(text);
  const std::string_view t(trimmed);
  const auto at = t.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = t.substr(0, at);
  const std::string_view domain = t.substr(at + 1);
  if (local.empty() || domain.find('@') != std::string_view::npos) return false;
  if (has_white_space(local) || has_white_space(domain)) return false;
  const auto dot = domain.find('.');
  if (dot == std::string_view::npos) return false;
  return dot > 0 && dot + 1 < domain.size();
}

}  // namespace corvel
