// The installer download: streamed in 64 KiB chunks to the user's
// temporary folder and the SHA-256 state, then checked (not empty, "MZ", digest).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ui/worker_msg.h"

namespace corvel {

inline constexpr std::string_view kInstallerName = "CorvelServer-Setup.exe";
inline constexpr std::size_t kDownloadChunk = 64 * 1024;

// Content-Length as an unsigned 64-bit decimal ("+" allowed, nothing else);
// 0 when missing or unreadable.
std::uint64_t announced_size(const std::optional<std::string>& content_length);

// Lets a repaint through only when more than 100 ms have passed since the
// last one (or since the start).
class RepaintThrottle {
 public:
  explicit RepaintThrottle(std::chrono::steady_clock::time_point start) : last_(start) {}
  bool due(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::time_point last_;
};

struct DownloadSettings {
  std::string target_path;
  std::uint64_t time_limit_s = 300;
};

// A temporary folder of the user's own (the data folder where the system
// has none) joined with "CorvelServer-Setup.exe".
DownloadSettings default_download_settings();

// Downloads url to the target, sending DownloadProgress per chunk and
// repainting through the throttle; the result for DownloadDone.
std::expected<std::string, std::string> run_download(const DownloadSettings& settings,
                                                     std::string_view url, std::string_view sha256,
                                                     const WorkerSender& sender,
                                                     const RepaintHandle& repaint);

// The worker body: downloads with the default settings, sends DownloadDone,
// then asks for a repaint.
void download_installer(WorkerSender sender, std::string url, std::string sha256,
                        RepaintHandle repaint);

}  // namespace corvel
