/*
 * Reads an environment variable in two calls, one for its size and one for its text, and gives
 * nothing when it is unset or not valid UTF-16.
 */
#include "platform/env.h"

#include <windows.h>

#include <vector>

#include "util/utf.h"

namespace corvel {

namespace {

bool is_valid_utf16(std::u16string_view u) {
  for (size_t i = 0; i < u.size(); ++i) {
    const char16_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= u.size() || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  const std::u16string wname = utf8_to_utf16(name);
  const auto* wn = reinterpret_cast<const wchar_t*>(wname.c_str());
  // Cleared because a set but empty variable also yields 0, and a stale ERROR_ENVVAR_NOT_FOUND
  // would then make it look unset.
  SetLastError(0);
  DWORD need = GetEnvironmentVariableW(wn, nullptr, 0);
  if (need == 0) {
    // Zero with ERROR_ENVVAR_NOT_FOUND: unset. Zero otherwise: set and empty.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buf(need);
  DWORD got = GetEnvironmentVariableW(wn, buf.data(), need);
  // need counts the terminator and got does not: "abc" gives 4, then 3.
  if (got >= need) return std::nullopt;  // changed under us
  std::u16string value(reinterpret_cast<const char16_t*>(buf.data()), got);
  if (!is_valid_utf16(value)) return std::nullopt;
  return utf16_to_utf8(value);
}

}  // namespace corvel
