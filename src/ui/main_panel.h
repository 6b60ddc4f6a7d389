// The main panel: heading, QR card, server status with the phones by pad
// slot, pairing line, toolbar, update status, banner and progress bar.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui_host.h"
#include "ui/theme.h"
#include "ui/window_app.h"

struct ImFont;

namespace corvel {

// The maker's download page, opened by the banner's link.
inline constexpr std::string_view kDownloadPageUrl = "https://corvel.example/#download";

// The second comma-separated field of the pairing text; "7777" without a comma.
std::string port_field(std::string_view pairing_text);

// "IP {} · Port {} · Key {}".
std::string pairing_line(std::string_view lan_ip, std::string_view pairing_text, std::string_view key_text);

// What the status block shows first: the failure text, the not-running
// label, or the connected count (and then the device row).
struct StatusLine {
  std::string text;
  Rgba color;
  bool default_size = false;  // 14 points unemphasised (failure and not running)
  bool devices = false;       // the device row follows when the list is not empty
  friend bool operator==(const StatusLine&, const StatusLine&) = default;
};
StatusLine status_line(const std::optional<std::string>& failure, bool running, std::size_t connected);

// The device row's column width for n cells in width points, 10 points apart.
float device_column_width(float width, std::size_t n);

// Width in points of the text laid out on one line in the font.
float measure_text_width(const ImFont* font, float pixels_per_point, std::string_view text);

// The name shortened from its end, white space before the ".." dropped,
// until it fits room points; ".." when nothing fits.
std::string truncate_to_width(const ImFont* font, float pixels_per_point, std::string_view name, float room);

struct DeviceCell {
  std::string prefix;  // "P{} "
  std::string name;    // as shown (maybe truncated)
  friend bool operator==(const DeviceCell&, const DeviceCell&) = default;
};
std::vector<DeviceCell> device_cells(const std::vector<DeviceInfo>& devices, float column_width, const ImFont* font,
                                     float pixels_per_point);

// The update status colour by state: success, error or weak.
Rgba update_status_color(UpdateState state);

// The progress bar's fraction, or none when no bar is drawn (not
// downloading, or no size announced).
std::optional<float> download_fraction(UpdateState state, std::uint64_t done, std::uint64_t total);

// "{}%" with the whole percent rounded down.
std::string percent_text(float fraction);

// The panel's own spaces (10 points above the heading, 8 above the card, 4
// around the status block, 6 at the end) add up to this many points.
inline constexpr float kPanelSpacePoints = 32.0f;

// The factor for the panel's spaces so that a panel of that full height fits
// the window's height: 1 when it fits as it is, down to 0 (then the panel
// scrolls).
float panel_space_scale(float full_height, float window_height);

// Whether a panel of that full height fits the window once its spaces have
// given way: the panel then needs no scroll bar.
bool panel_fits(float full_height, float window_height);

// Draws the panel and records its full height in app.panel_height; asks for
// a frame at once when that height changed, so the spaces follow it.
void draw_main_panel(WindowApp& app, GuiContext& context);

}  // namespace corvel
