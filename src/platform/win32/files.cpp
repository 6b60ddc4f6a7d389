#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "util/utf.h"

namespace corvel {

namespace {

std::wstring wide(const std::string& utf8) {
  const std::u16string w = utf8_to_utf16(utf8);
  return std::wstring(w.begin(), w.end());
}

// Closes the handle when it goes.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // Lets the caller see a failing close, which the destructor cannot report. h_ is reset first so
  // that the destructor does not close the same handle again.
  bool close() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The folder above path, or empty when path is a root ("C:\", "\\server\share")
// or has no folder part.
std::wstring parent_of(const std::wstring& path) {
  // "C:\a\b" loses its last name and then the separator, giving "C:\a"; that in turn shrinks to
  // "C:", which counts as a drive and ends the climb.
  std::size_t end = path.size();
  while (end > 0 && !is_separator(path[end - 1])) --end;
  while (end > 0 && is_separator(path[end - 1])) --end;
  if (end == 0) return {};
  if (end == 2 && path[1] == L':') return {};  // a drive
  return path.substr(0, end);
}

std::expected<void, OsError> make_folder(const std::wstring& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return {};
  DWORD err = GetLastError();
  if (err == ERROR_PATH_NOT_FOUND) {
    // Make the missing parents first, then this folder.
    const std::wstring parent = parent_of(path);
    if (!parent.empty()) {
      if (auto made = make_folder(parent); !made) return made;
    }
    // The second attempt comes after the parents exist; its error replaces the earlier
    // path-not-found.
    if (CreateDirectoryW(path.c_str(), nullptr)) return {};
    err = GetLastError();
  }
  // A folder that is already there, perhaps made by another process in the meantime, is a success;
  // a file of that name stays an error.
  if (err == ERROR_ALREADY_EXISTS && is_directory(path)) return {};
  return std::unexpected(OsError{static_cast<int>(err)});
}

}  // namespace

std::expected<std::string, OsError> read_file(const std::string& path) {
  return read_file_head(path, std::string().max_size());
}

std::expected<std::string, OsError> read_file_head(const std::string& path, std::size_t limit) {
  Handle file(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
  std::string bytes;
  char chunk[4096];
  while (bytes.size() < limit) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof chunk, limit - bytes.size()));
    DWORD n = 0;
    if (!ReadFile(file.get(), chunk, want, &n, nullptr)) return std::unexpected(last_os_error());
    if (n == 0) break;
    bytes.append(chunk, n);
  }
  return bytes;
}

bool is_not_found(const OsError& error) {
  return error.code == ERROR_FILE_NOT_FOUND || error.code == ERROR_PATH_NOT_FOUND;
}

namespace {

// Writes all the bytes to the open file.
std::expected<void, OsError> write_all(const Handle& file, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const DWORD want = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!WriteFile(file.get(), p, want, &n, nullptr)) return std::unexpected(last_os_error());
    p += n;
    left -= n;
  }
  return {};
}

// Opens the file with the access and disposition and writes the bytes.
std::expected<void, OsError> write_with(const std::string& path, std::string_view bytes, DWORD access,
                                        DWORD disposition) {
  Handle file(CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
  if (auto w = write_all(file, bytes); !w) return w;
  if (!file.close()) return std::unexpected(last_os_error());
  return {};
}

}  // namespace

std::expected<void, OsError> write_file(const std::string& path, std::string_view bytes) {
  // CREATE_ALWAYS empties an existing file before the first byte is written, so a failure midway
  // leaves partial content.
  return write_with(path, bytes, GENERIC_WRITE, CREATE_ALWAYS);
}

std::expected<void, OsError> replace_file(const std::string& path, std::string_view bytes) {
  const std::wstring target = wide(path);
  const std::wstring temp = target + L".tmp-" + std::to_wstring(GetCurrentProcessId());
  auto written = [&]() -> std::expected<void, OsError> {
    Handle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    if (auto w = write_all(file, bytes); !w) return w;
    if (!FlushFileBuffers(file.get())) return std::unexpected(last_os_error());
    if (!file.close()) return std::unexpected(last_os_error());
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return std::unexpected(last_os_error());
    }
    return {};
  }();
  if (!written) DeleteFileW(temp.c_str());
  return written;
}

std::expected<void, OsError> append_file(const std::string& path, std::string_view bytes) {
  // With append access alone, the writes land at the end of the file; OPEN_ALWAYS creates it when
  // it is missing.
  return write_with(path, bytes, FILE_APPEND_DATA, OPEN_ALWAYS);
}

std::expected<std::string, OsError> temp_directory() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  // A value above MAX_PATH + 1 would be the size needed, not the length of a text in the buffer.
  if (n == 0 || n > MAX_PATH + 1) return std::unexpected(last_os_error());
  std::wstring path(buffer, n);
  // Without its closing separator, like the other folder texts.
  while (path.size() > 3 && is_separator(path.back())) path.pop_back();
  return utf16_to_utf8(std::u16string(path.begin(), path.end()));
}

std::optional<std::string> user_temp_directory() {
  auto dir = temp_directory();
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

std::expected<void, OsError> create_directories(const std::string& path) {
  // Trailing separators go, so "C:\a\" becomes "C:\a", but "C:\" keeps its own because "C:" means
  // the drive's current folder.
  std::wstring w = wide(path);
  while (w.size() > 1 && is_separator(w.back()) && !(w.size() == 3 && w[1] == L':')) w.pop_back();
  if (w.empty()) return {};
  if (is_directory(w)) return {};
  return make_folder(w);
}

std::expected<void, OsError> remove_file(const std::string& path) {
  if (!DeleteFileW(wide(path).c_str())) return std::unexpected(last_os_error());
  return {};
}

bool file_exists(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool path_exists(const std::string& path) { return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace corvel
