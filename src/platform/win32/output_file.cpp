#include "platform/output_file.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "util/utf.h"

namespace corvel {

namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::expected<OutputFile, OsError> OutputFile::create(const std::string& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, not what it points at;
  // truncated only once it proves to be a plain file with one name. The
  // user's temporary folder is the user's own, so the owner is not asked.
  const std::u16string wpath = utf8_to_utf16(path);
  HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(wpath.c_str()), GENERIC_WRITE, FILE_SHARE_READ,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
  OutputFile file(reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::unexpected(last_os_error());
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      info.nNumberOfLinks != 1 || GetFileType(h) != FILE_TYPE_DISK) {
    return std::unexpected(OsError{ERROR_ACCESS_DENIED});
  }
  if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h)) {
    return std::unexpected(last_os_error());
  }
  return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // The file already held must be closed first, or its handle would be overwritten and leak.
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() { close(); }

std::expected<std::size_t, OsError> OutputFile::write_some(std::span<const std::uint8_t> bytes) {
  if (handle_ == -1) return std::unexpected(OsError{ERROR_INVALID_HANDLE});
  // WriteFile takes a 32-bit count, so one call asks for at most 1 GiB: a 3 GiB span needs at
  // least three calls, each going on from the returned count.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
  DWORD wrote = 0;
  if (!WriteFile(as_handle(handle_), bytes.data(), want, &wrote, nullptr)) {
    return std::unexpected(last_os_error());
  }
  return static_cast<std::size_t>(wrote);
}

void OutputFile::close() {
  if (handle_ != -1) CloseHandle(as_handle(std::exchange(handle_, -1)));
}

}  // namespace corvel
