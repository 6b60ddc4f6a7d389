// The pairing QR code: the encoder's module matrix and its console rendering.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// Light modules around the symbol on each side in every rendering.
inline constexpr int kQrQuietZone = 4;

// A QR symbol's modules, row by row from the top-left.
struct QrMatrix {
  int version = 0;
  int size = 0;  // modules per side: 17 + 4 * version
  std::vector<std::uint8_t> modules;  // size * size, 1 = dark

  bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y) * size + x] != 0; }

  // Side of the rendered square: the symbol plus the quiet zone.
  int rendered_size() const { return size + 2 * kQrQuietZone; }

  // The module at rendered column c, row r; everything outside the symbol
  // (the quiet zone, and rows or columns beyond the square) is light.
  bool rendered_dark(int c, int r) const {
    const int x = c - kQrQuietZone;
    const int y = r - kQrQuietZone;
    return x >= 0 && y >= 0 && x < size && y < size && dark(x, y);
  }
};

// A normal QR symbol (never Micro QR) at error-correction level L in the
// smallest version that holds the text, segmented into numeric, alphanumeric
// and byte segments. None when the text does not fit version 40, or when it
// holds a NUL byte (the encoder takes NUL-terminated text).
std::optional<QrMatrix> encode_qr(std::string_view text);

// The console picture of the pairing text: (w + 1) / 2 lines of w characters
// (w = the rendered size), each covering two rendered rows with U+2588,
// U+2580, U+2584 or a space, each ending in "\n". None when the text cannot
// be encoded.
std::optional<std::string> render_qr_text(std::string_view pairing_text);

}  // namespace corvel
