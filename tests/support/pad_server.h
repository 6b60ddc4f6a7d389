// A server record built around a pad backend of the test's choosing, which
// the test reaches as `pad` while the code under test sees the record.
#pragma once

#include <memory>
#include <utility>

#include "server/server_state.h"

namespace corvel::test {

template <typename B>
struct ServerWithPad : InputServer {
  template <typename... Args>
  explicit ServerWithPad(Args&&... args)
      : InputServer(std::make_unique<B>(std::forward<Args>(args)...)), pad(static_cast<B&>(*backend)) {}

  B& pad;
};

}  // namespace corvel::test
