/*
 * Checks that six production callbacks are set, but calls only executable_path, so no dialog opens
 * and no program is launched.
 */
#include "app/production_contexts.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace corvel {
namespace {

TEST(ProductionContexts, ProcessServicesAreTheSystemCalls) {
  const ProcessServices s = production_process_services();
  EXPECT_TRUE(s.info_box && s.ask_yes_no && s.run_elevated && s.wait_and_close && s.executable_path &&
              s.file_exists);
  EXPECT_EQ(s.executable_path(), executable_path());
}

}  // namespace
}  // namespace corvel
