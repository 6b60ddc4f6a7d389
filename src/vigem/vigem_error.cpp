/*
 * Gives each error kind its name and builds the short text that connect_bus puts into its message.
 */
#include "vigem/vigem_error.h"

namespace corvel {

namespace {

const char* kind_name(VigemErrorKind kind) {
  switch (kind) {
    case VigemErrorKind::WinError: return "WinError";
    case VigemErrorKind::BusNotFound: return "BusNotFound";
    case VigemErrorKind::BusAccessFailed: return "BusAccessFailed";
    case VigemErrorKind::BusVersionMismatch: return "BusVersionMismatch";
    case VigemErrorKind::NoFreeSlot: return "NoFreeSlot";
    case VigemErrorKind::AlreadyConnected: return "AlreadyConnected";
    case VigemErrorKind::NotPluggedIn: return "NotPluggedIn";
    case VigemErrorKind::TargetNotReady: return "TargetNotReady";
    case VigemErrorKind::UserIndexOutOfRange: return "UserIndexOutOfRange";
    case VigemErrorKind::OperationAborted: return "OperationAborted";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "WinError";
}

}  // namespace

std::string VigemError::text() const {
  std::string out = kind_name(kind);
  // Only these kinds carry a code: access_failed(5) reads "BusAccessFailed(5)", while
  // of(BusNotFound) is the bare name.
  if (kind == VigemErrorKind::WinError || kind == VigemErrorKind::BusAccessFailed) {
    out += '(';
    out += std::to_string(code);
    out += ')';
  }
  return out;
}

}  // namespace corvel
