#include "platform/wlan_api.h"

#include <windows.h>

#include <mutex>

namespace corvel {

namespace {

template <class Fn>
bool resolve(HMODULE module, const char* name, Fn& out) {
  FARPROC proc = GetProcAddress(module, name);
  if (proc == nullptr) return false;
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
  return true;
}

}  // namespace

const WlanApi* load_wlan_api() {
  static std::once_flag once;
  static WlanApi table{};
  static const WlanApi* loaded = nullptr;
  std::call_once(once, [] {
    // From the system folder only: a wlanapi.dll beside the program must
    // not be the one that runs.
    HMODULE module = LoadLibraryExW(L"wlanapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return;
    // In this order, stopping at the first that is missing; the library stays
    // loaded for the life of the process.
    if (resolve(module, "WlanOpenHandle", table.WlanOpenHandle) &&
        resolve(module, "WlanCloseHandle", table.WlanCloseHandle) &&
        resolve(module, "WlanEnumInterfaces", table.WlanEnumInterfaces) &&
        resolve(module, "WlanQueryInterface", table.WlanQueryInterface) &&
        resolve(module, "WlanSetInterface", table.WlanSetInterface) &&
        resolve(module, "WlanFreeMemory", table.WlanFreeMemory)) {
      loaded = &table;
    }
  });
  return loaded;
}

}  // namespace corvel
