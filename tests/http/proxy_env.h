// Proxy variables for the HTTP tests. Requests to the test servers on
// 127.0.0.1 go direct, so every proxy variable is removed before the first
// test (ctest removes them from the test's environment too); the Linux
// proxy test sets http_proxy for its own span. On Windows the C runtime's
// copy of the environment is changed as well as the process's.
#pragma once

#include <optional>
#include <string>

#include "support/scoped_env.h"

#ifdef _WIN32
#include <stdlib.h>
#endif

namespace corvel::test {

inline void set_proxy_variable(const std::string& name, const std::optional<std::string>& value) {
  ScopedEnv::raw_set(name, value);
#ifdef _WIN32
  const std::string assignment = name + "=" + value.value_or("");
  _putenv(assignment.c_str());
#endif
}

class ScopedProxyVariable {
 public:
  ScopedProxyVariable(std::string name, std::string value) : name_(std::move(name)) {
    set_proxy_variable(name_, value);
  }
  ~ScopedProxyVariable() { set_proxy_variable(name_, std::nullopt); }
  ScopedProxyVariable(const ScopedProxyVariable&) = delete;
  ScopedProxyVariable& operator=(const ScopedProxyVariable&) = delete;

 private:
  std::string name_;
};

}  // namespace corvel::test
