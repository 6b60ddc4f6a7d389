// The window shell: the icon, the QR image, the theme's colours.
#include <gtest/gtest.h>

#include <imgui.h>

#include "platform/console.h"
#include "ui/embedded_resources.h"
#include "ui/qr_texture.h"
#include "ui/theme.h"
#include "ui/window_icon.h"

namespace corvel::test {
namespace {

TEST(WindowShell, TheEmbeddedIconIs256SquareRgba) {
  const RgbaImage icon = load_window_icon();
  EXPECT_EQ(icon.width, 256);
  EXPECT_EQ(icon.height, 256);
  ASSERT_EQ(icon.pixels.size(), 256u * 256u * 4u);
  EXPECT_EQ(icon.pixels[3], 0);  // the rounded corner is transparent
  const std::size_t centre_ring = (128u * 256u + 48u) * 4u;
  EXPECT_EQ(icon.pixels[centre_ring + 3], 255);
}

TEST(WindowShell, ACorruptIconWarnsOnceAndFallsBackToOneTransparentPixel) {
  ConsoleCapture capture;
  install_console_capture(&capture);
  const auto png = embedded_icon_png();
  std::vector<std::uint8_t> broken(png.begin(), png.begin() + 60);
  const RgbaImage icon = decode_window_icon(broken);
  const RgbaImage empty = decode_window_icon({});
  install_console_capture(nullptr);
  EXPECT_EQ(icon.width, 1);
  EXPECT_EQ(icon.height, 1);
  EXPECT_EQ(icon.pixels, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(empty.pixels, icon.pixels);
  EXPECT_EQ(capture.take_err(), "warn: could not decode the window icon\nwarn: could not decode the window icon\n");
}

TEST(WindowShell, QrImageIsOnePixelPerModuleWithAWhiteQuietZone) {
  const auto v1 = make_qr_image("192.168.1.20,7777,0a1b2c3d");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->width, 33);  // 30 characters need version 2 at level L
  const auto small = make_qr_image("");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 29);
  const auto px = [&](int x, int y) { return &v1->pixels[(static_cast<std::size_t>(y) * v1->width + x) * 4]; };
  for (int y = 0; y < v1->width; ++y) {
    for (int x = 0; x < v1->width; ++x) {
      const std::uint8_t* p = px(x, y);
      EXPECT_EQ(p[3], 255);
      EXPECT_TRUE((p[0] == 0 && p[1] == 0 && p[2] == 0) || (p[0] == 255 && p[1] == 255 && p[2] == 255));
      if (x < 4 || y < 4 || x >= v1->width - 4 || y >= v1->width - 4) {
        EXPECT_EQ(p[0], 255) << x << "," << y;
      }
    }
  }
  // The top-left finder pattern: a dark 7 x 7 ring around a light ring
  // around a dark 3 x 3 centre, from (4, 4) to (10, 10).
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(px(4 + i, 4)[0], 0);
    EXPECT_EQ(px(4, 4 + i)[0], 0);
    EXPECT_EQ(px(10, 4 + i)[0], 0);
  }
  EXPECT_EQ(px(5, 5)[0], 255);
  EXPECT_EQ(px(7, 7)[0], 0);
  EXPECT_FALSE(make_qr_image(std::string(3000, 'x')));
}

TEST(WindowShell, ClearColourAndPremultipliedPaletteEntries) {
  const auto c = clear_color();
  EXPECT_NEAR(c[0], 0.101961f, 1e-5);
  EXPECT_NEAR(c[1], 0.070588f, 1e-5);
  EXPECT_NEAR(c[2], 0.062745f, 1e-5);
  EXPECT_EQ(c[3], 1.0f);
  ImGui::CreateContext();
  // ImGui blends straight alpha: the premultiplied selection fill comes back
  // as the accent colour at alpha 89.
  EXPECT_EQ(to_imgui(SELECTION_FILL), IM_COL32(255, 86, 0, 89));
  EXPECT_EQ(to_imgui(WEAK_TEXT_COLOR), IM_COL32(233, 222, 217, 153));
  EXPECT_EQ(to_imgui(ACCENT_COLOR), IM_COL32(255, 85, 0, 255));
  ImGui::DestroyContext();
}

}  // namespace
}  // namespace corvel::test
