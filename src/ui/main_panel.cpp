#include "ui/main_panel.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "ui/widgets.h"
#include "util/utf.h"

namespace corvel {

namespace {

constexpr float kColumnGap = 10.0f;
constexpr float kMinColumn = 30.0f;
constexpr float kCellHeight = 16.0f;
constexpr float kQrCell = 192.0f;
constexpr float kQrMargin = 6.0f;

void draw_qr_card(std::uintptr_t texture, float ppp) {
  const float side = kQrCell * ppp;
  const float avail = ImGui::GetContentRegionAvail().x;
  // Centres the card: with 400 pixels available and a side of 192 it moves right by 104. The lower
  // bound of 0 keeps a card wider than the space from sliding left, and the floor keeps the shift
  // to whole pixels.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, std::floor((avail - side) * 0.5f)));
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // Draw list calls take no layout space, so the Dummy reserves it. The position is read first
  // because the Dummy moves the cursor.
  ImGui::Dummy(ImVec2(side, side));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(pos, ImVec2(pos.x + side, pos.y + side), to_imgui(WHITE_COLOR), 12.0f * ppp);
  const float m = kQrMargin * ppp;
  dl->AddImage(reinterpret_cast<ImTextureID>(texture), ImVec2(pos.x + m, pos.y + m),
               ImVec2(pos.x + side - m, pos.y + side - m));
}

void draw_device_cell(const DeviceCell& cell, ImFont* font, float column, float ppp) {
  ImGui::PushFont(font);
  const float pw = ImGui::CalcTextSize(cell.prefix.c_str()).x;
  const float nw = ImGui::CalcTextSize(cell.name.c_str()).x;
  const float x = ImGui::GetCursorPosX();
  const float y = ImGui::GetCursorPosY();
  // Prefix and name are centred as one unit: in a column of 100 pixels, widths of 15 and 45 leave
  // an offset of 20.
  ImGui::SetCursorPosX(x + std::max(0.0f, std::floor((column * ppp - pw - nw) * 0.5f)));
  ImGui::SetCursorPosY(y + std::max(0.0f, std::floor((kCellHeight * ppp - ImGui::GetTextLineHeight()) * 0.5f)));
  ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(to_imgui(ACCENT_COLOR)), "%s", cell.prefix.c_str());
  // Zero spacing, since the prefix already ends in a space.
  ImGui::SameLine(0, 0);
  ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(to_imgui(BRIGHT_TEXT_COLOR)), "%s", cell.name.c_str());
  ImGui::PopFont();
}

void draw_device_row(const std::vector<DeviceInfo>& devices, WindowApp& app) {
  const float ppp = app.pixels_per_point;
  const float width = ImGui::GetContentRegionAvail().x / ppp;
  const float column = device_column_width(width, devices.size());
  for (const DeviceInfo& d : devices) {
    if (d.name) app.glyphs.note(*d.name);
  }
  const auto cells = device_cells(devices, column, app.fonts.size12, ppp);
  const float x0 = ImGui::GetCursorPosX();
  const float y0 = ImGui::GetCursorPosY();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    ImGui::SetCursorPos(ImVec2(x0 + static_cast<float>(i) * (column + kColumnGap) * ppp, y0));
    draw_device_cell(cells[i], app.fonts.size12, column, ppp);
  }
  ImGui::SetCursorPos(ImVec2(x0, y0));
  ImGui::Dummy(ImVec2(0, kCellHeight * ppp));
}

void draw_status_block(WindowApp& app) {
  const ServerStatus& status = *app.server_status;
  const auto failure = status.failure();
  const StatusLine line = status_line(failure, status.running.load(), status.connected.load());
  app.glyphs.note(line.text);
  centered_wrapped_label(app.fonts.body, line.color, line.text);
  if (line.devices) {
    const auto devices = status.devices();
    if (!devices.empty()) draw_device_row(devices, app);
  }
  centered_label(app.fonts.size12, WEAK_TEXT_COLOR, pairing_line(app.lan_ip, app.pairing_text, app.key_text));
}

