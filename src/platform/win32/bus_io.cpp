/*
 * Implements BusIo on SetupAPI, overlapped device I/O and the registry. A caller walks the
 * interface list by index, opens a path, then sends control codes either through
 * device_io_control, which waits, or through issue_io_control followed by wait_io. Handles and
 * OVERLAPPED blocks travel as integers inside BusIoHandle, and the caller gives each back through
 * the matching close or destroy call. Failures come back as Win32 error codes.
 */
#include "platform/bus_io.h"

#include <windows.h>
#include <setupapi.h>

#include <cstddef>
#include <cwchar>

#include "util/utf.h"

namespace corvel {

namespace {

// Checked at compile time, so code that compares against the win32_error names sees the values
// GetLastError returns.
static_assert(win32_error::file_not_found == ERROR_FILE_NOT_FOUND);
static_assert(win32_error::invalid_handle == ERROR_INVALID_HANDLE);
static_assert(win32_error::dev_not_exist == ERROR_DEV_NOT_EXIST);
static_assert(win32_error::invalid_parameter == ERROR_INVALID_PARAMETER);
static_assert(win32_error::operation_aborted == ERROR_OPERATION_ABORTED);
static_assert(win32_error::io_incomplete == ERROR_IO_INCOMPLETE);
static_assert(win32_error::io_pending == ERROR_IO_PENDING);
static_assert(win32_error::not_found == ERROR_NOT_FOUND);

// The device interface class the bus driver registers.
const GUID kBusInterfaceClass = {
    0x96E42B22, 0xF5E9, 0x42F8, {0xB0, 0x43, 0xED, 0x0F, 0x93, 0x2F, 0x01, 0x4F}};

constexpr DWORD kInterfaceDataSize = 32;
constexpr DWORD kDetailHeaderSize = 8;
constexpr std::size_t kDetailBufferSize = 3072;
// These sizes hold for a 64-bit build. SetupAPI rejects a cbSize it does not expect, so a mismatch
// stops the build here instead of failing at run time.
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == kInterfaceDataSize);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == kDetailHeaderSize);

HANDLE to_handle(BusIoHandle h) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(h.value)); }
BusIoHandle from_handle(HANDLE h) { return BusIoHandle{reinterpret_cast<std::uintptr_t>(h)}; }
OVERLAPPED* to_overlapped(BusIoHandle h) {
  return reinterpret_cast<OVERLAPPED*>(static_cast<std::uintptr_t>(h.value));
}

std::uint32_t last_error() { return static_cast<std::uint32_t>(GetLastError()); }

// Call it directly on the result of the API call: another call in between could replace the
// thread's last error.
BusIoResult result_of(BOOL ok) {
  if (!ok) return std::unexpected(last_error());
  return {};
}

// DeviceIoControl on a zeroed OVERLAPPED with the given event. A call that
// fails at once with anything but ERROR_IO_PENDING has started nothing.
BusIoResult start_request(HANDLE device, DWORD code, std::span<const std::uint8_t> input,
                          std::span<std::uint8_t> output, OVERLAPPED& ov, HANDLE event) {
  // From here until the request has finished, ov and both buffers must stay in place, because the
  // system may still write to them after this function returns.
  ov = OVERLAPPED{};
  ov.hEvent = event;
  const BOOL ok = DeviceIoControl(device, code, const_cast<std::uint8_t*>(input.data()),
                                  static_cast<DWORD>(input.size()),
                                  output.empty() ? nullptr : output.data(),
                                  static_cast<DWORD>(output.size()), nullptr, &ov);
  // Immediate success and ERROR_IO_PENDING both count as started, and finish_request handles
  // either one.
  if (!ok) {
    const DWORD err = GetLastError();
    if (err != ERROR_IO_PENDING) return std::unexpected(static_cast<std::uint32_t>(err));
  }
  return {};
}

BusIoResult finish_request(HANDLE device, OVERLAPPED& ov) {
  DWORD transferred = 0;
  // TRUE makes the call block until the request completes. The byte count is dropped, so callers
  // learn success or the error but not how much was transferred.
  return result_of(GetOverlappedResult(device, &ov, &transferred, TRUE));
}

