// A stand-in for wlanapi.dll: a WlanApi table of test functions that answer
// as the test sets up and record every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/wlan_api.h"

namespace corvel::fakes {

struct FakeWlanInterface {
  std::string name;  // how the interface appears in the call log
  WlanGuid guid{};
  std::uint32_t state = 1;  // 1: connected
};

// The answer to one WlanQueryInterface call.
struct FakeWlanQuery {
  std::uint32_t result = 0;
  bool data = true;          // hand back a data block
  std::uint32_t size = 4;    // its reported (and allocated) size
  std::uint32_t value = 0;   // its first word when size >= 4
};

struct FakeWlanSetup {
  std::uint32_t open_result = 0;
  std::uint32_t enum_result = 0;
  bool enum_gives_list = true;
  std::vector<FakeWlanInterface> interfaces;
  // By (interface name, opcode); a missing entry answers value 0.
  std::map<std::pair<std::string, std::uint32_t>, FakeWlanQuery> queries;
  // By (interface name, opcode); a missing entry answers 0.
  std::map<std::pair<std::string, std::uint32_t>, std::uint32_t> set_results;
  // Called with every log entry as it is made, outside the fake's lock.
  std::function<void(const std::string&)> on_call;
};

// Clears the log, the live allocations and the set-up.
void fake_wlan_reset(FakeWlanSetup setup = {});

// The table of test functions.
const WlanApi* fake_wlan_api();

// Every call so far, one entry each:
//   "open 2" (client version), "close h1", "enum h1", "free list", "free data",
//   "query h1 wlan0 2", "set h1 wlan0 2 0" (handle, interface, opcode, value).
// Interfaces that the set-up does not name appear as their 32 hex digits.
std::vector<std::string> fake_wlan_log();

// Blocks handed out by enum or query and not yet freed; handles still open.
std::size_t fake_wlan_live_blocks();
std::size_t fake_wlan_open_handles();

}  // namespace corvel::fakes