void draw_toolbar(WindowApp& app, GuiContext& context) {
  const float ppp = app.pixels_per_point;
  const float w = (ImGui::GetContentRegionAvail().x / ppp - 8.0f) / 2.0f;
  const float h = 32.0f;
  if (app.update_state == UpdateState::UpdateAvailable) {
    if (add_sized_button("Install update", w, h, app.fonts.body, ButtonLook::Accent, true, ppp)) {
      start_installer_download(app, context.repaint_handle());
    }
  } else {
    const bool enabled = app.update_state != UpdateState::Checking && app.update_state != UpdateState::Downloading;
    if (add_sized_button("Check updates", w, h, app.fonts.body, ButtonLook::Plain, enabled, ppp)) {
      start_update_check(app, context.repaint_handle());
    }
  }
  ImGui::SameLine(0, 8.0f * ppp);
  if (add_sized_button("Feedback", w, h, app.fonts.body, ButtonLook::Plain, true, ppp)) {
    app.feedback.open = true;
    app.feedback.status.clear();
    app.feedback.sent_message.reset();
  }
}

// The note and the link as one left-to-right row that wraps.
void draw_update_banner(WindowApp& app) {
  const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  ImGui::PushTextWrapPos(right);
  label(app.fonts.size11, WEAK_TEXT_COLOR, "Your internet may be fine — our service can be down.");
  ImGui::PopTextWrapPos();
  constexpr std::string_view link = "Download the latest version";
  ImGui::PushFont(app.fonts.size11);
  const float w = ImGui::CalcTextSize(link.data(), link.data() + link.size()).x;
  ImGui::PopFont();
  wrap_next(w, right);
  if (hyperlink(app.fonts.size11, link)) app.services.open_url(std::string(kDownloadPageUrl));
}

}  // namespace

std::string port_field(std::string_view pairing_text) {
  const auto comma = pairing_text.find(',');
  // "a,8080,b" and "a,8080" both give "8080"; "a," gives an empty field, not the default.
  if (comma == std::string_view::npos) return "7777";
  const auto rest = pairing_text.substr(comma + 1);
  return std::string(rest.substr(0, rest.find(',')));
}

std::string pairing_line(std::string_view lan_ip, std::string_view pairing_text, std::string_view key_text) {
  return fmt::format("IP {} · Port {} · Key {}", lan_ip, port_field(pairing_text), key_text);
}

StatusLine status_line(const std::optional<std::string>& failure, bool running, std::size_t connected) {
  // The order sets the priority: a failure wins even while running is still true, and the count
  // matters once the server runs.
  if (failure) return {*failure, ERROR_COLOR, true, false};
  if (!running) return {"Server is not running — see the console for the reason.", ERROR_COLOR, true, false};
  if (connected == 0) return {"Waiting for your phone", TEXT_COLOR, false, true};
  return {fmt::format("{} device{} connected", connected, connected == 1 ? "" : "s"), ACCENT_COLOR, false, true};
}

float device_column_width(float width, std::size_t n) {
  const float count = static_cast<float>(n);
  // Needs n above 0. For 320 points and 3 devices, (320 - 20) / 3 gives 100. For 100 points and 4
  // devices the 17.5 is raised to 30, so the row can become wider than the panel.
  return std::max(kMinColumn, (width - kColumnGap * (count - 1.0f)) / count);
}

float measure_text_width(const ImFont* font, float ppp, std::string_view text) {
  // The fonts are loaded at points times pixels_per_point, so the measured width is in pixels and
  // the division brings it back to points.
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x / ppp;
}

std::string truncate_to_width(const ImFont* font, float ppp, std::string_view name, float room) {
  // Cutting by code point keeps a multi-byte character from being split.
  const auto decoded = decode_utf8(name);
  // Text that is not UTF-8 counts one character per byte.
  std::u32string cps = decoded ? *decoded : std::u32string(name.begin(), name.end());
  // Starts one character short, as device_cells has already tried the full name. "Ann Lee" goes
  // through "Ann Le..", "Ann L.." and "Ann..", the space before the dots being trimmed. A name of
  // one character or none skips the loop, and the k >= 1 test ends it before the unsigned k can
  // wrap.
  for (std::size_t k = cps.size() > 0 ? cps.size() - 1 : 0; k >= 1; --k) {
    std::size_t end = k;
    while (end > 0 && is_unicode_white_space(cps[end - 1])) --end;
    // In the fallback one element stands for one byte, so end also indexes the original name.
    std::string candidate =
        decoded ? encode_utf8(std::u32string_view(cps).substr(0, end)) : std::string(name.substr(0, end));
    candidate += "..";
    if (measure_text_width(font, ppp, candidate) <= room) return candidate;
  }
  return "..";
}

