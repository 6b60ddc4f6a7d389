#include "ui/installer_download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "crypto/sha256.h"
#include "platform/files.h"
#include "server/pairing_key.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "test_server.h"

namespace corvel {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::TestServer;
using namespace std::chrono_literals;

// The dash is spelled as UTF-8 bytes, so the comparison does not depend on the encoding the
// compiler assumes for the source.
const std::string kMismatch = "checksum mismatch \xE2\x80\x94 download corrupt";

// Binary mode matters on Windows, where text mode would translate line ends and could stop at a
// 0x1A byte, both likely in random data. A missing file reads as an empty string.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string hex_digest(const std::string& bytes) {
  const auto d = sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  std::string out;
  for (std::uint8_t b : d) {
    static constexpr char kHex[] = "0123456789abcdef";
    // High half first, in lower case: 0x5E becomes "5e".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Starts with the "MZ" mark the download insists on, then fills up with pseudo-random bytes. The
// fixed seed gives the same content on each run, so a digest failure can be reproduced.
std::string installer_bytes(std::size_t size) {
  std::mt19937 rng(7);
  std::string out = "MZ";
  while (out.size() < size) out.push_back(static_cast<char>(rng() & 0xFF));
  return out;
}

TEST(AnnouncedSize, ReadsOnlyPlainUnsignedDecimals) {
  EXPECT_EQ(announced_size(std::nullopt), 0u);
  EXPECT_EQ(announced_size("1234"), 1234u);
  EXPECT_EQ(announced_size("+7"), 7u);
  // The largest 64-bit value, 2^64 - 1, must still parse; one more must give 0 instead of wrapping
  // around.
  EXPECT_EQ(announced_size("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(announced_size("18446744073709551616"), 0u);  // overflow
  // A single plus is accepted only with digits after it. Everything malformed falls back to 0, the
  // same total that a response without a length reports.
  for (const char* bad : {"", "+", "-1", "12a", " 12", "1 2", "0x10"}) {
    EXPECT_EQ(announced_size(std::string(bad)), 0u) << bad;
  }
}

TEST(RepaintThrottle, OnlyAfterMoreThan100Milliseconds) {
  // The times are made up from a fixed start, so the test does not sleep or depend on the
  // machine's speed.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  RepaintThrottle throttle(t0);
  EXPECT_FALSE(throttle.due(t0 + 50ms));
  EXPECT_FALSE(throttle.due(t0 + 100ms));  // exactly 100 ms is not enough
  EXPECT_TRUE(throttle.due(t0 + 101ms));
  // The interval restarts at the last true answer, 101 ms: 201 is exactly 100 later and fails, 202
  // is 101 later and passes. A false answer does not restart it, or the call at 101 would have
  // been only 1 ms after the one at 100.
  EXPECT_FALSE(throttle.due(t0 + 201ms));
  EXPECT_TRUE(throttle.due(t0 + 202ms));
}

// Owns the server, the temporary folder and the settings shared by the download tests. Each test
// gets a fresh fixture, so it may change settings_ freely.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // 307217 bytes, deliberately not a whole number of KiB.
    installer_ = installer_bytes(300 * 1024 + 17);
    auto& http = server_.http();
    http.Get("/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(installer_, "application/octet-stream");
    });
    // No Content-Length, and a first read of one byte.
    http.Get("/chunked.exe", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [&](std::size_t offset, httplib::DataSink& sink) {
                                         // The library calls the provider again with the number of
                                         // bytes sent so far. The first call sends "M" alone and
                                         // pauses, so the client's first read cannot hold both
                                         // bytes of the "MZ" mark and the check has to span reads.
                                         if (offset == 0) {
                                           sink.write(installer_.data(), 1);
                                           std::this_thread::sleep_for(100ms);
                                           return true;
                                         }
                                         sink.write(installer_.data() + 1, installer_.size() - 1);
                                         // Ends the chunked body properly; without it the client
                                         // would see a broken transfer.
                                         sink.done();
                                         return true;
                                       });
    });
    http.Get(R"(/body/(\w+))", [&](const httplib::Request& req, httplib::Response& res) {
      const std::string which = req.matches[1];
      if (which == "empty") res.set_content("", "application/octet-stream");
      if (which == "zip") res.set_content("PK\x03\x04 not an installer", "application/octet-stream");
      if (which == "single") res.set_content("M", "application/octet-stream");
      if (which == "zm") res.set_content("ZM", "application/octet-stream");
    });
    // Breaks off after a third of the announced length.
    http.Get("/broken.exe", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(installer_.size(), "application/octet-stream",
                               [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The first call sends 307217 / 3 = 102405 bytes. The second
                                 // arrives with that offset, and returning false drops the
                                 // connection short of the announced length.
                                 if (offset > 0) return false;
                                 sink.write(installer_.data(), installer_.size() / 3);
                                 return true;
                               });
    });
    // Chunked, and the connection drops after the first chunk.
    http.Get("/broken-chunked.exe", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [&](std::size_t offset, httplib::DataSink& sink) {
                                         // No length was announced here, so the missing final
                                         // chunk is the only sign that the body is incomplete.
                                         if (offset > 0) return false;
                                         sink.write(installer_.data(), installer_.size() / 3);
                                         return true;
                                       });
    });
    // Announces a terabyte and sends a few bytes.
    http.Get("/huge.exe", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1'000'000'000'000ull, "application/octet-stream",
                               [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write("MZ123", 5);
                                 return true;
                               });
    });
    // Sends one byte per second for up to 20 seconds. Data keeps arriving, so only a limit on the
    // whole transfer ends it early, not one on the gap between reads.
    http.Get("/drip.exe", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= 20) return false;
        if (!sink.write(offset == 0 ? "M" : "Z", 1)) return false;
        std::this_thread::sleep_for(1s);
        return true;
      });
    });
    server_.start();
    settings_.target_path = (dir_.path() / "CorvelServer-Setup.exe").string();
  }

  struct Run {
    std::expected<std::string, std::string> result;
    std::vector<DownloadProgress> progress;
    int repaints = 0;
  };

  // Runs one download on the calling thread. The outcome is the return value, so the channel
  // should hold progress alone and any other message fails the test. The channel is new for each
  // call, so runs do not mix their progress.
  Run run(const std::string& url, const std::string& sha) {
    auto [tx, rx] = make_channel<WorkerMsg>();
    Run r;
    r.result = run_download(settings_, url, sha, tx, [&] { ++r.repaints; });
    for (auto& msg : test::drain(rx)) {
      auto* p = std::get_if<DownloadProgress>(&msg);
      EXPECT_NE(p, nullptr) << "only progress before the result";
      if (p != nullptr) r.progress.push_back(*p);
    }
    return r;
  }

  bool target_exists() const { return std::filesystem::exists(settings_.target_path); }

  TestServer server_;
  TempDir dir_;
  DownloadSettings settings_;
  std::string installer_;
};

