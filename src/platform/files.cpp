/*
 * Wraps the standard file streams and filesystem library so that callers pass UTF-8 strings and
 * get failures as OsError values instead of stream states or error codes. Paths go through to_path
 * on the way in and from_path on the way out.
 */
#include "platform/files.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace corvel {

namespace {

std::filesystem::path to_path(const std::string& utf8) {
  // Going through u8string makes the library read the bytes as UTF-8; a plain string would be
  // taken in the system's narrow encoding, which on Windows may differ.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string from_path(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

OsError from_error_code(const std::error_code& ec) { return OsError{ec.value()}; }

#ifdef _WIN32
constexpr char kSeparator = '\\';
bool is_separator(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kSeparator = '/';
bool is_separator(char c) { return c == '/'; }
#endif

}  // namespace

std::expected<std::string, OsError> read_file(const std::string& path) {
  std::ifstream in(to_path(path), std::ios::binary);
  if (!in) return std::unexpected(last_os_error());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(last_os_error());
  return bytes;
}

std::expected<void, OsError> write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(to_path(path), std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(last_os_error());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the test brings errors from buffered output to light here; the destructor
  // would swallow them.
  out.flush();
  if (!out) return std::unexpected(last_os_error());
  return {};
}

std::expected<void, OsError> append_file(const std::string& path, std::string_view bytes) {
  // In append mode a missing file is created and existing content is kept.
  std::ofstream out(to_path(path), std::ios::binary | std::ios::app);
  if (!out) return std::unexpected(last_os_error());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return std::unexpected(last_os_error());
  return {};
}

std::expected<std::string, OsError> temp_directory() {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(from_error_code(ec));
  return from_path(p);
}

std::expected<void, OsError> create_directories(const std::string& path) {
  std::error_code ec;
  // A folder that already exists is no error, so callers need not check first.
  std::filesystem::create_directories(to_path(path), ec);
  if (ec) return std::unexpected(from_error_code(ec));
  return {};
}

std::expected<void, OsError> remove_file(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::remove(to_path(path), ec)) {
    // The library returns false without an error when nothing was there to remove; that case is
    // turned into a failure here.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(from_error_code(ec));
  }
  return {};
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  // A folder gives false, and so does a path that cannot be examined.
  return std::filesystem::is_regular_file(to_path(path), ec);
}

std::string parent_path(const std::string& path) { return from_path(to_path(path).parent_path()); }

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  // On Linux "/data" and "x" give "/data/x", and "/data/" gives the same without a doubled
  // separator. An empty base yields the bare name, which keeps it relative.
  if (!out.empty() && !is_separator(out.back())) out.push_back(kSeparator);
  out.append(name);
  return out;
}

}  // namespace corvel