std::vector<DeviceCell> device_cells(const std::vector<DeviceInfo>& devices, float column, const ImFont* font,
                                     float ppp) {
  std::vector<DeviceCell> cells;
  cells.reserve(devices.size());
  for (const DeviceInfo& d : devices) {
    DeviceCell cell;
    // Slots count from 0 but are shown from 1: slot 0 becomes "P1 ".
    cell.prefix = fmt::format("P{} ", d.slot + 1);
    const std::string name = d.name ? *d.name : std::string("Phone");
    const float room = column - measure_text_width(font, ppp, cell.prefix);
    cell.name = measure_text_width(font, ppp, name) <= room ? name : truncate_to_width(font, ppp, name, room);
    cells.push_back(std::move(cell));
  }
  return cells;
}

Rgba update_status_color(UpdateState state) {
  if (state == UpdateState::UpdateAvailable) return SUCCESS_COLOR;
  if (state == UpdateState::Failed) return ERROR_COLOR;
  return WEAK_TEXT_COLOR;
}

std::optional<float> download_fraction(UpdateState state, std::uint64_t done, std::uint64_t total) {
  if (state != UpdateState::Downloading || total == 0) return std::nullopt;
  // Capped because more bytes can arrive than were announced: 150 of 100 still gives 1.
  return std::min(1.0f, static_cast<float>(done) / static_cast<float>(total));
}

std::string percent_text(float fraction) {
  // Rounding down keeps 0.999 at "99%" instead of showing a finished download too early.
  return fmt::format("{}%", static_cast<int>(std::floor(fraction * 100.0f)));
}

float panel_space_scale(float full_height, float window_height) {
  const float excess = full_height - window_height;
  if (excess <= 0.0f) return 1.0f;
  return std::max(0.0f, 1.0f - excess / kPanelSpacePoints);
}

bool panel_fits(float full_height, float window_height) {
  return full_height - kPanelSpacePoints <= window_height;
}

void draw_main_panel(WindowApp& app, GuiContext& context) {
  using namespace std::chrono_literals;
  const float ppp = app.pixels_per_point;
  const float k = panel_space_scale(app.panel_height, ImGui::GetWindowHeight() / ppp);
  const float top = ImGui::GetCursorPosY();
  add_space(10 * k, ppp);
  centered_label(app.fonts.heading, TEXT_COLOR, "Ready when you are.");
  centered_label(app.fonts.size13, WEAK_TEXT_COLOR, "Scan with Tessaly to connect.");
  add_space(8 * k, ppp);
  if (app.qr_texture) {
    draw_qr_card(*app.qr_texture, ppp);
  } else {
    centered_wrapped_label(app.fonts.body, ERROR_COLOR, "Pairing QR unavailable — Wi-Fi pairing will not work.");
  }
  add_space(4 * k, ppp);
  draw_status_block(app);
  add_space(4 * k, ppp);
  separator(6, ppp);
  draw_toolbar(app, context);
  app.glyphs.note(app.update_status);
  centered_label(app.fonts.size11, update_status_color(app.update_state), app.update_status);
  if (app.update_state == UpdateState::Failed) draw_update_banner(app);
  if (const auto fraction = download_fraction(app.update_state, app.download_done, app.download_total)) {
    const float width = std::max(ImGui::GetContentRegionAvail().x, 96.0f * ppp);
    const std::string text = percent_text(*fraction);
    ImGui::ProgressBar(*fraction, ImVec2(width, ImGui::GetFrameHeight()), text.c_str());
  }
  ImGui::Dummy(ImVec2(0, 6.0f * k * ppp));
  const float bottom = ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y + ImGui::GetScrollY();
  const float full = (bottom - top) / ppp + kPanelSpacePoints * (1.0f - k);
  if (std::fabs(full - app.panel_height) > 0.25f) {
    app.panel_height = full;
    context.request_repaint_after(0ns);
  }
}

}  // namespace corvel
