// The main panel's decisions: status block, pairing line, device row maths
// and name truncation with the embedded font, update status colours and the
// progress bar; and that the panel fits the window at 100 % and 150 %.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>

#include "ui/main_panel.h"
#include "window/window_fixture.h"

namespace corvel::test {
namespace {

TEST(MainPanel, StatusLineShowsTheFailureFirstThenNotRunningThenTheCount) {
  const struct {
    std::optional<std::string> failure;
    bool running;
    std::size_t connected;
    StatusLine expected;
  } cases[] = {
      {"Cannot start:\n\ndriver missing", true, 2, {"Cannot start:\n\ndriver missing", ERROR_COLOR, true, false}},
      {std::nullopt, false, 1, {"Server is not running — see the console for the reason.", ERROR_COLOR, true, false}},
      {std::nullopt, true, 0, {"Waiting for your phone", TEXT_COLOR, false, true}},
      {std::nullopt, true, 1, {"1 device connected", ACCENT_COLOR, false, true}},
      {std::nullopt, true, 3, {"3 devices connected", ACCENT_COLOR, false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line(c.failure, c.running, c.connected), c.expected);
}

TEST(MainPanel, PairingLineTakesThePortFromTheSecondField) {
  const struct {
    const char* pairing;
    const char* port;
  } cases[] = {
      {"192.168.1.20,7777,0a1b2c3d", "7777"},
      {"10.0.0.2,40001,ffffffff", "40001"},
      {"no-comma-at-all", "7777"},
      {"10.0.0.2,,0a1b2c3d", ""},
      {"10.0.0.2,5", "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(port_field(c.pairing), c.port) << c.pairing;
  EXPECT_EQ(pairing_line("192.168.1.20", "192.168.1.20,7777,0a1b2c3d", "0a1b2c3d"),
            "IP 192.168.1.20 · Port 7777 · Key 0a1b2c3d");
}

TEST(MainPanel, DeviceColumnsShareTheWidthButNeverGoBelowThirty) {
  EXPECT_FLOAT_EQ(device_column_width(384.0f, 4), 88.5f);
  EXPECT_FLOAT_EQ(device_column_width(384.0f, 1), 384.0f);
  EXPECT_FLOAT_EQ(device_column_width(100.0f, 4), 30.0f);
}

struct FontFixture : ::testing::Test {
  WindowFixture window;
  const ImFont* font() { return window.app->fonts.size12; }
  float width(std::string_view text) { return measure_text_width(font(), 1.0f, text); }
};

TEST(MainPanel, MeasuredWidthsComeFromTheFontInPoints) {
  float at_one = 0.0f;
  {
    WindowFixture f;
    const ImFont* font = f.app->fonts.size12;
    EXPECT_GT(measure_text_width(font, 1.0f, "WWWW"), measure_text_width(font, 1.0f, "iiii"));
    EXPECT_FLOAT_EQ(measure_text_width(font, 1.0f, ""), 0.0f);
    at_one = measure_text_width(font, 1.0f, "Pixel 7 Pro");
  }
  // At 1.5 pixels per point the face is 1.5 times as large and measures the
  // same in points.
  WindowFixture big("192.168.1.20,7777,0a1b2c3d", 1.5f);
  EXPECT_NEAR(measure_text_width(big.app->fonts.size12, 1.5f, "Pixel 7 Pro"), at_one, 1.0f);
}

TEST_F(FontFixture, TruncationDropsCharactersAndTrailingSpaceBeforeTheDots) {
  // "ab cd" with room for "ab.." but not "ab c..": the space goes too.
  const float room = width("ab..") + 0.5f;
  ASSERT_LT(room, width("ab c.."));
  EXPECT_EQ(truncate_to_width(font(), 1.0f, "ab cd", room), "ab..");
  // Characters, not bytes: an accented name is cut between letters.
  const std::string accented = "éééééééééé";
  const std::string cut = truncate_to_width(font(), 1.0f, accented, width("éééé..") + 0.1f);
  EXPECT_EQ(cut, "éééé..");
  // Nothing fits, or a single character: "..".
  EXPECT_EQ(truncate_to_width(font(), 1.0f, "abcdef", 1.0f), "..");
  EXPECT_EQ(truncate_to_width(font(), 1.0f, "W", 1.0f), "..");
  // Every result fits its room.
  for (float r = 10.0f; r < 120.0f; r += 7.0f) {
    const std::string t = truncate_to_width(font(), 1.0f, "Galaxy S23 Ultra of Maria", r);
    if (t != "..") {
      EXPECT_LE(width(t), r) << t;
    }
  }
}

TEST_F(FontFixture, DeviceCellsPrefixTheSlotAndShortenNamesToTheirColumn) {
  const std::vector<DeviceInfo> devices = {
      {std::nullopt, 0, false},
      {std::string("Pixel 7"), 1, false},
      {std::string("A phone with a very long name"), 3, true},
  };
  const float column = device_column_width(384.0f, devices.size());
  const auto cells = device_cells(devices, column, font(), 1.0f);
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0], (DeviceCell{"P1 ", "Phone"}));
  EXPECT_EQ(cells[1], (DeviceCell{"P2 ", "Pixel 7"}));
  EXPECT_EQ(cells[2].prefix, "P4 ");
  EXPECT_NE(cells[2].name, "A phone with a very long name");
  EXPECT_TRUE(cells[2].name.ends_with(".."));
  EXPECT_LE(width(cells[2].prefix) + width(cells[2].name), column);
}

TEST(MainPanel, UpdateStatusColourAndProgressBar) {
  EXPECT_EQ(update_status_color(UpdateState::UpdateAvailable), SUCCESS_COLOR);
  EXPECT_EQ(update_status_color(UpdateState::Failed), ERROR_COLOR);
  for (auto s : {UpdateState::Idle, UpdateState::Checking, UpdateState::UpToDate, UpdateState::Downloading}) {
    EXPECT_EQ(update_status_color(s), WEAK_TEXT_COLOR);
  }
  EXPECT_FALSE(download_fraction(UpdateState::Downloading, 500, 0));  // size not announced
  EXPECT_FALSE(download_fraction(UpdateState::Failed, 500, 1000));
  EXPECT_FLOAT_EQ(*download_fraction(UpdateState::Downloading, 250, 1000), 0.25f);
  EXPECT_FLOAT_EQ(*download_fraction(UpdateState::Downloading, 2000, 1000), 1.0f);
  EXPECT_EQ(percent_text(0.999f), "99%");
  EXPECT_EQ(percent_text(1.0f), "100%");
  EXPECT_EQ(percent_text(0.0f), "0%");
}

// The panel's content size in points after a few frames in that state.
ImVec2 content_size(WindowFixture& f) {
  for (int i = 0; i < 3; ++i) f.frame();
  ImGuiWindow* w = ImGui::FindWindowByName("##main-panel");
  if (!w) return ImVec2(1e9f, 1e9f);
  const float pad = 2.0f * w->WindowPadding.y;
  return ImVec2((w->ContentSize.x + pad) / f.app->pixels_per_point,
                (w->ContentSize.y + pad) / f.app->pixels_per_point);
}
float content_height(WindowFixture& f) { return content_size(f).y; }

TEST(MainPanel, ThePanelFitsTheWidthAtEveryScaleAndTheIdlePanelFitsWhole) {
  for (const float ppp : {1.0f, 1.5f}) {
    WindowFixture f("192.168.1.20,7777,0a1b2c3d", ppp);
    f.status->running = true;
    f.app->update_state = UpdateState::UpToDate;
    f.app->update_status = "Up to date (v2.1.5)";
    EXPECT_LE(content_height(f), 400.0f) << ppp;
    EXPECT_LE(content_size(f).x, 400.0f) << ppp;
    // Four phones with long names and a failed check: taller (the panel
    // scrolls), never wider.
    f.status->connected = 4;
    f.status->set_devices({{std::string("Galaxy S23 Ultra of Maria"), 0, false},
                           {std::string("Pixel 7 Pro"), 1, false},
                           {std::nullopt, 2, true},
                           {std::string("WWWWWWWWWWWWWWWWWWWWWWWW"), 3, false}});
    f.app->update_state = UpdateState::Failed;
    f.app->update_status = "Couldn't reach the update server";
    EXPECT_LE(content_size(f).x, 400.0f) << ppp;
  }
}

// A failed check is when the user needs the download page most: the banner
// with its link takes room under the status line, in Failed only.
TEST(MainPanel, AFailedCheckShowsTheBannerUnderTheStatusLine) {
  for (const float ppp : {1.0f, 1.5f}) {
    WindowFixture f("192.168.1.20,7777,0a1b2c3d", ppp);
    f.status->running = true;
    f.app->update_status = "Couldn't reach the update server";
    f.app->update_state = UpdateState::UpToDate;
    const float without = content_height(f);
    f.app->update_state = UpdateState::Failed;
    const float with = content_height(f);
    // At least one more line of 11-point text.
    EXPECT_GE(with, without + 11.0f) << ppp;
  }
}

// Every state with up to four phones fits the window whole: no scroll bar,
// and the status block keeps the full 384 points of width.
TEST(MainPanel, EveryStateWithUpToFourPhonesFitsWithoutAScrollBar) {
  const std::vector<DeviceInfo> four = {{std::string("Galaxy S23 Ultra of Maria"), 0, false},
                                        {std::string("Pixel 7 Pro"), 1, false},
                                        {std::nullopt, 2, true},
                                        {std::string("WWWWWWWWWWWWWWWWWWWWWWWW"), 3, false}};
  const struct {
    const char* name;
    std::size_t phones;
    UpdateState state;
    const char* status;
  } cases[] = {
      {"idle", 0, UpdateState::UpToDate, "Up to date (v2.1.5)"},
      {"one phone", 1, UpdateState::UpToDate, "Up to date (v2.1.5)"},
      {"four phones", 4, UpdateState::Checking, "Checking for updates…"},
      {"failed check", 0, UpdateState::Failed, "Couldn't reach the update server"},
      {"failed check, four phones", 4, UpdateState::Failed, "The update server sent an unreadable reply"},
      {"update on offer, one phone", 1, UpdateState::UpdateAvailable, "Version 9.9.9 is available"},
      {"downloading, four phones", 4, UpdateState::Downloading, "Downloading…"},
  };
  for (const float ppp : {1.0f, 1.5f}) {
    for (const auto& c : cases) {
      WindowFixture f("192.168.1.20,7777,0a1b2c3d", ppp);
      f.status->running = true;
      f.status->connected = c.phones;
      f.status->set_devices(std::vector<DeviceInfo>(four.begin(), four.begin() + static_cast<long>(c.phones)));
      f.app->update_state = c.state;
      f.app->update_status = c.status;
      f.app->download_done = 500;
      f.app->download_total = 1000;
      const float height = content_height(f);
      ImGuiWindow* w = ImGui::FindWindowByName("##main-panel");
      ASSERT_NE(w, nullptr);
      EXPECT_LE(height, 400.0f) << c.name << " at " << ppp;
      EXPECT_FALSE(w->ScrollbarY) << c.name << " at " << ppp << ": " << height << " points";
      EXPECT_FLOAT_EQ(w->ContentRegionRect.GetWidth() / ppp, 384.0f) << c.name << " at " << ppp;
    }
  }
}

TEST(MainPanel, OnlyADriverFailureLongerThanTheWindowScrolls) {
  WindowFixture f;
  f.status->running = true;
  std::string failure = "Cannot start:";
  for (int i = 0; i < 30; ++i) failure += "\nline " + std::to_string(i);
  f.status->set_failure(failure);
  EXPECT_GT(content_height(f), 400.0f);
  EXPECT_TRUE(ImGui::FindWindowByName("##main-panel")->ScrollbarY);
}

// A failed check with its banner, and the pointer as a test drives it.
struct BannerFixture : ::testing::Test {
  BannerFixture() {
    f.status->running = true;
    f.app->update_state = UpdateState::Failed;
    f.app->update_status = "Couldn't reach the update server";
    for (int i = 0; i < 3; ++i) f.frame();
  }
  void at(ImVec2 pos, bool down) {
    ImGui::GetIO().MousePos = pos;
    ImGui::GetIO().MouseDown[0] = down;
    f.frame();
  }
  // The link's box, found where the pointer turns into a hand.
  ImRect find_link() {
    ImRect box(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (float x : {12.0f, 60.0f, 200.0f, 300.0f}) {
      for (float y = 300.0f; y < 400.0f; y += 1.0f) {
        at(ImVec2(x, y), false);
        if (ImGui::GetMouseCursor() == ImGuiMouseCursor_Hand) box.Add(ImVec2(x, y));
      }
    }
    return box;
  }
  std::size_t opened() {
    std::lock_guard lock(f.calls->mutex);
    return f.calls->opened.size();
  }
  WindowFixture f;
};

TEST_F(BannerFixture, TheNoteAndTheLinkFormOneLeftToRightRowThatWraps) {
  const ImRect link = find_link();
  ASSERT_LT(link.Min.y, link.Max.y) << "no link found";
  // The note fills the first line from the left; the link does not fit after
  // it and starts the next line at the row's left edge, not centred.
  EXPECT_LE(link.Min.x, 12.0f);
  EXPECT_GE(link.Min.y, 330.0f);
  EXPECT_LT(link.Max.y, 400.0f);
}

TEST_F(BannerFixture, OnlyAClickThatBeganOnTheLinkOpensThePage) {
  const ImRect link = find_link();
  ASSERT_LT(link.Min.y, link.Max.y) << "no link found";
  const ImVec2 on(link.Min.x + 1.0f, (link.Min.y + link.Max.y) * 0.5f);
  // Pressed elsewhere, dragged onto the link, released there: nothing opens.
  at(ImVec2(200.0f, 40.0f), false);
  at(ImVec2(200.0f, 40.0f), true);
  at(on, true);
  at(on, true);
  at(on, false);
  at(on, false);
  EXPECT_EQ(opened(), 0u);
  // Pressed on the link and released there: the download page opens once.
  at(on, true);
  at(on, true);
  at(on, false);
  at(on, false);
  ASSERT_EQ(opened(), 1u);
  std::lock_guard lock(f.calls->mutex);
  EXPECT_EQ(f.calls->opened[0], kDownloadPageUrl);
}

TEST(MainPanel, MovingToAnotherScaleRebuildsSizesAndFontsFromTheDefaults) {
  WindowFixture f;
  f.status->running = true;
  const float height = content_height(f);
  for (const float ppp : {1.5f, 2.0f, 1.0f}) {
    f.context.set_pixels_per_point(ppp);
    ImGui::GetIO().DisplaySize = ImVec2(400.0f * ppp, 400.0f * ppp);
    rescale_window_app(*f.app, f.context);
    f.imgui.build_fonts();
    EXPECT_FLOAT_EQ(f.app->fonts.heading->FontSize, 21.0f * ppp);
    EXPECT_FLOAT_EQ(f.app->fonts.size11->FontSize, 11.0f * ppp);
    // Scaled once from the theme's values, not on top of the previous scale.
    EXPECT_FLOAT_EQ(ImGui::GetStyle().ItemSpacing.x, 8.0f * ppp);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.x, 12.0f * ppp);
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 5);
    // The same layout in points.
    EXPECT_NEAR(content_height(f), height, 2.0f) << ppp;
  }
}

TEST(MainPanel, WithoutAQrTextureTheLabelStandsInItsPlace) {
  WindowFixture f(std::string(3000, 'x'));
  EXPECT_FALSE(f.app->qr_texture.has_value());
  EXPECT_TRUE(f.context.uploads.empty());
  // The first check starts all the same and the panel draws.
  EXPECT_EQ(f.app->update_state, UpdateState::Checking);
  EXPECT_LT(content_height(f), 400.0f);
}

}  // namespace
}  // namespace corvel::test
