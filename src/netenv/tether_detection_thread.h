// The USB-tether subnets detected on a thread of their own: listing the
// adapters takes a tenth of a millisecond or more, which a frame arriving
// meanwhile would otherwise wait for on the receive thread. The thread
// detects at every interval (5 s in the server); the receive loop's tether
// step takes each new list in the cycle after its detection and swaps it in
// under the server lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/thread.h"

namespace corvel {

class TetherDetectionThread {
 public:
  using Detect = std::function<std::vector<std::string>()>;

  // Starts the "tether-detect" thread; `initial` is the list known at
  // start-up. When the thread cannot start, latest() detects on the calling
  // thread instead.
  TetherDetectionThread(Detect detect, std::vector<std::string> initial, std::chrono::milliseconds interval);

  // Ends the thread (after a detection under way).
  ~TetherDetectionThread();
  TetherDetectionThread(const TetherDetectionThread&) = delete;
  TetherDetectionThread& operator=(const TetherDetectionThread&) = delete;

  // The most recent detection's list.
  std::vector<std::string> latest() const;

  // Whether the thread runs (else latest() detects on the calling thread).
  bool running() const { return thread_.joinable(); }

  // How many detections have finished; a new count means a new list, which
  // the receive loop takes in its next cycle.
  std::uint64_t detections() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Detect detect_;
  JoinableThread thread_;
};

}  // namespace corvel
