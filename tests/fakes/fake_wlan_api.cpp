/*
 * Answers the WLAN calls in the table from one state that the whole process shares. A table
 * function takes the lock, builds its log entry, works out its answer from the set-up, and calls
 * record() last, which releases the lock and runs the test's hook. Wrong arguments and unknown
 * handles are marked in the entry rather than refused, so the call still gets its configured
 * answer. Blocks and handles given out are tracked until freed or closed, and fake_wlan_reset()
 * starts this state afresh between tests.
 */
#include "fakes/fake_wlan_api.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace corvel::fakes {

namespace {

struct FakeWlan {
  std::mutex mutex;
  FakeWlanSetup setup;
  std::vector<std::string> log;
  std::map<void*, bool> blocks;  // live block -> is an interface list
  std::set<std::uintptr_t> open_handles;
  std::uintptr_t next_handle = 1;
};

// The table functions have no context parameter, so they reach their state through this one
// instance, built on first use.
FakeWlan& fake() {
  static FakeWlan instance;
  return instance;
}

// The first interface with the GUID wins. The result is also the lookup key for queries and
// set_results, so a test can set answers for an unnamed GUID under its hex digits.
std::string guid_name(const FakeWlanSetup& setup, const WlanGuid& guid) {
  for (const auto& itf : setup.interfaces) {
    if (itf.guid == guid) return itf.name;
  }
  std::string hex;
  for (std::uint8_t b : guid.bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Reads open_handles, so the caller must hold the lock.
std::string handle_name(FakeWlan& f, void* handle) {
  const auto h = reinterpret_cast<std::uintptr_t>(handle);
  if (!f.open_handles.contains(h)) return fmt::format("BAD-HANDLE-{}", h);
  return fmt::format("h{}", h);
}

// Appends to the log under the lock, then runs the hook without it.
void record(std::unique_lock<std::mutex>& lock, std::string entry) {
  FakeWlan& f = fake();
  f.log.push_back(entry);
  // Copied while the lock is held, because a reset on another thread may replace the set-up once
  // it is released. The mutex is not recursive, so a hook that reads the log or calls the table
  // would deadlock if it ran under the lock.
  auto hook = f.setup.on_call;
  lock.unlock();
  if (hook) hook(entry);
}

void* allocate(FakeWlan& f, std::size_t size, bool is_list) {
  // malloc(0) may return null; asking for one byte gives even an empty answer its own address to
  // track.
  void* block = std::malloc(size == 0 ? 1 : size);
  f.blocks[block] = is_list;
  return block;
}

std::uint32_t CORVEL_WINAPI fake_open(std::uint32_t client_version, void* reserved, std::uint32_t* negotiated,
                                      void** handle) {
  FakeWlan& f = fake();
  std::unique_lock lock(f.mutex);
  std::string entry = fmt::format("open {}", client_version);
  if (reserved != nullptr || negotiated == nullptr || handle == nullptr) entry += " BAD-ARGS";
  const std::uint32_t result = f.setup.open_result;
  if (result == 0 && handle != nullptr) {
    const std::uintptr_t h = f.next_handle++;
    f.open_handles.insert(h);
    *handle = reinterpret_cast<void*>(h);
    if (negotiated != nullptr) *negotiated = 2;
  }
  record(lock, entry);
  return result;
}

std::uint32_t CORVEL_WINAPI fake_close(void* handle, void* reserved) {
  FakeWlan& f = fake();
  std::unique_lock lock(f.mutex);
  // The name is taken before the erase below; afterwards the handle would be logged as BAD-HANDLE.
  // A second close of h1 therefore logs "close BAD-HANDLE-1" and still returns 0.
  std::string entry = "close " + handle_name(f, handle);
  if (reserved != nullptr) entry += " BAD-ARGS";
  f.open_handles.erase(reinterpret_cast<std::uintptr_t>(handle));
  record(lock, entry);
  return 0;
}

std::uint32_t CORVEL_WINAPI fake_enum(void* handle, void* reserved, WLAN_INTERFACE_INFO_LIST** list) {
  FakeWlan& f = fake();
  std::unique_lock lock(f.mutex);
  std::string entry = "enum " + handle_name(f, handle);
  if (reserved != nullptr || list == nullptr) entry += " BAD-ARGS";
  const std::uint32_t result = f.setup.enum_result;
  // Cleared first, so an enum_result error leaves null, and so does success with enum_gives_list
  // off.
  if (list != nullptr) *list = nullptr;
  if (result == 0 && f.setup.enum_gives_list && list != nullptr) {
    const std::size_t n = f.setup.interfaces.size();
    // The header up to the array plus n entries, so no interfaces gives a block with just the
    // header and a count of 0.
    const std::size_t bytes = offsetof(WLAN_INTERFACE_INFO_LIST, InterfaceInfo) + n * sizeof(WLAN_INTERFACE_INFO);
    auto* block = static_cast<unsigned char*>(allocate(f, bytes, true));
    std::memset(block, 0, bytes);
    const std::uint32_t count = static_cast<std::uint32_t>(n);
    std::memcpy(block + offsetof(WLAN_INTERFACE_INFO_LIST, dwNumberOfItems), &count, sizeof count);
    for (std::size_t i = 0; i < n; ++i) {
      WLAN_INTERFACE_INFO info{};
      info.InterfaceGuid = f.setup.interfaces[i].guid;
      info.isState = f.setup.interfaces[i].state;
      // Stops at 255 characters, so the zeroed info keeps a terminator after a long name.
      for (std::size_t k = 0; k < f.setup.interfaces[i].name.size() && k < 255; ++k) {
        info.strInterfaceDescription[k] = static_cast<char16_t>(f.setup.interfaces[i].name[k]);
      }
      std::memcpy(block + offsetof(WLAN_INTERFACE_INFO_LIST, InterfaceInfo) + i * sizeof info, &info, sizeof info);
    }
    *list = reinterpret_cast<WLAN_INTERFACE_INFO_LIST*>(block);
  }
  record(lock, entry);
  return result;
}

std::uint32_t CORVEL_WINAPI fake_query(void* handle, const WlanGuid* guid, std::uint32_t opcode, void* reserved,
                                       std::uint32_t* data_size, void** data, std::uint32_t* value_type) {
  FakeWlan& f = fake();
  std::unique_lock lock(f.mutex);
  const std::string name = guid != nullptr ? guid_name(f.setup, *guid) : "NULL-GUID";
  std::string entry = fmt::format("query {} {} {}", handle_name(f, handle), name, opcode);
  if (reserved != nullptr || data_size == nullptr || data == nullptr) entry += " BAD-ARGS";
  FakeWlanQuery answer;
  if (auto it = f.setup.queries.find({name, opcode}); it != f.setup.queries.end()) answer = it->second;
  if (data != nullptr) *data = nullptr;
  // Independent of answer.result: a query set up to fail can still hand out a block, which counts
  // as live until freed.
  if (answer.data && data != nullptr && data_size != nullptr) {
    auto* block = static_cast<unsigned char*>(allocate(f, answer.size, false));
    // Bytes beyond a short answer would read as garbage, never as the value.
    std::memset(block, 0xEE, answer.size);
    // With size 2 the block holds just EE EE and the value is left out; with size 8 the value is
    // followed by four EE bytes.
    if (answer.size >= 4) std::memcpy(block, &answer.value, 4);
    *data = block;
    *data_size = answer.size;
    if (value_type != nullptr) *value_type = 0;
  }
  record(lock, entry);
  return answer.result;
}

std::uint32_t CORVEL_WINAPI fake_set(void* handle, const WlanGuid* guid, std::uint32_t opcode,
                                     std::uint32_t data_size, const void* data, void* reserved) {
  FakeWlan& f = fake();
  std::unique_lock lock(f.mutex);
  const std::string name = guid != nullptr ? guid_name(f.setup, *guid) : "NULL-GUID";
  std::string value = "?";
  if (data_size == 4 && data != nullptr) {
    std::uint32_t v = 0;
    std::memcpy(&v, data, 4);
    value = fmt::format("{}", v);
  } else {
    value = fmt::format("BAD-SIZE-{}", data_size);
  }
  std::string entry = fmt::format("set {} {} {} {}", handle_name(f, handle), name, opcode, value);
  if (reserved != nullptr) entry += " BAD-ARGS";
  std::uint32_t result = 0;
  // Setting a value changes no later query, which still answers from the set-up.
  if (auto it = f.setup.set_results.find({name, opcode}); it != f.setup.set_results.end()) result = it->second;
  record(lock, entry);
  return result;
}

void CORVEL_WINAPI fake_free(void* memory) {
  FakeWlan& f = fake();
  std::unique_lock lock(f.mutex);
  std::string entry;
  // A pointer that is not live, such as one freed twice, is only logged and never reaches
  // std::free.
  if (auto it = f.blocks.find(memory); it == f.blocks.end()) {
    entry = "free BAD-BLOCK";
  } else {
    entry = it->second ? "free list" : "free data";
    f.blocks.erase(it);
    std::free(memory);
  }
  record(lock, entry);
}

const WlanApi kFakeTable{fake_open, fake_close, fake_enum, fake_query, fake_set, fake_free};

}  // namespace

// Pointers from before the reset dangle afterwards, and numbering restarts, so an old h1 would
// pass for the new one.
void fake_wlan_reset(FakeWlanSetup setup) {
  FakeWlan& f = fake();
  std::lock_guard lock(f.mutex);
  for (auto& [block, is_list] : f.blocks) std::free(block);
  f.blocks.clear();
  f.open_handles.clear();
  f.log.clear();
  f.next_handle = 1;
  f.setup = std::move(setup);
}

const WlanApi* fake_wlan_api() { return &kFakeTable; }

// Returns a copy, which later calls do not change.
std::vector<std::string> fake_wlan_log() {
  FakeWlan& f = fake();
  std::lock_guard lock(f.mutex);
  return f.log;
}

std::size_t fake_wlan_live_blocks() {
  FakeWlan& f = fake();
  std::lock_guard lock(f.mutex);
  return f.blocks.size();
}

// Closing an unknown handle does not lower this count, so a handle left open still shows.
std::size_t fake_wlan_open_handles() {
  FakeWlan& f = fake();
  std::lock_guard lock(f.mutex);
  return f.open_handles.size();
}

}  // namespace corvel::fakes
