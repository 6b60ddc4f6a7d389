#include "platform/wlan_api.h"

namespace corvel {

// Linux has no Native Wi-Fi API.
const WlanApi* load_wlan_api() { return nullptr; }

}  // namespace corvel
