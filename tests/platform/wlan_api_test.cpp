#include "platform/wlan_api.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

#ifdef _WIN32
// wlanapi.dll of the running system: the table resolves once and its entry
// points work.
TEST(WlanApiTest, LoadsTheSystemLibraryOnce) {
  const WlanApi* api = load_wlan_api();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(load_wlan_api(), api);
  std::uint32_t negotiated = 0;
  void* handle = nullptr;
  ASSERT_EQ(api->WlanOpenHandle(2, nullptr, &negotiated, &handle), 0u);
  WLAN_INTERFACE_INFO_LIST* list = nullptr;
  if (api->WlanEnumInterfaces(handle, nullptr, &list) == 0 && list != nullptr) {
    EXPECT_LE(list->dwIndex, list->dwNumberOfItems);
    api->WlanFreeMemory(list);
  }
  EXPECT_EQ(api->WlanCloseHandle(handle, nullptr), 0u);
}
#else
TEST(WlanApiTest, AbsentOnLinux) {
  EXPECT_EQ(load_wlan_api(), nullptr);
  EXPECT_EQ(load_wlan_api(), nullptr);
}
#endif

}  // namespace
}  // namespace corvel
