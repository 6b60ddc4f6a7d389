#include "ui/window.h"

namespace corvel {

std::expected<void, std::string> run_window(std::shared_ptr<ServerStatus>, const std::string&, const std::string&,
                                            const std::string&) {
  return std::unexpected(std::string("the server window is not part of this build"));
}

}  // namespace corvel
