// The messages the window's worker threads (update check, installer download,
// feedback ticket) send to the window, and the update controls' state.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/channel.h"

namespace corvel {

// The build's own version, compared against the update manifest's.
inline constexpr std::string_view kAppVersion = "2.1.5";

// The class of a failed update check; the names are printed in the failure
// log exactly as written.
enum class UpdateErrorKind : std::uint8_t { Offline = 0, Server = 1, Timeout = 2, Parse = 3 };

std::string_view update_error_kind_name(UpdateErrorKind kind);

// The result of one update check. A failed check has four empty texts,
// newer false and an error.
struct UpdateInfo {
  std::string latest;
  std::string url;
  std::string notes;
  std::string sha256;
  std::optional<std::pair<UpdateErrorKind, std::string>> error;
  bool newer = false;
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// The state of the window's update controls.
enum class UpdateState : std::uint8_t {
  Idle = 0,
  Checking = 1,
  UpToDate = 2,
  UpdateAvailable = 3,
  Downloading = 4,
  Failed = 5,
};

struct UpdateChecked {
  UpdateInfo info;
  friend bool operator==(const UpdateChecked&, const UpdateChecked&) = default;
};

// After every chunk written. total: the announced Content-Length, 0 when
// none was announced (not an empty installer).
struct DownloadProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

// The downloaded installer's path, or an error text.
struct DownloadDone {
  std::expected<std::string, std::string> result;
  friend bool operator==(const DownloadDone&, const DownloadDone&) = default;
};

// Success, or an error text.
struct FeedbackDone {
  std::expected<void, std::string> result;
  friend bool operator==(const FeedbackDone&, const FeedbackDone&) = default;
};

using WorkerMsg = std::variant<UpdateChecked, DownloadProgress, DownloadDone, FeedbackDone>;

// The sending end every worker gets a copy of.
using WorkerSender = Sender<WorkerMsg>;
using WorkerReceiver = Receiver<WorkerMsg>;

// Asks the window for a repaint; callable from any thread, wakes the
// window's event loop at once. Workers call it after sending their message.
using RepaintHandle = std::function<void()>;

// The worker bodies the window starts on threads of their own: the update
// check, the installer download (url, expected SHA-256 in hex) and the
// feedback send (e-mail and message as typed). Each answers through the
// sender it is given. The window gets them from start-up, so tests can put
// their own in.
struct WorkerBodies {
  std::function<void(WorkerSender, RepaintHandle)> check_for_update;
  std::function<void(WorkerSender, std::string url, std::string sha256, RepaintHandle)> download_installer;
  std::function<void(WorkerSender, std::string email, std::string message, RepaintHandle)> send_feedback;
};

}  // namespace corvel
