#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace corvel {
namespace {

TEST(RandomBytes, FillsTheWholeBufferWithFreshBytes) {
  std::vector<std::uint8_t> a(4096, 0), b(4096, 0);
  ASSERT_TRUE(random_bytes(a).has_value());
  ASSERT_TRUE(random_bytes(b).has_value());
  EXPECT_NE(a, b);
  // Nearly every byte value turns up in 4 KiB of random bytes (a given value
  // is missing with a chance of about 1e-7), and the end of the buffer is
  // written as well as its start.
  std::array<bool, 256> seen{};
  for (auto x : a) seen[x] = true;
  std::size_t distinct = 0;
  for (bool s : seen) distinct += s ? 1 : 0;
  EXPECT_GT(distinct, 240u);
  EXPECT_NE(std::vector<std::uint8_t>(a.end() - 16, a.end()), std::vector<std::uint8_t>(16, 0));
}

}  // namespace
}  // namespace corvel
