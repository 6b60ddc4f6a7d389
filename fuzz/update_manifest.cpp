// The update manifest and the version rule: the input is a response body.
// A manifest read from it prints back (as JSON) to a body that reads the
// same; version texts order consistently and parse_version never gives an
// empty list.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "ui/update_check.h"

using namespace corvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto info = parse_manifest(body);
  if (info) {
    FUZZ_CHECK(!info->error);
    FUZZ_CHECK(info->newer == is_newer_version(info->latest));
    nlohmann::json again = {{"pc", {{"version", info->latest}, {"url", info->url}, {"notes", info->notes},
                                    {"sha256", info->sha256}}}};
    const auto reread = parse_manifest(again.dump());
    FUZZ_CHECK(reread && *reread == *info);
  } else {
    FUZZ_CHECK(!info.error().second.empty());
  }

  // The body's first line and the rest as two version texts.
  const std::size_t cut = body.find('\n');
  const std::string_view a = body.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view{} : body.substr(cut + 1);
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  FUZZ_CHECK(!va.empty() && !vb.empty());
  FUZZ_CHECK(compare_versions(va, va) == std::strong_ordering::equal);
  // Antisymmetric: a < b exactly when b > a.
  FUZZ_CHECK((compare_versions(va, vb) < 0) == (compare_versions(vb, va) > 0));
  FUZZ_CHECK((compare_versions(va, vb) == 0) == (va == vb));
  std::string printed;
  for (std::size_t i = 0; i < va.size(); ++i) printed += (i ? "." : "") + std::to_string(va[i]);
  FUZZ_CHECK(parse_version(printed) == va);
  return 0;
}
