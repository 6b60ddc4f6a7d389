// Small drawing helpers shared by the panel and the feedback dialog: the
// themed button, centred and wrapped labels, spacing, the hyperlink and the
// spinner. Sizes are in points and scaled by the window's pixels per point.
#pragma once

#include <string_view>

#include "ui/theme.h"

struct ImFont;

namespace corvel {

enum class ButtonLook : std::uint8_t {
  Plain,   // surface fill at rest, raised when hovered, accent when pressed
  Accent,  // accent fill, text in the background colour
};

// A button filling exactly width x height points at the cursor; its look
// follows the theme's widget states. Disabled: dimmed and inert. True when
// clicked.
bool add_sized_button(const char* label, float width, float height, ImFont* font, ButtonLook look, bool enabled,
                      float pixels_per_point);

// Extra vertical space before the next item, on top of the item spacing.
void add_space(float points, float pixels_per_point);

// A horizontal line across the available width, taking height points in
// all (the item spacing included).
void separator(float height, float pixels_per_point);

// One label centred in the available width, not wrapped.
void centered_label(ImFont* font, Rgba color, std::string_view text);

// A label wrapped at the available width, each line centred; "\n" breaks
// lines.
void centered_wrapped_label(ImFont* font, Rgba color, std::string_view text);

// A label at the cursor (left-aligned).
void label(ImFont* font, Rgba color, std::string_view text);

// A hyperlink text in ACCENT_COLOR, underlined while hovered; true when
// clicked: pressed on the link and released on it (a drag that began
// elsewhere and ends on it is no click).
bool hyperlink(ImFont* font, std::string_view text);

// In a left-to-right row that wraps: puts the next item, width points wide
// in pixels, after the previous one when it fits before right_x (the row's
// right edge in window coordinates), else at the start of the next line.
void wrap_next(float width, float right_x);

// A turning spinner of the standard control height at the cursor.
void spinner(float pixels_per_point);

}  // namespace corvel
