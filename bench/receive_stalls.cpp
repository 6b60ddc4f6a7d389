#include "receive_stalls.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/production_contexts.h"
#include "echo_server.h"
#include "platform/process.h"
#include "server/dry_run_pad.h"
#include "server/pairing_key.h"
#include "server/receive_loop.h"
#include "thread_clock.h"

namespace corvel::bench {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr double kStallUs = 50.0;

struct Part {
  std::vector<double> wall_us, cpu_us;
  explicit Part(std::size_t room) {
    wall_us.reserve(room);
    cpu_us.reserve(room);
  }
  void keep(std::size_t n) {
    wall_us.resize(std::min(n, wall_us.size()));
    cpu_us.resize(std::min(n, cpu_us.size()));
  }
};

double at(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

std::size_t over(const std::vector<double>& v, double limit) {
  return static_cast<std::size_t>(std::ranges::count_if(v, [&](double x) { return x > limit; }));
}

void report(const char* what, const Part& p) {
  std::printf("stalls: %-38s n=%zu  wall p50/p99/p99.9/max %.1f/%.1f/%.1f/%.1f µs, %zu above 50 µs", what,
              p.wall_us.size(), at(p.wall_us, 0.5), at(p.wall_us, 0.99), at(p.wall_us, 0.999), at(p.wall_us, 1.0),
              over(p.wall_us, kStallUs));
  if (thread_cpu_is_fine_grained()) {
    std::printf("  | CPU p50/p99/p99.9/max %.1f/%.1f/%.1f/%.1f µs, %zu above 50 µs", at(p.cpu_us, 0.5),
                at(p.cpu_us, 0.99), at(p.cpu_us, 0.999), at(p.cpu_us, 1.0), over(p.cpu_us, kStallUs));
  }
  std::printf("\n");
}

double micros(SteadyClock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

void run_stall_server(std::chrono::seconds length, const std::string& key) {
  (void)raise_process_priority();
  UdpSocket socket = bind_server_style_socket();
  auto server = std::make_shared<InputServer>(std::make_unique<DryRunPad>());
  server->settings.token = parse_key_text(key).value_or(0);
  {
    std::array<std::uint8_t, 32> psk = derive_psk(key);
    server->psk = Secret<32>(std::span<const std::uint8_t, 32>(psk));
  }
  auto status = std::make_shared<ServerStatus>();
  ReceiveLoop loop(socket, server, false, true, status, production_loop_environment(false, true, {}));
  loop.set_up();
  const auto port = socket.local_address();
  std::printf("stall server on %u\n", port ? static_cast<unsigned>(port->port) : 0u);
  std::fflush(stdout);

  // Room for every cycle of the run at a few thousand cycles a second, so
  // that recording a cycle never allocates.
  const auto room = static_cast<std::size_t>(length.count()) * 20'000;
  Part handle(room), handshakes(room), timers(room), busy(room);
  const auto end = SteadyClock::now() + length;
  // The figures end with the last cycle that received anything: after the
  // phones stop, their sessions are reset and removed with console lines,
  // while no frame waits.
  std::array<std::size_t, 3> sizes_at_last_input{};
  // Where the CPU time is coarse, reading it (a call into the system each
  // time) would only add to the wall-clock figures.
  const bool cpu = thread_cpu_is_fine_grained();
  const auto cpu_now = [cpu] { return cpu ? thread_cpu_ns() : 0; };
  while (SteadyClock::now() < end) {
    loop.apply_receive_timeout();
    const bool received = loop.receive_into_queues();
    const auto t0 = SteadyClock::now();
    const std::int64_t c0 = cpu_now();
    if (received) loop.handle_queues();
    const auto t1 = SteadyClock::now();
    const std::int64_t c1 = cpu_now();
    loop.run_timers();
    const auto t2 = SteadyClock::now();
    const std::int64_t c2 = cpu_now();
    if (busy.wall_us.size() == room) continue;
    if (received) {
      // A batch answers each phone in it with a send of its own, whose
      // loopback delivery runs on this thread: the dispatch's time is
      // given per phone answered.
      // The dispatch leaves the batch's distinct phone addresses in the
      // queues.
      const double phones = static_cast<double>(std::max<std::size_t>(1, loop.queues().batch_firsts.size()));
      const bool handshake = !loop.queues().handshake.empty();
      Part& part = handshake ? handshakes : handle;
      part.wall_us.push_back(micros(t1 - t0) / (handshake ? 1.0 : phones));
      part.cpu_us.push_back(static_cast<double>(c1 - c0) / 1000.0 / (handshake ? 1.0 : phones));
    }
    timers.wall_us.push_back(micros(t2 - t1));
    timers.cpu_us.push_back(static_cast<double>(c2 - c1) / 1000.0);
    busy.wall_us.push_back(micros(t2 - t0));
    busy.cpu_us.push_back(static_cast<double>(c2 - c0) / 1000.0);
    if (received) sizes_at_last_input = {handle.wall_us.size(), handshakes.wall_us.size(), timers.wall_us.size()};
  }
  if (cpu) {
    constexpr int kReadings = 2000;
    const auto r0 = SteadyClock::now();
    for (int i = 0; i < kReadings; ++i) (void)thread_cpu_ns();
    std::printf("stalls: (the figures include the timing's own clock readings; one CPU-time reading costs %.2f µs "
                "here)\n",
                micros(SteadyClock::now() - r0) / kReadings);
  } else {
    std::printf("stalls: (the thread's CPU time advances in scheduler ticks here: wall-clock time only)\n");
  }
  handle.keep(sizes_at_last_input[0]);
  handshakes.keep(sizes_at_last_input[1]);
  timers.keep(sizes_at_last_input[2]);
  busy.keep(sizes_at_last_input[2]);
  report("dispatch of input, per phone answered", handle);
  report("dispatch with a vyr handshake", handshakes);
  report("timer steps (every cycle)", timers);
  report("whole cycle after its receive", busy);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace corvel::bench
