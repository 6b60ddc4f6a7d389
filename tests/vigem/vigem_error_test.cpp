/*
 * Pins the exact text of each error kind, which other tests and the console lines build on: the
 * bare name, or the name with the code in parentheses where one is carried.
 */
#include "vigem/vigem_error.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(VigemErrorTest, TextIsTheVariantNameWithTheCodeWhereThereIsOne) {
  const struct {
    VigemError error;
    const char* text;
  } cases[] = {
      {VigemError::win(5), "WinError(5)"},
      {VigemError::win(4294967295u), "WinError(4294967295)"},
      {VigemError::of(VigemErrorKind::BusNotFound), "BusNotFound"},
      {VigemError::access_failed(5), "BusAccessFailed(5)"},
      {VigemError::of(VigemErrorKind::BusVersionMismatch), "BusVersionMismatch"},
      {VigemError::of(VigemErrorKind::NoFreeSlot), "NoFreeSlot"},
      {VigemError::of(VigemErrorKind::AlreadyConnected), "AlreadyConnected"},
      {VigemError::of(VigemErrorKind::NotPluggedIn), "NotPluggedIn"},
      {VigemError::of(VigemErrorKind::TargetNotReady), "TargetNotReady"},
      {VigemError::of(VigemErrorKind::UserIndexOutOfRange), "UserIndexOutOfRange"},
      {VigemError::of(VigemErrorKind::OperationAborted), "OperationAborted"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

}  // namespace
}  // namespace corvel
