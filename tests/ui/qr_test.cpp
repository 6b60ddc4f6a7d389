#include "ui/qr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/utf.h"

namespace corvel {
namespace {

// The console text split into lines of code points, each line's "\n" checked
// and removed.
std::vector<std::u32string> text_lines(const std::string& text) {
  std::vector<std::u32string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "the last line lacks its line end";
    if (end == std::string::npos) break;
    const auto cps = decode_utf8(std::string_view(text).substr(start, end - start));
    EXPECT_TRUE(cps.has_value());
    lines.push_back(cps.value_or(U""));
    start = end + 1;
  }
  return lines;
}

bool blank(const std::u32string& line) { return line.find_first_not_of(U' ') == std::u32string::npos; }

// Reads the modules back out of the console text and compares them with the
// matrix: every character covers rendered rows 2k and 2k + 1.
void expect_text_shows_matrix(const std::string& text, const QrMatrix& m) {
  const int w = m.size + 8;
  const auto lines = text_lines(text);
  ASSERT_EQ(static_cast<int>(lines.size()), (w + 1) / 2);
  for (int k = 0; k < static_cast<int>(lines.size()); ++k) {
    ASSERT_EQ(static_cast<int>(lines[k].size()), w) << "line " << k;
    for (int c = 0; c < w; ++c) {
      const char32_t ch = lines[k][c];
      bool upper = false, lower = false;
      switch (ch) {
        case U'\u2588': upper = lower = true; break;
        case U'\u2580': upper = true; break;
        case U'\u2584': lower = true; break;
        case U' ': break;
        default: ADD_FAILURE() << "unexpected character " << static_cast<unsigned>(ch); return;
      }
      auto module = [&](int row) {
        const int x = c - 4, y = row - 4;
        return x >= 0 && y >= 0 && x < m.size && y < m.size && m.dark(x, y);
      };
      ASSERT_EQ(upper, module(2 * k)) << "line " << k << " column " << c;
      ASSERT_EQ(lower, module(2 * k + 1)) << "line " << k << " column " << c;
    }
  }
}

TEST(QrText, VersionOneLayout) {
  const auto matrix = encode_qr("hello");
  ASSERT_TRUE(matrix);
  ASSERT_EQ(matrix->version, 1);
  ASSERT_EQ(matrix->size, 21);
  const auto text = render_qr_text("hello");
  ASSERT_TRUE(text);
  expect_text_shows_matrix(*text, *matrix);

  const auto lines = text_lines(*text);
  ASSERT_EQ(lines.size(), 15u);
  for (int k : {0, 1, 13, 14}) EXPECT_TRUE(blank(lines[k])) << "line " << k;
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), 29u);
    EXPECT_EQ(line.substr(0, 4), U"    ");
    EXPECT_EQ(line.substr(25), U"    ");
  }
  // The last module row sits in the upper half of line 12, above the quiet zone.
  EXPECT_EQ(lines[12].find_first_not_of(U" \u2580"), std::u32string::npos);
  EXPECT_NE(lines[12].find(U'\u2580'), std::u32string::npos);

  // Bytes per line: 3 for each block character, 1 for each space and the "\n".
  std::size_t expected_bytes = 0;
  for (const auto& line : lines) {
    for (char32_t ch : line) expected_bytes += ch == U' ' ? 1 : 3;
    expected_bytes += 1;
  }
  EXPECT_EQ(text->size(), expected_bytes);
}

TEST(QrText, VersionTwoLayout) {
  const std::string text20 = "abcdefghijklmnopqrst";  // 20 bytes: version 1 holds 17
  const auto matrix = encode_qr(text20);
  ASSERT_TRUE(matrix);
  EXPECT_EQ(matrix->version, 2);
  EXPECT_EQ(matrix->size, 25);
  const auto text = render_qr_text(text20);
  ASSERT_TRUE(text);
  expect_text_shows_matrix(*text, *matrix);
  EXPECT_EQ(text_lines(*text).size(), 17u);
}

TEST(QrMatrixTest, FinderPatternsAndQuietZone) {
  const auto m = encode_qr("192.168.1.20,7777,0a1b2c3d");
  ASSERT_TRUE(m);
  ASSERT_EQ(static_cast<int>(m->modules.size()), m->size * m->size);
  // The three 7x7 position patterns: a dark ring, a light ring, a dark 3x3
  // centre, with a light separator towards the symbol.
  const int n = m->size;
  auto expect_finder = [&](int x0, int y0) {
    for (int y = 0; y < 7; ++y) {
      for (int x = 0; x < 7; ++x) {
        const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
        const bool centre = x >= 2 && x <= 4 && y >= 2 && y <= 4;
        EXPECT_EQ(m->dark(x0 + x, y0 + y), ring || centre) << x0 + x << "," << y0 + y;
      }
    }
  };
  expect_finder(0, 0);
  expect_finder(n - 7, 0);
  expect_finder(0, n - 7);
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(m->dark(7, i));
    EXPECT_FALSE(m->dark(i, 7));
  }
  // In rendered coordinates the pattern starts at (4, 4) and columns 0-3 are light.
  EXPECT_TRUE(m->rendered_dark(4, 4));
  EXPECT_TRUE(m->rendered_dark(10, 10));
  for (int r = 0; r < m->rendered_size() + 2; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_FALSE(m->rendered_dark(c, r));
  }
  EXPECT_FALSE(m->rendered_dark(4, m->rendered_size()));
}

TEST(QrMatrixTest, SmallestVersionWithMixedSegments) {
  struct Case {
    std::string text;
    int version;
  };
  const Case cases[] = {
      // Empty: still a symbol.
      {"", 1},
      // 26 characters: byte mode takes 4 + 8 + 208 = 220 bits, more than
      // version 1-L's 152, fewer than version 2-L's 272; no segmentation gets
      // it into version 1 (',' and lower case need byte mode).
      {"192.168.1.20,7777,0a1b2c3d", 2},
      // 41 digits fill version 1-L exactly in numeric mode (4 + 10 + 137 =
      // 151 bits); in byte mode version 1 holds 17.
      {std::string(41, '7'), 1},
      // "a," (byte: 4 + 8 + 16) then 60 digits (numeric: 4 + 10 + 200) = 242
      // bits: version 2 with mixed segments, version 4 in byte mode alone.
      {"a," + std::string(60, '5'), 2},
      // Upper-case alphanumeric: 25 characters take 4 + 9 + 138 = 151 bits,
      // version 1; in byte mode they would need version 2.
      {"HELLO WORLD $%*+-./: ABCD", 1},
  };
  for (const Case& c : cases) {
    const auto m = encode_qr(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->version, c.version) << c.text;
    EXPECT_EQ(m->size, 17 + 4 * c.version) << c.text;
  }
}

TEST(QrMatrixTest, RefusesWhatCannotBeEncoded) {
  EXPECT_FALSE(encode_qr(std::string(3000, 'a')));
  EXPECT_FALSE(render_qr_text(std::string(3000, 'a')));
  // Byte mode at version 40-L holds 2953 bytes.
  const auto largest = encode_qr(std::string(2953, 'a'));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->version, 40);
  EXPECT_FALSE(encode_qr(std::string(2954, 'a')));
  // A NUL would cut the text short; it is refused rather than encoded wrong.
  EXPECT_FALSE(encode_qr(std::string("ab\0cd", 5)));
}

}  // namespace
}  // namespace corvel
