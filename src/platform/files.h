// Files and folders by UTF-8 path.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace corvel {

// The whole file's bytes; an error when it cannot be opened or read.
std::expected<std::string, OsError> read_file(const std::string& path);

// At most the first `limit` bytes of the file (all of it when shorter); an
// error when it cannot be opened or read.
std::expected<std::string, OsError> read_file_head(const std::string& path, std::size_t limit);

// Whether a failed open or read found nothing at the path (no such file, or
// a folder on the way that is missing or is a file).
bool is_not_found(const OsError& error);

// Creates or replaces the file with exactly these bytes.
std::expected<void, OsError> write_file(const std::string& path, std::string_view bytes);

// Creates or replaces the file with exactly these bytes in one step: they
// go to a new temporary file beside it, which is flushed to the disk and
// then renamed over the path. On failure (a full disk, say) the path keeps
// what it held before, and the temporary file is removed.
std::expected<void, OsError> replace_file(const std::string& path, std::string_view bytes);

// Appends the bytes to the file, creating it when missing.
std::expected<void, OsError> append_file(const std::string& path, std::string_view bytes);

// The system's temporary folder for the current user.
std::expected<std::string, OsError> temp_directory();

// A temporary folder that only the current user may write to: on Windows
// the user's temporary folder; elsewhere $XDG_RUNTIME_DIR when it names a
// folder of the user's own that no one else may write to. None otherwise.
std::optional<std::string> user_temp_directory();

// Creates the folder and every missing parent; success when it exists.
std::expected<void, OsError> create_directories(const std::string& path);

// Deletes the file; an error when it cannot be deleted (also when missing).
std::expected<void, OsError> remove_file(const std::string& path);

bool file_exists(const std::string& path);
// Whether the file system reports an entry of any kind (file or folder) there.
bool path_exists(const std::string& path);

// The folder part of a path ("" when it has none).
std::string parent_path(const std::string& path);

// base joined with name: a separator goes between them unless base is empty
// or already ends in one.
std::string join_path(std::string_view base, std::string_view name);

}  // namespace corvel
