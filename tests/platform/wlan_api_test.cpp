#include "platform/wlan_api.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <string>

#include "self_run.h"
#include "support/temp_dir.h"
#include "util/utf.h"
#endif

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

constexpr wchar_t kProbeVariable[] = L"CORVEL_WLAN_PROBE";

// The child's half, run from a folder that holds a foreign wlanapi.dll: the
// table still comes from the system's library.
TEST(WlanApiProbe, LoadsFromTheSystemFolder) {
  if (GetEnvironmentVariableW(kProbeVariable, nullptr, 0) == 0) {
    GTEST_SKIP() << "runs as the child of WlanApiTest.IgnoresALibraryBesideTheProgram";
  }
  const WlanApi* api = load_wlan_api();
  ASSERT_NE(api, nullptr) << "the library beside the program was loaded";
  HMODULE module = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(api->WlanOpenHandle)), &module));
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(module, path, MAX_PATH);
  const std::wstring own = test::own_executable_path();
  const std::wstring own_folder = own.substr(0, own.find_last_of(L"\\/"));
  EXPECT_NE(std::wstring(path).rfind(own_folder, 0), 0u) << "loaded from the program's folder";
}

// A wlanapi.dll put beside the program is not what the server loads (the
// tuner always runs in the virtual-pad server).
TEST(WlanApiTest, IgnoresALibraryBesideTheProgram) {
  if (GetEnvironmentVariableW(kProbeVariable, nullptr, 0) != 0) GTEST_SKIP();
  test::TempDir dir("corvel-wlan-dll");
  const std::wstring folder = reinterpret_cast<const wchar_t*>(utf8_to_utf16(dir.str()).c_str());
  const std::wstring own = test::own_executable_path();
  const std::wstring own_folder = own.substr(0, own.find_last_of(L"\\/"));
  const std::wstring copy = folder + L"\\probe.exe";
  ASSERT_TRUE(CopyFileW(own.c_str(), copy.c_str(), FALSE));
  // Any library that is not wlanapi.dll, under its name: one of the build's.
  ASSERT_TRUE(CopyFileW((own_folder + L"\\libgpg-error-0.dll").c_str(), (folder + L"\\wlanapi.dll").c_str(), FALSE));
  test::SelfRun run;
  run.program = copy;
  run.filter = L"WlanApiProbe.*";
  run.env_name = kProbeVariable;
  run.env_value = L"1";
  EXPECT_EQ(test::run_self(run), 0u);
}
#else
TEST(WlanApiTest, AbsentOnLinux) {
  EXPECT_EQ(load_wlan_api(), nullptr);
  EXPECT_EQ(load_wlan_api(), nullptr);
}
#endif

}  // namespace
}  // namespace corvel