TEST_F(Download, VerifiedInstallerWithProgressPerChunk) {
  struct Case {
    std::string path;
    std::string sha;
    std::uint64_t total;
  };
  const std::string digest = hex_digest(installer_);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"/setup.exe", digest, installer_.size()},
      {"/setup.exe", " \t" + upper + "\n", installer_.size()},  // trimmed and lowered
      {"/chunked.exe", digest, 0},                               // no Content-Length: total 0
  };
  for (const auto& c : cases) {
    const Run r = run(server_.url(c.path), c.sha);
    ASSERT_EQ(r.result, settings_.target_path) << c.path;
    EXPECT_EQ(read_text(settings_.target_path), installer_);
    ASSERT_FALSE(r.progress.empty());
    std::uint64_t before = 0;
    for (const auto& p : r.progress) {
      EXPECT_EQ(p.total, c.total);
      EXPECT_GT(p.done, before);
      EXPECT_LE(p.done - before, kDownloadChunk);  // one chunk at a time
      before = p.done;
    }
    EXPECT_EQ(before, installer_.size());
    if (c.path == "/chunked.exe") {
      EXPECT_EQ(r.progress.front().done, 1u);  // "M" alone came first
      // The rest came more than 100 ms after the start: a repaint was due.
      EXPECT_GE(r.repaints, 1);
    }
  }
}

