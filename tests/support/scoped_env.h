// Sets or removes an environment variable for the life of the object and puts
// the previous state back afterwards. Windows goes through the process
// environment block (SetEnvironmentVariableW), which is what the program reads.
#pragma once

#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <vector>

#include "util/utf.h"
#else
#include <cstdlib>
#endif

namespace corvel::test {

class ScopedEnv {
 public:
  // value none: the variable is removed.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    previous_ = raw_get(name_);
    raw_set(name_, value);
  }
  ~ScopedEnv() { raw_set(name_, previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  static std::optional<std::string> raw_get(const std::string& name) {
#ifdef _WIN32
    const std::u16string w = utf8_to_utf16(name);
    const auto* wn = reinterpret_cast<const wchar_t*>(w.c_str());
    SetLastError(0);
    const DWORD need = GetEnvironmentVariableW(wn, nullptr, 0);
    if (need == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    std::vector<wchar_t> buf(need);
    const DWORD got = GetEnvironmentVariableW(wn, buf.data(), need);
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), got));
#else
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
#endif
  }

  static void raw_set(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    const std::u16string w = utf8_to_utf16(name);
    const auto* wn = reinterpret_cast<const wchar_t*>(w.c_str());
    if (!value) {
      SetEnvironmentVariableW(wn, nullptr);
    } else {
      const std::u16string wv = utf8_to_utf16(*value);
      SetEnvironmentVariableW(wn, reinterpret_cast<const wchar_t*>(wv.c_str()));
    }
#else
    if (!value) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value->c_str(), 1);
    }
#endif
  }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace corvel::test