class Win32BusIo final : public BusIo {
 public:
  BusIoExpected<BusIoHandle> open_interface_list() override {
    HDEVINFO set = SetupDiGetClassDevsW(&kBusInterfaceClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    return from_handle(set);
  }

  // The result has two levels: nullopt means the enumeration gave no entry at this index, which
  // ends the walk, while an inner error means the entry exists but its path could not be read.
  std::optional<BusIoExpected<std::string>> interface_at(BusIoHandle list,
                                                         std::uint32_t index) override {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = kInterfaceDataSize;
    if (!SetupDiEnumDeviceInterfaces(to_handle(list), nullptr, &kBusInterfaceClass, index, &data)) {
      return std::nullopt;
    }
    alignas(8) unsigned char buffer[kDetailBufferSize] = {};
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer);
    // cbSize takes the size of the fixed structure, not of the buffer; the buffer's size is a
    // separate argument below.
    detail->cbSize = kDetailHeaderSize;
    if (!SetupDiGetDeviceInterfaceDetailW(to_handle(list), &data, detail, sizeof buffer, nullptr,
                                          nullptr)) {
      return BusIoExpected<std::string>(std::unexpected(last_error()));
    }
    constexpr std::size_t path_offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    // DevicePath starts at byte 4, so the scan is limited to (3072 - 4) / 2 = 1534 units.
    const std::size_t max_units = (sizeof buffer - path_offset) / sizeof(wchar_t);
    const std::size_t units = wcsnlen(detail->DevicePath, max_units);
    return BusIoExpected<std::string>(
        utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(detail->DevicePath), units)));
  }

  void close_interface_list(BusIoHandle list) override {
    SetupDiDestroyDeviceInfoList(to_handle(list));
  }

  BusIoExpected<BusIoHandle> open_device(const std::string& path) override {
    const std::u16string wide = utf8_to_utf16(path);
    // FILE_FLAG_OVERLAPPED is what lets issue_io_control return while the request is still
    // running; without it DeviceIoControl would block.
    HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH |
                               FILE_FLAG_OVERLAPPED,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    return from_handle(h);
  }

  BusIoExpected<BusIoHandle> create_event() override {
    // An auto-reset event, initially unsignalled: a finished wait clears it, so it can serve the
    // next request. Two requests in flight must not share one, as a single wait would consume the
    // signal.
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // CreateEventW reports failure with null, unlike CreateFileW, which returns
    // INVALID_HANDLE_VALUE.
    if (h == nullptr) return std::unexpected(last_error());
    return from_handle(h);
  }

  BusIoExpected<BusIoHandle> duplicate_handle(BusIoHandle device) override {
    HANDLE dup = nullptr;
    // DUPLICATE_SAME_ACCESS makes the system ignore the access mask given before it. Both handles
    // refer to the same open device, and each needs its own close.
    if (!DuplicateHandle(GetCurrentProcess(), to_handle(device), GetCurrentProcess(), &dup,
                         GENERIC_READ | GENERIC_WRITE, FALSE, DUPLICATE_SAME_ACCESS)) {
      return std::unexpected(last_error());
    }
    return from_handle(dup);
  }

  void close_handle(BusIoHandle handle) override { CloseHandle(to_handle(handle)); }

  BusIoResult device_io_control(BusIoHandle device, std::uint32_t code,
                                std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                BusIoHandle event) override {
    // ov may live on the stack because finish_request waits for completion before this frame ends.
    OVERLAPPED ov;
    if (auto started = start_request(to_handle(device), code, input, output, ov, to_handle(event));
        !started) {
      return started;
    }
    return finish_request(to_handle(device), ov);
  }

  BusIoHandle create_overlapped(BusIoHandle event) override {
    // Allocated on the heap because the system keeps using this address after issue_io_control has
    // returned.
    auto* ov = new OVERLAPPED{};
    ov->hEvent = to_handle(event);
    return BusIoHandle{reinterpret_cast<std::uintptr_t>(ov)};
  }

  // Call this after wait_io has returned for the last request; until then the system may still
  // write to the block.
  void destroy_overlapped(BusIoHandle overlapped) override { delete to_overlapped(overlapped); }

  BusIoResult issue_io_control(BusIoHandle device, std::uint32_t code,
                               std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                               BusIoHandle overlapped) override {
    OVERLAPPED& ov = *to_overlapped(overlapped);
    // The event is passed by value, so it is read out before start_request zeroes the block that
    // holds it.
    return start_request(to_handle(device), code, input, output, ov, ov.hEvent);
  }

  BusIoResult wait_io(BusIoHandle device, BusIoHandle overlapped) override {
    return finish_request(to_handle(device), *to_overlapped(overlapped));
  }

  // This merely asks for cancellation. The request is over when wait_io returns, and a request
  // that had already completed gives ERROR_NOT_FOUND here.
  BusIoResult cancel_io(BusIoHandle device, BusIoHandle overlapped) override {
    return result_of(CancelIoEx(to_handle(device), to_overlapped(overlapped)));
  }

  BusIoResult service_key_state() override {
    HKEY key = nullptr;
    const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\ViGEmBus", 0,
                                  KEY_READ, &key);
    // Registry calls return their error code directly, so rc is used rather than last_error.
    // Success shows that the key can be opened, not that the driver is running.
    if (rc != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(rc));
    RegCloseKey(key);
    return {};
  }
};

}  // namespace

BusIo& system_bus_io() {
  // Never destroyed: watcher threads may still use it while the process ends.
  static BusIo* io = new Win32BusIo;
  return *io;
}

}  // namespace corvel
