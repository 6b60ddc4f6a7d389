#include "ui/qr.h"

#include <qrencode.h>

#include <memory>

namespace corvel {

namespace {

struct QrcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

struct QrinputFree {
  void operator()(QRinput* input) const { QRinput_free(input); }
};

using QrcodePtr = std::unique_ptr<QRcode, QrcodeFree>;

QrcodePtr encode_symbol(std::string_view text) {
  if (text.empty()) {
    // The string splitter refuses an empty text; a symbol without data
    // segments is the encoding of it.
    std::unique_ptr<QRinput, QrinputFree> input(QRinput_new2(0, QR_ECLEVEL_L));
    if (!input) return nullptr;
    return QrcodePtr(QRcode_encodeInput(input.get()));
  }
  const std::string terminated(text);
  // Version 0 asks for the smallest that fits; the 8-bit hint with case
  // sensitivity lets the encoder split the text into numeric, alphanumeric
  // and byte segments.
  return QrcodePtr(QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1));
}

}  // namespace

std::optional<QrMatrix> encode_qr(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const QrcodePtr code = encode_symbol(text);
  if (!code || code->width <= 0 || code->data == nullptr) return std::nullopt;
  QrMatrix matrix;
  matrix.version = code->version;
  matrix.size = code->width;
  const std::size_t count = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
  matrix.modules.resize(count);
  for (std::size_t i = 0; i < count; ++i) matrix.modules[i] = code->data[i] & 1;
  return matrix;
}

std::optional<std::string> render_qr_text(std::string_view pairing_text) {
  const auto matrix = encode_qr(pairing_text);
  if (!matrix) return std::nullopt;
  const int w = matrix->rendered_size();
  std::string out;
  out.reserve(static_cast<std::size_t>((w + 1) / 2) * (static_cast<std::size_t>(w) * 3 + 1));
  for (int row = 0; row < w; row += 2) {
    for (int col = 0; col < w; ++col) {
      const bool upper = matrix->rendered_dark(col, row);
      const bool lower = matrix->rendered_dark(col, row + 1);
      if (upper && lower) {
        out += "\u2588";
      } else if (upper) {
        out += "\u2580";
      } else if (lower) {
        out += "\u2584";
      } else {
        out += ' ';
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace corvel
