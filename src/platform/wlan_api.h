// The Native Wi-Fi entry points of wlanapi.dll, resolved at run time.
//
// Only the few types and signatures the Wi-Fi tuner needs are declared here,
// with the layout Windows gives them. Callers take the table as a pointer so
// that a table of other functions with the same signatures can stand in.
#pragma once

#include <cstdint>

#ifdef _WIN32
#define CORVEL_WINAPI __stdcall
#else
#define CORVEL_WINAPI
#endif

namespace corvel {

// A GUID's 16 bytes in memory order (Data1 and Data2/Data3 little-endian,
// then the 8 bytes of Data4).
struct WlanGuid {
  std::uint8_t bytes[16];
  friend bool operator==(const WlanGuid&, const WlanGuid&) = default;
};
static_assert(sizeof(WlanGuid) == 16);

// WLAN_INTERFACE_INFO: GUID, WCHAR[256] description, WLAN_INTERFACE_STATE.
struct WLAN_INTERFACE_INFO {
  WlanGuid InterfaceGuid;
  char16_t strInterfaceDescription[256];
  std::uint32_t isState;
};
static_assert(sizeof(WLAN_INTERFACE_INFO) == 532);

// WLAN_INTERFACE_INFO_LIST: the header, then dwNumberOfItems entries.
struct WLAN_INTERFACE_INFO_LIST {
  std::uint32_t dwNumberOfItems;
  std::uint32_t dwIndex;
  WLAN_INTERFACE_INFO InterfaceInfo[1];
};
static_assert(sizeof(WLAN_INTERFACE_INFO_LIST) == 8 + 532);

// The six entry points. DWORD is 32 bits, HANDLE a pointer; the opcode and
// value-type enumerations are 32 bits wide.
using WlanOpenHandleFn = std::uint32_t(CORVEL_WINAPI*)(std::uint32_t client_version, void* reserved,
                                                       std::uint32_t* negotiated_version, void** handle);
using WlanCloseHandleFn = std::uint32_t(CORVEL_WINAPI*)(void* handle, void* reserved);
using WlanEnumInterfacesFn = std::uint32_t(CORVEL_WINAPI*)(void* handle, void* reserved,
                                                           WLAN_INTERFACE_INFO_LIST** list);
using WlanQueryInterfaceFn = std::uint32_t(CORVEL_WINAPI*)(void* handle, const WlanGuid* guid,
                                                           std::uint32_t opcode, void* reserved,
                                                           std::uint32_t* data_size, void** data,
                                                           std::uint32_t* value_type);
using WlanSetInterfaceFn = std::uint32_t(CORVEL_WINAPI*)(void* handle, const WlanGuid* guid,
                                                         std::uint32_t opcode, std::uint32_t data_size,
                                                         const void* data, void* reserved);
using WlanFreeMemoryFn = void(CORVEL_WINAPI*)(void* memory);

struct WlanApi {
  WlanOpenHandleFn WlanOpenHandle;
  WlanCloseHandleFn WlanCloseHandle;
  WlanEnumInterfacesFn WlanEnumInterfaces;
  WlanQueryInterfaceFn WlanQueryInterface;
  WlanSetInterfaceFn WlanSetInterface;
  WlanFreeMemoryFn WlanFreeMemory;
};

// The process's table, resolved on the first call only and never released;
// null when wlanapi.dll or one of the six entry points is missing (always on
// Linux, which has no Native Wi-Fi API).
const WlanApi* load_wlan_api();

}  // namespace corvel