TEST_F(Download, RefusedBodiesLeaveNoFile) {
  struct Case {
    std::string path;
    std::string sha;
    std::string text;
  };
  const std::string digest = hex_digest(installer_);
  // The /body/ rows for zip, single and zm carry the matching digest, so only the "MZ" check can
  // refuse them. The empty body comes with a wrong digest and still reports its size, so emptiness
  // is reported ahead of the digest. The all-blank digest trims to nothing and must not count as
  // "no check wanted".
  const Case cases[] = {
      {"/body/empty", digest, "downloaded 0 bytes"},
      {"/body/zip", hex_digest("PK\x03\x04 not an installer"), "not a valid Windows installer"},
      {"/body/single", hex_digest("M"), "not a valid Windows installer"},
      {"/body/zm", hex_digest("ZM"), "not a valid Windows installer"},
      {"/setup.exe", std::string(63, '0') + "1", kMismatch},
      {"/setup.exe", digest.substr(1), kMismatch},  // a different length
      {"/setup.exe", digest + "00", kMismatch},
      {"/setup.exe", "", kMismatch},
      {"/setup.exe", "  \t ", kMismatch},
  };
  for (const auto& c : cases) {
    const Run r = run(server_.url(c.path), c.sha);
    EXPECT_EQ(r.result, std::unexpected(c.text)) << c.path << " " << c.sha;
    EXPECT_FALSE(target_exists()) << c.path;
  }
}

TEST_F(Download, FailedRequestTouchesNoFileAndABrokenBodyKeepsThePartialFile) {
  const std::string digest = hex_digest(installer_);
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/x.exe";
  // An earlier file stands at the target, which shows that the download does not open or truncate
  // it until the request has succeeded.
  std::ofstream(settings_.target_path, std::ios::binary) << "previous";
  // No handler exists for /missing.exe, so the server answers 404; the others fail before any
  // answer arrives.
  for (const std::string& url : {server_.url("/missing.exe"), refused, std::string(), std::string("::bad")}) {
    const Run r = run(url, digest);
    ASSERT_FALSE(r.result.has_value()) << url;
    EXPECT_TRUE(r.result.error().starts_with("download failed (")) << r.result.error();
    EXPECT_TRUE(r.progress.empty());
    EXPECT_EQ(read_text(settings_.target_path), "previous") << url;
  }

  for (const char* path : {"/broken.exe", "/broken-chunked.exe"}) {
    const Run broken = run(server_.url(path), digest);
    ASSERT_FALSE(broken.result.has_value()) << path;
#ifdef _WIN32
    // Wine's WinHTTP ends a chunked body whose connection drops as if it
    // were complete; the digest still refuses the file.
    if (std::string(path) == "/broken-chunked.exe") {
      EXPECT_TRUE(broken.result.error().starts_with("download failed (") || broken.result.error() == kMismatch)
          << broken.result.error();
      // A digest mismatch deletes the file, so the checks on the partial file below would not
      // hold.
      continue;
    }
#endif
    EXPECT_TRUE(broken.result.error().starts_with("download failed (")) << path << ": " << broken.result.error();
    // How much reached the disk is left open; what is there must be an unaltered beginning of the
    // installer and shorter than the whole.
    const std::string partial = read_text(settings_.target_path);
    EXPECT_EQ(partial, installer_.substr(0, partial.size())) << path;
    EXPECT_LT(partial.size(), installer_.size()) << path;
  }

  const Run huge = run(server_.url("/huge.exe"), digest);
  ASSERT_FALSE(huge.result.has_value());
  EXPECT_TRUE(huge.result.error().starts_with("download failed (")) << huge.result.error();
  ASSERT_FALSE(huge.progress.empty());
  // The total is the announced terabyte and done is the 5 bytes of "MZ123": the announced size is
  // passed on as it came, not corrected.
  EXPECT_EQ(huge.progress.back(), (DownloadProgress{5, 1'000'000'000'000ull}));

  // Two seconds against a body that would take about twenty. Set this late because it applies to
  // the runs that follow.
  settings_.time_limit_s = 2;
  const Run drip = run(server_.url("/drip.exe"), digest);
  ASSERT_FALSE(drip.result.has_value());
  EXPECT_TRUE(drip.result.error().starts_with("download failed (")) << drip.result.error();
  EXPECT_TRUE(target_exists());  // partial, kept
}

