// Text in other scripts: the glyphs of the characters shown come into the
// atlas, from the system's fonts where the embedded face lacks them.
#include <gtest/gtest.h>

#include <imgui.h>

#include "ui/main_panel.h"
#include "window/window_fixture.h"

namespace corvel::test {
namespace {

const char* const kChineseName = "小米手机 红米Note 12 Pro";

// Frames until the atlas holds what the drawn texts need, rebuilding it the
// way the host does between frames.
void settle(WindowFixture& f) {
  for (int i = 0; i < 3; ++i) {
    f.frame();
    if (refresh_window_fonts(*f.app)) f.imgui.build_fonts();
  }
}

TEST(WindowGlyphs, AtStartTheAtlasHoldsTheEmbeddedFacesRangesOnly) {
  WindowFixture f;
  const ImFont* font = f.app->fonts.size12;
  EXPECT_NE(font->FindGlyphNoFallback(0x00E9), nullptr);  // é
  EXPECT_NE(font->FindGlyphNoFallback(0x2026), nullptr);  // …
  EXPECT_EQ(font->FindGlyphNoFallback(0x5C0F), nullptr);  // 小: not loaded before it is shown
  EXPECT_LT(font->Glyphs.Size, 1200);
  EXPECT_FALSE(f.app->glyphs.changed());
}

TEST(WindowGlyphs, AChineseDeviceNameBringsItsGlyphsAndIsMeasuredAsDrawn) {
  WindowFixture f;
  f.status->running = true;
  f.status->connected = 1;
  f.status->set_devices({{std::string(kChineseName), 0, false}});
  f.frame();
  // The name was drawn with missing glyphs: the atlas is due and the next
  // frame is asked for at once.
  EXPECT_TRUE(f.app->glyphs.changed());
  EXPECT_NE(std::find(f.context.repaint_delays.begin(), f.context.repaint_delays.end(), std::chrono::nanoseconds(0)),
            f.context.repaint_delays.end());
  settle(f);
  EXPECT_FALSE(f.app->glyphs.changed());
  for (const ImFont* font : {f.app->fonts.size12, f.app->fonts.body, f.app->fonts.size11}) {
    for (const char32_t c : std::u32string(U"小米手机红")) {
      EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << static_cast<unsigned>(c);
    }
  }
  // Only the characters shown were added, not a whole script.
  EXPECT_LT(f.app->fonts.size12->Glyphs.Size, 1200);
  // Ideographs are drawn full width, and truncation measures those widths:
  // every shortened name fits its room.
  const ImFont* font = f.app->fonts.size12;
  EXPECT_GT(measure_text_width(font, 1.0f, "小米手机"), 1.5f * measure_text_width(font, 1.0f, "????"));
  for (float room = 20.0f; room < 140.0f; room += 9.0f) {
    const std::string t = truncate_to_width(font, 1.0f, kChineseName, room);
    if (t != "..") {
      EXPECT_LE(measure_text_width(font, 1.0f, t), room) << t;
    }
  }
}

TEST(WindowGlyphs, ChineseTypedIntoTheFeedbackMessageIsDrawnWithItsGlyphs) {
  for (const float ppp : {1.0f, 1.5f}) {
    WindowFixture f("192.168.1.20,7777,0a1b2c3d", ppp);
    f.app->feedback.open = true;
    f.app->feedback.message = "应用很好用，谢谢";
    settle(f);
    for (const char32_t c : std::u32string(U"应用很好谢")) {
      EXPECT_NE(f.app->fonts.body->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << ppp;
    }
    // The embedded face's own glyphs stay its own.
    EXPECT_NE(f.app->fonts.body->FindGlyphNoFallback('A'), nullptr);
    EXPECT_FLOAT_EQ(f.app->fonts.body->FontSize, 14.0f * ppp);
  }
}

TEST(WindowGlyphs, CharactersNoFontHasAndOnesAboveTheSixteenBitsAreNotAskedForAgain) {
  WindowGlyphs glyphs;
  EXPECT_FALSE(glyphs.note("Pixel 7 Pro"));
  EXPECT_FALSE(glyphs.note("Café — naïve"));  // in the embedded face's ranges
  EXPECT_FALSE(glyphs.note("🎮"));            // above U+FFFF: ImGui cannot draw it
  EXPECT_TRUE(glyphs.note("红米"));
  EXPECT_FALSE(glyphs.note("红米"));
  const auto faces = glyphs.faces();
  ASSERT_GE(faces.size(), 1u);
  EXPECT_TRUE(faces[0].embedded);
  EXPECT_FALSE(glyphs.changed());
  // A private-use character that no font has: noted once, placed nowhere.
  EXPECT_TRUE(glyphs.note("\xee\x80\x80"));  // U+E000
  EXPECT_EQ(glyphs.faces().size(), faces.size());
  EXPECT_FALSE(glyphs.note("\xee\x80\x80"));
}

}  // namespace
}  // namespace corvel::test
