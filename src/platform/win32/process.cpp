/*
 * Wraps process-level Win32 calls: a named mutex as single-instance lock, priority and throttling
 * requests, message boxes, an elevated launch, the program's own path and exit. Text arrives as
 * UTF-8 and is converted into a local UTF-16 string that must outlive the call using its pointer.
 * run_elevated returns a process handle that is meant to end in wait_and_close.
 */
#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include <vector>

#include "util/utf.h"

namespace corvel {

namespace {

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

constexpr const wchar_t* kCaption = L"Corvel Server";

// SetProcessInformation exists from Windows 8 on; it is looked up at run time
// so that the program still starts where it is missing.
using SetProcessInformationFn = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);

static_assert(sizeof(PROCESS_POWER_THROTTLING_STATE) == 12);
// 112 bytes is the 64-bit layout, so a 32-bit build stops here.
static_assert(sizeof(SHELLEXECUTEINFOW) == 112);
static_assert((SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC) == 0x140);

}  // namespace

SingleInstanceResult acquire_single_instance(const std::string& name) {
  const std::u16string wname = utf8_to_utf16(name);
  HANDLE h = CreateMutexW(nullptr, FALSE, wide(wname));
  // Read at once, before another call can overwrite it, and needed on success too: for an existing
  // mutex CreateMutexW returns a valid handle and sets ERROR_ALREADY_EXISTS.
  const DWORD err = GetLastError();
  if (h == nullptr) return {SingleInstanceStatus::Unavailable, static_cast<int>(err)};
  if (err == ERROR_ALREADY_EXISTS) {
    // This drops just our reference; the mutex lives on through the handle of the instance that is
    // already running.
    CloseHandle(h);
    return {SingleInstanceStatus::AlreadyRunning, 0};
  }
  // The handle stays open, never closed, for the life of the process.
  return {SingleInstanceStatus::Acquired, 0};
}

bool raise_process_priority() {
  return SetPriorityClass(GetCurrentProcess(), ABOVE_NORMAL_PRIORITY_CLASS) != 0;
}

// Gives false both when the entry point is missing and when the call fails; no path here returns
// an empty optional.
std::optional<bool> opt_out_of_power_throttling() {
  HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
  if (k32 == nullptr) return false;
  auto fn = reinterpret_cast<SetProcessInformationFn>(
      reinterpret_cast<void*>(GetProcAddress(k32, "SetProcessInformation")));
  if (fn == nullptr) return false;
  PROCESS_POWER_THROTTLING_STATE state{};
  state.Version = 1;      // PROCESS_POWER_THROTTLING_CURRENT_VERSION
  state.ControlMask = 1;  // PROCESS_POWER_THROTTLING_EXECUTION_SPEED
  // A bit set in ControlMask but clear in StateMask turns that throttling off; with both clear the
  // system would decide by itself.
  state.StateMask = 0;    // not throttled
  return fn(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state) != 0;
}

bool raise_current_thread_priority() {
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST) != 0;
}

void info_box(const std::string& text) {
  const std::u16string w = utf8_to_utf16(text);
  MessageBoxW(nullptr, wide(w), kCaption, MB_ICONINFORMATION);
}

bool ask_yes_no(const std::string& text) {
  const std::u16string w = utf8_to_utf16(text);
  // A failed MessageBoxW returns 0, which counts as no.
  return MessageBoxW(nullptr, wide(w), kCaption, MB_ICONQUESTION | MB_YESNO) == IDYES;
}

std::optional<ProcessHandle> run_elevated(const std::string& file, const std::string& parameters) {
  const std::u16string wfile = utf8_to_utf16(file);
  const std::u16string wparams = utf8_to_utf16(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOCLOSEPROCESS fills hProcess and leaves closing it to us. NOASYNC finishes the launch before
  // the call returns, so it does not depend on this thread living on or pumping messages.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = wide(wfile);
  info.lpParameters = wide(wparams);
  info.lpDirectory = nullptr;
  info.nShow = SW_SHOWNORMAL;
  // A declined elevation prompt makes the call fail, and a launch may also succeed without a new
  // process, leaving hProcess null; both give nullopt.
  if (!ShellExecuteExW(&info) || info.hProcess == nullptr) return std::nullopt;
  return ProcessHandle{info.hProcess};
}

void wait_and_close(ProcessHandle process, std::uint32_t timeout_ms) {
  if (process.native == nullptr) return;
  // The outcome is not reported: after a timeout the process may still be running, yet the handle
  // is closed all the same. The caller's copy of the handle is invalid from then on.
  WaitForSingleObject(process.native, timeout_ms);
  CloseHandle(process.native);
}

std::optional<std::string> executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // On success n excludes the terminator and is below the buffer size; a truncated path returns
    // the full size. The buffer grows 260, 520, 1040 and so on to 66560, the last size tried.
    if (n < buf.size()) {
      return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), n));
    }
    // Truncated: try again with more room, up to the longest path Windows has.
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

void exit_process(int code) { ExitProcess(static_cast<UINT>(code)); }

}  // namespace corvel
