#include "ui/installer_download.h"

#include <array>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "crypto/sha256.h"
#include "platform/files.h"
#include "platform/output_file.h"
#include "server/pairing_key.h"
#include "ui/http_agent.h"
#include "util/utf.h"

namespace corvel {

namespace {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first, so 0x4D becomes "4d"; lower case matches the ascii_lower applied to the
    // expected digest.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Writes the whole chunk, repeating partial writes; a write that takes
// nothing is an error.
std::expected<void, std::string> write_all(OutputFile& file, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = file.write_some(bytes);
    if (!n) return std::unexpected(n.error().text());
    if (*n == 0) return std::unexpected(std::string("the file took no bytes"));
    bytes = bytes.subspan(*n);
  }
  return {};
}

}  // namespace

std::uint64_t announced_size(const std::optional<std::string>& content_length) {
  if (!content_length) return 0;
  std::string_view v = *content_length;
  // One plus sign is dropped: "+12" gives 12, while "+" and "++1" give 0.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a further digit 5 still fits,
    // but 6 makes the result 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

bool RepaintThrottle::due(std::chrono::steady_clock::time_point now) {
  // A refusal leaves last_ alone, so the wait is not prolonged: after a start at 0 ms, a call at
  // 60 ms is refused and one at 120 ms passes.
  if (now - last_ <= std::chrono::milliseconds(100)) return false;
  last_ = now;
  return true;
}

DownloadSettings default_download_settings() {
  DownloadSettings settings;
  settings.target_path = join_path(user_temp_directory().value_or(data_dir()), kInstallerName);
  return settings;
}

std::expected<std::string, std::string> run_download(const DownloadSettings& settings,
                                                     std::string_view url, std::string_view sha256,
                                                     const WorkerSender& sender,
                                                     const RepaintHandle& repaint) {
  RepaintThrottle throttle(std::chrono::steady_clock::now());
  const HttpAgent agent = make_agent(settings.time_limit_s);
  auto response = agent.get(url);
  if (!response) return std::unexpected("download failed (" + response.error().description + ")");
  const std::uint64_t total = announced_size(response->content_length);

  // Created after the request has succeeded, so a failed request does not touch the target path.
  auto file = OutputFile::create(settings.target_path);
  if (!file) return std::unexpected("cannot write file (" + file.error().text() + ")");

  // One chunk buffer for the whole download; the body never sits in memory.
  std::vector<std::uint8_t> chunk(kDownloadChunk, 0);
  Sha256 digest;
  std::uint64_t done = 0;
  std::array<std::uint8_t, 2> head{};
  for (;;) {
    auto n = response->body->read(chunk);
    if (!n) return std::unexpected("download failed (" + n.error().description + ")");  // partial file kept
    if (*n == 0) break;
    const std::span<const std::uint8_t> piece(chunk.data(), *n);
    // The first two bytes may come in separate reads. If the first read brings one byte, done is 1
    // at the next, and piece[0] lands in head[1].
    for (std::size_t i = 0; i < piece.size() && done + i < 2; ++i) head[done + i] = piece[i];
    if (auto written = write_all(*file, piece); !written) {
      return std::unexpected("cannot write file (" + written.error() + ")");
    }
    digest.update(piece);
    done += *n;
    sender.send(DownloadProgress{done, total});
    if (throttle.due(std::chrono::steady_clock::now()) && repaint) repaint();
  }
  // Closed before the checks, because refuse deletes by path and Windows can block the removal of
  // an open file.
  file->close();

  auto refuse = [&](std::string text) -> std::expected<std::string, std::string> {
    (void)remove_file(settings.target_path);
    return std::unexpected(std::move(text));
  };
  if (done == 0) return refuse("downloaded 0 bytes");
  if (done < 2 || head[0] != 0x4D || head[1] != 0x5A) return refuse("not a valid Windows installer");
  const std::string expected = ascii_lower(trim_white_space(sha256));
  // An empty expected digest is refused too, so a download without a checksum is not accepted.
  if (expected.empty() || hex_lower(digest.finish()) != expected) {
    return refuse("checksum mismatch \xE2\x80\x94 download corrupt");
  }
  return settings.target_path;
}

void download_installer(WorkerSender sender, std::string url, std::string sha256, RepaintHandle repaint) {
  const DownloadSettings settings = default_download_settings();
  (void)create_directories(parent_path(settings.target_path));  // the data folder may not exist yet
  auto result = run_download(settings, url, sha256, sender, repaint);
  sender.send(DownloadDone{std::move(result)});
  if (repaint) repaint();
}

}  // namespace corvel
