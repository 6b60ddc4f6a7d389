#include "platform/files.h"

#include <filesystem>

namespace corvel {

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
bool is_separator(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kSeparator = '/';
bool is_separator(char c) { return c == '/'; }
#endif

}  // namespace

std::string parent_path(const std::string& path) {
  // The paths given here are UTF-8 (the conversion of other bytes throws).
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  const std::u8string s = p.parent_path().u8string();
  return std::string(s.begin(), s.end());
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && !is_separator(out.back())) out.push_back(kSeparator);
  out.append(name);
  return out;
}

}  // namespace corvel
