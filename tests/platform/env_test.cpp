/*
 * Checks that env_var tells an unset variable from an empty one and gives UTF-8 text back
 * unchanged, with a ScopedEnv setting up each case.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace corvel {
namespace {

using test::ScopedEnv;

TEST(EnvVar, SetUnsetAndEmpty) {
  const std::string name = "CORVEL_TEST_ENV_VAR";
  {
    ScopedEnv v(name, std::nullopt);
    EXPECT_EQ(env_var(name), std::nullopt);
  }
  {
    ScopedEnv v(name, "");
    EXPECT_EQ(env_var(name), std::string());
  }
  {
    ScopedEnv v(name, "value with blanks");
    EXPECT_EQ(env_var(name), "value with blanks");
  }
  {
    // Non-ASCII text comes back as the same UTF-8.
    ScopedEnv v(name, "C:\\Users\\J\xC3\xBCrgen\\\xF0\x9F\x8E\xAE");
    EXPECT_EQ(env_var(name), "C:\\Users\\J\xC3\xBCrgen\\\xF0\x9F\x8E\xAE");
  }
}

#ifndef _WIN32
TEST(EnvVar, ValueThatIsNotUtf8IsNone) {
  // The byte 0xFF occurs in no valid UTF-8, so the whole value gives nullopt, not the readable
  // part "/home/".
  ScopedEnv v("CORVEL_TEST_ENV_VAR", std::string("/home/\xff"));
  EXPECT_EQ(env_var("CORVEL_TEST_ENV_VAR"), std::nullopt);
}
#endif

}  // namespace
}  // namespace corvel
