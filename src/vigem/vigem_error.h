// The failure kind of every operation of the bus client.
#pragma once

#include <cstdint>
#include <string>

namespace corvel {

enum class VigemErrorKind : std::uint8_t {
  WinError,             // any Win32 failure not listed below; carries the code
  BusNotFound,          // no bus device interface is present
  BusAccessFailed,      // opening the bus device failed; carries the code
  BusVersionMismatch,   // the driver refused the version check
  NoFreeSlot,           // no serial number was accepted at plug-in
  AlreadyConnected,     // plug-in of a target that is plugged in
  NotPluggedIn,         // a request for a target whose serial is 0
  TargetNotReady,       // a report was refused with ERROR_DEV_NOT_EXIST
  UserIndexOutOfRange,  // declared for completeness; nothing returns it
  OperationAborted,     // the pending notification request was aborted
};

struct VigemError {
  VigemErrorKind kind = VigemErrorKind::WinError;
  // The Win32 error code of WinError and BusAccessFailed, else 0.
  std::uint32_t code = 0;

  static VigemError win(std::uint32_t code) { return {VigemErrorKind::WinError, code}; }
  static VigemError access_failed(std::uint32_t code) { return {VigemErrorKind::BusAccessFailed, code}; }
  static VigemError of(VigemErrorKind kind) { return {kind, 0}; }

  // The variant name; WinError and BusAccessFailed add "(code)".
  std::string text() const;

  friend bool operator==(const VigemError&, const VigemError&) = default;
};

}  // namespace corvel
