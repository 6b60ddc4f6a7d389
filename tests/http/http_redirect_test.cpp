#include "ui/http_redirect.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(ResolveReference, AsABrowserDoes) {
  const std::string base = "http://h:8/a/b/c?q#f";
  struct Case {
    std::string reference, resolved;
  };
  const Case cases[] = {
      {"g", "http://h:8/a/b/g"},
      {"./g", "http://h:8/a/b/g"},
      {"g/", "http://h:8/a/b/g/"},
      {"/g", "http://h:8/g"},
      {"//other/g", "http://other/g"},
      {"?y", "http://h:8/a/b/c?y"},
      {"g?y#s", "http://h:8/a/b/g?y"},
      {"#s", "http://h:8/a/b/c?q"},
      {"", "http://h:8/a/b/c?q"},
      {"..", "http://h:8/a/"},
      {"../g", "http://h:8/a/g"},
      {"../../../g", "http://h:8/g"},
      {"/./g/../h", "http://h:8/h"},
      {"https://x.example/p?z#frag", "https://x.example/p?z"},
      {"HTTPS://x/../y", "HTTPS://x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_reference(base, c.reference), c.resolved) << c.reference;
  EXPECT_EQ(resolve_reference("http://h", "g"), "http://h/g");
  EXPECT_EQ(resolve_reference("/relative/base", "g"), std::nullopt);
  EXPECT_EQ(without_fragment("http://h/version#x"), "http://h/version");
  EXPECT_EQ(without_fragment("http://h/v?a=1#x#y"), "http://h/v?a=1");
}

TEST(RedirectHop, StatusesSchemesAndMethods) {
  const std::optional<std::string> to_next = "/next";
  for (int status : {301, 302, 303, 307, 308}) {
    auto hop = redirect_hop(status, to_next, "http://h/a", "GET");
    ASSERT_TRUE(hop.has_value() && hop->has_value()) << status;
    EXPECT_EQ((*hop)->url, "http://h/next");
    EXPECT_EQ((*hop)->becomes_get, status == 303) << status;
    auto post = redirect_hop(status, to_next, "http://h/a", "POST");
    EXPECT_EQ((*post)->becomes_get, status != 307 && status != 308) << status;
  }
  // Other statuses, and redirects without a Location, are final.
  for (int status : {200, 300, 304, 305, 306, 399, 404}) {
    EXPECT_EQ(redirect_hop(status, to_next, "http://h/a", "GET"), std::nullopt) << status;
  }
  EXPECT_EQ(redirect_hop(302, std::nullopt, "http://h/a", "GET"), std::nullopt);
  EXPECT_EQ(redirect_hop(302, std::string(" "), "http://h/a", "GET"), std::nullopt);
  // Only http and https are followed.
  for (const char* location : {"ftp://h/x", "file:///etc/passwd", "javascript:alert(1)"}) {
    auto hop = redirect_hop(302, std::string(location), "https://h/a", "GET");
    EXPECT_FALSE(hop.has_value()) << location;
  }
  EXPECT_EQ((*redirect_hop(307, std::string(" HTTPS://o/p "), "http://h/a", "GET"))->url, "HTTPS://o/p");
}

}  // namespace
}  // namespace corvel
