// The update check: the maker's manifest fetched (two attempts), the latest
// version compared with the build's own, and a failure log beside the
// executable.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/worker_msg.h"

namespace corvel {

// The built-in update endpoint; CORVEL_UPDATE_URL points elsewhere.
inline constexpr std::string_view kDefaultUpdateUrl = "https://support.corvel.example/api/version";

// The largest manifest read.
inline constexpr std::size_t kManifestLimit = 10 * 1024 * 1024;

inline constexpr std::string_view kUpdateLogName = "update_check.log";

// The version text as numbers: trimmed, split at every full stop; a piece
// that is not an optional "+" and decimal digits fitting 32 bits counts as 0.
// Never empty.
std::vector<std::uint32_t> parse_version(std::string_view text);

// Element by element; with an equal prefix the longer list is greater.
std::strong_ordering compare_versions(const std::vector<std::uint32_t>& a,
                                      const std::vector<std::uint32_t>& b);

// True when latest compares greater than the build's version "2.1.5".
bool is_newer_version(std::string_view latest);

using UpdateError = std::pair<UpdateErrorKind, std::string>;

// Reads the manifest's "pc" members from a whole body: one JSON value with
// only JSON white space after it.
std::expected<UpdateInfo, UpdateError> parse_manifest(std::string_view body);

struct UpdateCheckSettings {
  std::string endpoint;
  // Where a check that failed twice appends its line.
  std::string log_path;
  std::uint64_t time_limit_s = 10;
  std::chrono::milliseconds retry_pause{1500};
};

// CORVEL_UPDATE_URL (when set and valid Unicode, used unchanged) or the
// built-in endpoint; the log in the executable's folder (else ".").
UpdateCheckSettings default_update_check_settings();

// One attempt: GET, the 10 MiB body, the manifest.
std::expected<UpdateInfo, UpdateError> fetch_manifest(const UpdateCheckSettings& settings);

// Both attempts and the failure log; the result the window is sent.
UpdateInfo run_update_check(const UpdateCheckSettings& settings);

// The worker body: runs the check with the default settings, sends
// UpdateChecked, then asks for a repaint.
void check_for_update(WorkerSender sender, RepaintHandle repaint);

}  // namespace corvel
