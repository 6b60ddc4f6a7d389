/*
 * Maps each update failure kind to the word printed in the failure log; a value outside the four
 * enumerators reads as "Offline".
 */
#include "ui/worker_msg.h"

namespace corvel {

std::string_view update_error_kind_name(UpdateErrorKind kind) {
  switch (kind) {
    case UpdateErrorKind::Offline:
      return "Offline";
    case UpdateErrorKind::Server:
      return "Server";
    case UpdateErrorKind::Timeout:
      return "Timeout";
    case UpdateErrorKind::Parse:
      return "Parse";
  }
  return "Offline";
}

}  // namespace corvel
