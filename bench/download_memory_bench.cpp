// Peak memory of the installer download against a whole-body read, side by
// side in one run: a real HTTP server on 127.0.0.1 serves an installer of
// the given size, which is downloaded (streamed to a file and the digest)
// and, for comparison, read whole into memory through the same client.
// Linux only: the peak resident size comes from /proc/self/status (VmHWM),
// reset before every run through /proc/self/clear_refs.
//
//   download_memory_bench [MiB] [rounds]     (defaults 256 and 3)
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "ui/http_agent.h"
#include "ui/installer_download.h"

namespace {

using namespace corvel;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The installer's bytes at an offset: "MZ", then a fixed pattern.
void fill(std::size_t offset, char* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = offset + i;
    out[i] = at == 0 ? 'M' : at == 1 ? 'Z' : static_cast<char>((at * 2654435761u) >> 24);
  }
}

std::string expected_digest(std::size_t size) {
  Sha256 digest;
  std::vector<char> buf(1 << 20);
  for (std::size_t off = 0; off < size; off += buf.size()) {
    const std::size_t n = std::min(buf.size(), size - off);
    fill(off, buf.data(), n);
    digest.update(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), n));
  }
  std::string hex;
  for (std::uint8_t b : digest.finish()) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return hex;
}

struct Sample {
  double peak_mib = 0;  // peak resident size above the resident size before the run
  double seconds = 0;
};

template <class F>
Sample measure(F&& run) {
  reset_peak();
  const long before = status_kib("VmRSS");
  const auto t0 = std::chrono::steady_clock::now();
  run();
  const auto t1 = std::chrono::steady_clock::now();
  const long peak = status_kib("VmHWM");
  return Sample{static_cast<double>(peak - before) / 1024.0, std::chrono::duration<double>(t1 - t0).count()};
}

void report(const char* name, std::vector<Sample> samples, std::size_t size) {
  auto by = [&](auto key) {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(key(s));
    std::sort(v.begin(), v.end());
    return std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
  };
  const auto peak = by([](const Sample& s) { return s.peak_mib; });
  const auto secs = by([](const Sample& s) { return s.seconds; });
  std::printf("%-22s peak +%.1f / %.1f / %.1f MiB (min/median/max), %.0f / %.0f / %.0f MiB/s\n", name, peak[0],
              peak[1], peak[2], size / 1048576.0 / secs[2], size / 1048576.0 / secs[1], size / 1048576.0 / secs[0]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t size = mib << 20;

  httplib::Server server;
  server.Get("/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::vector<char> buf(std::min<std::size_t>(length, 1 << 16));
                               fill(offset, buf.data(), buf.size());
                               return sink.write(buf.data(), buf.size());
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/setup.exe";
  const std::string digest = expected_digest(size);

  const auto target = std::filesystem::temp_directory_path() / ("corvel-bench-" + std::to_string(port) + ".exe");
  DownloadSettings settings{target.string(), 300};
  auto [tx, rx] = make_channel<WorkerMsg>();
  std::vector<Sample> streamed, whole;
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    // Interleaved, so that both see the same machine state.
    streamed.push_back(measure([&] {
      auto result = run_download(settings, url, digest, tx, [] {});
      ok = ok && result.has_value();
      while (rx.try_recv()) {
      }
    }));
    whole.push_back(measure([&] {
      auto response = make_agent(300).get(url);
      std::string body;
      std::vector<std::uint8_t> buf(1 << 16);
      while (response) {
        auto n = response->body->read(buf);
        if (!n || *n == 0) break;
        body.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      ok = ok && body.size() == size;
    }));
  }
  std::error_code ec;
  std::filesystem::remove(target, ec);
  server.stop();
  serving.join();

  std::printf("installer of %zu MiB, %d rounds\n", mib, rounds);
  report("streamed download", streamed, size);
  report("whole body in memory", whole, size);
  if (!ok) {
    std::printf("a run failed\n");
    return 1;
  }
  return 0;
}
