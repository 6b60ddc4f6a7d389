/*
 * Pins the conversion of a phone's pad state into an XUSB report: stick bytes to signed axes,
 * button bits to report bits, then the whole state and its byte layout. The first two tests cover
 * the single conversions that the third expects combined in one report.
 */
#include "vigem/xusb_report.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

// Fits (v - 128) * 32767 / 127, rounded, with v = 0 held at the end of the range and 127 to 129
// resting at 0. For v = 192, 64 * 32767 / 127 is about 16512.5, giving 16513.
TEST(XusbReportTest, StickBytesBecomeAxes) {
  const struct {
    int v;
    int x;  // LX, RX
    int y;  // LY, RY
  } cases[] = {
      {0, -32767, 32767},   {1, -32767, 32767}, {2, -32509, 32509}, {64, -16513, 16513},
      {126, -516, 516},     {127, 0, 0},        {128, 0, 0},        {129, 0, 0},
      {130, 516, -516},     {192, 16513, -16513}, {254, 32509, -32509}, {255, 32767, -32767},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xusb_axis(static_cast<std::uint8_t>(c.v), false), c.x) << "v=" << c.v;
    EXPECT_EQ(xusb_axis(static_cast<std::uint8_t>(c.v), true), c.y) << "v=" << c.v;
  }
  // -32768 has no positive counterpart in 16 bits, so no axis may reach it.
  for (int v = 0; v < 256; ++v) {
    EXPECT_GT(xusb_axis(static_cast<std::uint8_t>(v), false), -32768);
    EXPECT_GT(xusb_axis(static_cast<std::uint8_t>(v), true), -32768);
  }
}

TEST(XusbReportTest, PhoneButtonsBecomeReportButtons) {
  const struct {
    std::uint16_t phone;
    // 0x4001 shows bit 0x4000 becoming 0x0400 beside A's 0x1000. 0x8000 maps to nothing, and
    // 0x0800 stays clear even with every phone bit set.
    std::uint16_t report;
  } cases[] = {
      {0x0000, 0x0000}, {0x4001, 0x1400}, {0x8000, 0x0000}, {0xFFFF, 0xF7FF},
      // One bit each, in table order: A B X Y, shoulders, Start Back, stick
      // presses, D-pad up down left right.
      {0x0001, 0x1000}, {0x0002, 0x2000}, {0x0004, 0x4000}, {0x0008, 0x8000},
      {0x0010, 0x0100}, {0x0020, 0x0200}, {0x0040, 0x0010}, {0x0080, 0x0020},
      {0x0100, 0x0040}, {0x0200, 0x0080}, {0x0400, 0x0001}, {0x0800, 0x0002},
      {0x1000, 0x0004}, {0x2000, 0x0008},
  };
  for (const auto& c : cases) EXPECT_EQ(xusb_buttons(c.phone), c.report) << std::hex << c.phone;
}

TEST(XusbReportTest, PadStateMapsTriggersUnchangedAndInvertsTheYAxes) {
  const XusbReport r = xusb_report_of(PadState{0x4001, 0, 255, 128, 0, 255, 255});
  EXPECT_EQ(r, (XusbReport{0x1400, 0, 255, 0, 32767, 32767, -32767}));
  EXPECT_EQ(xusb_report_of(PadState{0, 255, 0, 128, 128, 128, 128}).left_trigger, 255);
}

TEST(XusbReportTest, BytesAreLittleEndianAtTheirOffsets) {
  // Negative axes are two's complement: -32767 is 0x8001, stored as 01 80.
  const XusbReport r{0x1400, 0x12, 0xFE, -32767, 32767, 516, -2};
  const XusbReportBytes expected = {0x00, 0x14, 0x12, 0xFE, 0x01, 0x80, 0xFF, 0x7F, 0x04, 0x02, 0xFE, 0xFF};
  EXPECT_EQ(r.bytes(), expected);
  EXPECT_EQ(XusbReport{}.bytes(), XusbReportBytes{});
}

}  // namespace
}  // namespace corvel
