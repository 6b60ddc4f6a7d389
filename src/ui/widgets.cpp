#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvel {

namespace {

// k does the scaling to 0..1 and the division by alpha in one factor. For WEAK_TEXT_COLOR {140,
// 133, 130, 153}, a is 0.6 and k is 1/153, so red becomes about 0.915, or 233 of 255. Alpha 0
// takes the plain factor to avoid dividing by zero.
ImVec4 straight(Rgba c) {
  const float a = c.a / 255.0f;
  const float k = (c.a == 255 || c.a == 0) ? 1.0f / 255.0f : 1.0f / (255.0f * a);
  return ImVec4(c.r * k, c.g * k, c.b * k, a);
}

// With the style's alpha (dimmed inside a disabled block).
ImU32 styled(Rgba c) { return ImGui::GetColorU32(straight(c)); }

// TextUnformatted takes begin and end pointers, so the view needs no terminating zero and a
// percent sign is printed as it is.
void text_run(std::string_view text, Rgba color) {
  ImGui::PushStyleColor(ImGuiCol_Text, straight(color));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

}  // namespace

bool add_sized_button(const char* label_text, float width, float height, ImFont* font, ButtonLook look,
                      bool enabled, float ppp) {
  const ImVec2 size(width * ppp, height * ppp);
  ImGui::BeginDisabled(!enabled);
  // The invisible button does the layout and the input; everything after it only paints over its
  // rectangle. The whole label_text is its ImGui ID, so it must be unique within the current ID
  // scope and not empty.
  const bool clicked = ImGui::InvisibleButton(label_text, size);
  const bool hovered = ImGui::IsItemHovered();
  const bool active = ImGui::IsItemActive();
  Rgba fill = SURFACE_COLOR, outline = BORDER_COLOR, text = TEXT_COLOR;
  if (active) {
    fill = ACCENT_COLOR;
    outline = ACCENT_COLOR;
    text = BACKGROUND_COLOR;
  } else if (hovered) {
    fill = RAISED_COLOR;
    outline = ACCENT_COLOR;
    text = BRIGHT_TEXT_COLOR;
  }
  // Applied after the state colours, so an Accent button keeps the same fill and text in every
  // state and only its outline shows hovering or pressing.
  if (look == ButtonLook::Accent) {
    fill = ACCENT_COLOR;
    text = BACKGROUND_COLOR;
  }
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float rounding = 12.0f * ppp;
  dl->AddRectFilled(min, max, styled(fill), rounding);
  dl->AddRect(min, max, styled(outline), rounding, 0, 1.0f * ppp);
  ImGui::PushFont(font);
  // Text from the first "#" on is not drawn but still counts in the ID: "Send##dialog" shows
  // "Send". A single "#" also cuts the text.
  const std::string_view shown(label_text, std::strcspn(label_text, "#"));
  const ImVec2 ts = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  // Rounding down to whole pixels keeps the glyphs from being blurred by a fractional position.
  dl->AddText(ImVec2(std::floor(min.x + (size.x - ts.x) * 0.5f), std::floor(min.y + (size.y - ts.y) * 0.5f)),
              styled(text), shown.data(), shown.data() + shown.size());
  ImGui::PopFont();
  ImGui::EndDisabled();
  return clicked && enabled;
}

void add_space(float points, float ppp) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points * ppp); }

void separator(float height, float ppp) {
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float h = std::max(1.0f, height * ppp - spacing);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::Dummy(ImVec2(width, h));
  const float y = std::floor(pos.y + h * 0.5f);
  const float thickness = std::max(1.0f, std::round(ppp));
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(pos.x, y), ImVec2(pos.x + width, y + thickness),
                                            styled(BORDER_COLOR));
}

void centered_label(ImFont* font, Rgba color, std::string_view text) {
  ImGui::PushFont(font);
  const float w = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  const float avail = ImGui::GetContentRegionAvail().x;
  // Text wider than the region starts at the left edge instead of moving to a negative offset.
  // With 400 available and a width of 151 the offset is 124.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, std::floor((avail - w) * 0.5f)));
  text_run(text, color);
  ImGui::PopFont();
}

// Splits at line breaks first, then wraps each piece, placing every resulting line as an item of
// its own from start_x.
void centered_wrapped_label(ImFont* font, Rgba color, std::string_view text) {
  ImGui::PushFont(font);
  const float avail = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  const float start_x = ImGui::GetCursorPosX();
  std::size_t pos = 0;
  // The test includes pos == text.size(), so an empty text or one ending in a line break still
  // yields a blank line of normal height.
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    const char* s = text.data() + pos;
    const char* e = text.data() + end;
    if (s == e) {
      ImGui::SetCursorPosX(start_x);
      ImGui::TextUnformatted("");
    }
    while (s < e) {
      const char* cut = font->CalcWordWrapPositionA(1.0f, s, e, avail);
      if (cut == s) cut = s + 1;  // a single glyph wider than the line
      const float w = ImGui::CalcTextSize(s, cut).x;
      ImGui::SetCursorPosX(start_x + std::max(0.0f, std::floor((avail - w) * 0.5f)));
      text_run(std::string_view(s, static_cast<std::size_t>(cut - s)), color);
      // Blanks at the wrap point are dropped; left in, they would count towards the next line's
      // width and push it off centre.
      s = cut;
      while (s < e && (*s == ' ' || *s == '\t')) ++s;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  ImGui::PopFont();
}

void label(ImFont* font, Rgba color, std::string_view text) {
  ImGui::PushFont(font);
  text_run(text, color);
  ImGui::PopFont();
}

bool hyperlink(ImFont* font, std::string_view text) {
  ImGui::PushFont(font);
  const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::PushID(text.data(), text.data() + text.size());
  // A button's behaviour: clicked only when the press began on it.
  const bool clicked = ImGui::InvisibleButton("##link", size);
  ImGui::PopID();
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddText(pos, styled(ACCENT_COLOR), text.data(), text.data() + text.size());
  ImGui::PopFont();
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    dl->AddLine(ImVec2(min.x, max.y - 1), ImVec2(max.x, max.y - 1), styled(ACCENT_COLOR));
  }
  return clicked;
}

void wrap_next(float width, float right_x) {
  const float after = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + ImGui::GetScrollX() +
                      ImGui::GetStyle().ItemSpacing.x;
  if (after + width <= right_x) ImGui::SameLine();
}

// The position is read before Dummy, which reserves the square and moves the cursor on. The angle
// grows by 6 radians a second, about one turn every 1.05 seconds, and the arc spans 4.2 radians,
// roughly 240 degrees, so the gap makes the turning visible.
void spinner(float ppp) {
  const float side = ImGui::GetFrameHeight();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(side, side));
  const float radius = side * 0.5f - 3.0f * ppp;
  const ImVec2 centre(pos.x + side * 0.5f, pos.y + side * 0.5f);
  const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathClear();
  constexpr int kSegments = 24;
  // 24 segments need 25 points, hence the inclusive bound.
  for (int i = 0; i <= kSegments; ++i) {
    const float a = start + static_cast<float>(i) / kSegments * 4.2f;
    dl->PathLineTo(ImVec2(centre.x + std::cos(a) * radius, centre.y + std::sin(a) * radius));
  }
  dl->PathStroke(styled(TEXT_COLOR), 0, 2.0f * ppp);
}

}  // namespace corvel
