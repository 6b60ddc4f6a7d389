#include "platform/thread.h"

#include <windows.h>
#include <process.h>

#include <memory>

#include "util/utf.h"

namespace corvel {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

unsigned __stdcall thread_entry(void* arg) {
  // Ownership passes to the new thread here. Start is freed after body returns, so whatever body
  // captured lives through the run and is destroyed on this thread.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) {
    // SetThreadDescription exists from Windows 10 1607 on; looked up at run time.
    if (HMODULE k32 = GetModuleHandleW(L"kernel32.dll")) {
      auto fn = reinterpret_cast<SetThreadDescriptionFn>(
          reinterpret_cast<void*>(GetProcAddress(k32, "SetThreadDescription")));
      if (fn) {
        const std::u16string w = utf8_to_utf16(start->name);
        fn(GetCurrentThread(), reinterpret_cast<PCWSTR>(w.c_str()));
      }
    }
  }
  // body must not let an exception escape: nothing above it catches, and the process would end.
  start->body();
  return 0;
}

}  // namespace

namespace {

std::expected<HANDLE, OsError> start(const std::string& name, std::size_t stack_size, std::function<void()> body) {
  auto* begin = new Start{name, std::move(body)};
  // Without the flag, stack_size would set the memory committed at the start rather than the
  // reservation. A size of 0 takes the executable's default.
  const uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_entry, begin,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == 0) {
    // No thread ran, so begin is still ours to free. The error is saved first because delete may
    // change the last-error value.
    const OsError err = last_os_error();
    delete begin;
    return std::unexpected(err);
  }
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace

void block_child_exit_signal() {}

std::expected<void, OsError> spawn_thread(const std::string& name, std::size_t stack_size,
                                          std::function<void()> body) {
  auto started = start(name, stack_size, std::move(body));
  if (!started) return std::unexpected(started.error());
  // Closing the handle does not stop the thread; it just gives up the means to wait for it.
  CloseHandle(*started);
  return {};
}

std::expected<JoinableThread, OsError> spawn_joinable_thread(const std::string& name, std::size_t stack_size,
                                                             std::function<void()> body) {
  auto started = start(name, stack_size, std::move(body));
  if (!started) return std::unexpected(started.error());
  return JoinableThread(reinterpret_cast<std::uintptr_t>(*started));
}

void JoinableThread::join() {
  // A second join does nothing, as native_ is zeroed below. A thread must not join itself, since
  // the wait has no limit.
  if (native_ == 0) return;
  const HANDLE h = reinterpret_cast<HANDLE>(native_);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  native_ = 0;
}

}  // namespace corvel