// The URL and digest are good, so the missing folder is the only cause of failure. Empty progress
// shows that the file is opened before a first chunk is reported.
TEST_F(Download, UnwritableTarget) {
  settings_.target_path = (dir_.path() / "no-such-folder" / "CorvelServer-Setup.exe").string();
  const Run r = run(server_.url("/setup.exe"), hex_digest(installer_));
  ASSERT_FALSE(r.result.has_value());
  EXPECT_TRUE(r.result.error().starts_with("cannot write file (")) << r.result.error();
  EXPECT_TRUE(r.progress.empty());
}

// A link planted where the installer goes is not written through: its
// target keeps its bytes, the link stays a link, and nothing is handed over.
TEST_F(Download, APlantedLinkIsNotFollowed) {
  const auto victim = dir_.path() / "victim.txt";
  std::ofstream(victim, std::ios::binary) << "precious";
  std::error_code ec;
  std::filesystem::create_symlink(victim, settings_.target_path, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  const Run r = run(server_.url("/setup.exe"), hex_digest(installer_));
  ASSERT_FALSE(r.result.has_value());
  EXPECT_TRUE(r.result.error().starts_with("cannot write file (")) << r.result.error();
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(settings_.target_path));
  // A dangling link creates nothing either.
  std::filesystem::remove(settings_.target_path);
  std::filesystem::remove(victim);
  std::filesystem::create_symlink(victim, settings_.target_path);
  EXPECT_FALSE(run(server_.url("/setup.exe"), hex_digest(installer_)).result.has_value());
  EXPECT_FALSE(std::filesystem::exists(victim));
}

// A hard link to another file is not replaced either; the user's own plain
// file is.
TEST_F(Download, OnlyTheUsersOwnPlainFileIsReplaced) {
  const auto other = dir_.path() / "other.txt";
  std::ofstream(other, std::ios::binary) << "kept";
  std::filesystem::create_hard_link(other, settings_.target_path);
  EXPECT_FALSE(run(server_.url("/setup.exe"), hex_digest(installer_)).result.has_value());
  EXPECT_EQ(read_text(other), "kept");
  std::filesystem::remove(settings_.target_path);
  std::ofstream(settings_.target_path, std::ios::binary) << std::string(1 << 20, 'x');
  ASSERT_EQ(run(server_.url("/setup.exe"), hex_digest(installer_)).result, settings_.target_path);
  EXPECT_EQ(read_text(settings_.target_path), installer_);
}

#ifndef _WIN32
TEST(DownloadFolder, TheUsersRuntimeFolderElseTheDataFolder) {
  TempDir runtime;
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.str());
  EXPECT_EQ(default_download_settings().target_path, join_path(runtime.str(), kInstallerName));
  // A folder that others may write to does not count.
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::others_write, std::filesystem::perm_options::add);
  EXPECT_EQ(default_download_settings().target_path, join_path(data_dir(), kInstallerName));
  ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(default_download_settings().target_path, join_path(data_dir(), kInstallerName));
  ScopedEnv relative("XDG_RUNTIME_DIR", "run/user");
  EXPECT_EQ(default_download_settings().target_path, join_path(data_dir(), kInstallerName));
}
#endif

TEST_F(Download, WorkerWritesIntoTheTemporaryFolderAndReportsLast) {
  // The user's temporary folder, pointed at this test's own folder.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.str());
  ScopedEnv tmp("TMP", dir_.str());
  ScopedEnv temp("TEMP", dir_.str());
  const std::string expected_path = join_path(user_temp_directory().value(), kInstallerName);
  EXPECT_EQ(default_download_settings().target_path, expected_path);

  auto [tx, rx] = make_channel<WorkerMsg>();
  std::optional<WorkerMsg> last_at_repaint;
  std::vector<WorkerMsg> seen;
  std::thread worker(download_installer, std::move(tx), server_.url("/setup.exe"), hex_digest(installer_),
                     RepaintHandle([&, r = &rx] {
                       while (auto m = r->try_recv()) seen.push_back(std::move(*m));
                     }));
  worker.join();
  while (auto m = rx.try_recv()) seen.push_back(std::move(*m));
  ASSERT_FALSE(seen.empty());
  // The final repaint came after DownloadDone, which is the last message.
  EXPECT_EQ(seen.back(), WorkerMsg(DownloadDone{expected_path}));
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(read_text(expected_path), installer_);
}

}  // namespace
}  // namespace corvel
