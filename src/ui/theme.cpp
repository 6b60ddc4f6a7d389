#include "ui/theme.h"

#include <imgui.h>

namespace corvel {

namespace {

ImVec4 vec(Rgba c) {
  // Fully transparent entries return early, since the scale below would divide by zero.
  if (c.a == 0) return ImVec4(0, 0, 0, 0);
  const float a = c.a / 255.0f;
  // Premultiplied palette entries come back to straight alpha.
  const float k = c.a == 255 ? 1.0f / 255.0f : 1.0f / (255.0f * a);
  return ImVec4(c.r * k, c.g * k, c.b * k, a);
}

ImFont* add_font(float points, float pixels_per_point, const std::vector<GlyphFace>& faces) {
  ImFont* font = nullptr;
  for (const GlyphFace& face : faces) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    config.FontNo = face.index;
    config.MergeMode = !face.embedded;
    // Oversampled where a few glyphs are small and thin; the system fonts'
    // glyphs (often large sets of ideographs) once.
    config.OversampleH = face.embedded ? 2 : 1;
    config.OversampleV = 1;
    ImFont* added = ImGui::GetIO().Fonts->AddFontFromMemoryTTF(
        const_cast<std::uint8_t*>(face.bytes.data()), static_cast<int>(face.bytes.size()),
        points * pixels_per_point, &config, reinterpret_cast<const ImWchar*>(face.ranges.data()));
    if (face.embedded) font = added;
  }
  return font;
}

// The palette over Dear ImGui's dark colours, a table of one line a role.
void set_palette(ImGuiStyle& style) {
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = vec(TEXT_COLOR);
  c[ImGuiCol_TextDisabled] = vec(WEAK_TEXT_COLOR);
  c[ImGuiCol_WindowBg] = vec(BACKGROUND_COLOR);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = vec(BACKGROUND_COLOR);
  c[ImGuiCol_Border] = vec(BORDER_COLOR);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  // Text fields sit on the extreme background.
  c[ImGuiCol_FrameBg] = vec(DEEP_COLOR);
  c[ImGuiCol_FrameBgHovered] = vec(DEEP_COLOR);
  c[ImGuiCol_FrameBgActive] = vec(DEEP_COLOR);
  c[ImGuiCol_TitleBg] = vec(SURFACE_COLOR);
  c[ImGuiCol_TitleBgActive] = vec(RAISED_COLOR);
  c[ImGuiCol_TitleBgCollapsed] = vec(SURFACE_COLOR);
  c[ImGuiCol_MenuBarBg] = vec(SURFACE_COLOR);
  c[ImGuiCol_ScrollbarBg] = vec(SURFACE_COLOR);
  c[ImGuiCol_ScrollbarGrab] = vec(RAISED_COLOR);
  c[ImGuiCol_ScrollbarGrabHovered] = vec(BORDER_COLOR);
  c[ImGuiCol_ScrollbarGrabActive] = vec(ACCENT_COLOR);
  c[ImGuiCol_CheckMark] = vec(ACCENT_COLOR);
  c[ImGuiCol_SliderGrab] = vec(RAISED_COLOR);
  c[ImGuiCol_SliderGrabActive] = vec(ACCENT_COLOR);
  c[ImGuiCol_Button] = vec(SURFACE_COLOR);
  c[ImGuiCol_ButtonHovered] = vec(RAISED_COLOR);
  c[ImGuiCol_ButtonActive] = vec(ACCENT_COLOR);
  c[ImGuiCol_Header] = vec(SELECTION_FILL);
  c[ImGuiCol_HeaderHovered] = vec(RAISED_COLOR);
  c[ImGuiCol_HeaderActive] = vec(ACCENT_COLOR);
  c[ImGuiCol_Separator] = vec(BORDER_COLOR);
  c[ImGuiCol_SeparatorHovered] = vec(BORDER_COLOR);
  c[ImGuiCol_SeparatorActive] = vec(BORDER_COLOR);
  c[ImGuiCol_ResizeGrip] = vec(RAISED_COLOR);
  c[ImGuiCol_ResizeGripHovered] = vec(ACCENT_COLOR);
  c[ImGuiCol_ResizeGripActive] = vec(ACCENT_COLOR);
  c[ImGuiCol_PlotHistogram] = vec(ACCENT_COLOR);
  c[ImGuiCol_PlotHistogramHovered] = vec(ACCENT_COLOR);
  c[ImGuiCol_TextSelectedBg] = vec(SELECTION_FILL);
  c[ImGuiCol_NavHighlight] = vec(BRIGHT_TEXT_COLOR);
}

// Spacing, borders and rounding in points, scaled to pixels.
void set_metrics(ImGuiStyle& style, float pixels_per_point) {
  style.WindowPadding = ImVec2(8, 8);
  style.FramePadding = ImVec2(12, 7);
  style.ItemSpacing = ImVec2(8, 6);
  style.ItemInnerSpacing = ImVec2(6, 6);
  style.WindowBorderSize = 1.0f;
  style.FrameBorderSize = 1.0f;
  style.PopupBorderSize = 1.0f;
  style.ChildBorderSize = 1.0f;
  style.WindowRounding = 16.0f;
  style.ChildRounding = 12.0f;
  style.FrameRounding = 12.0f;
  style.PopupRounding = 12.0f;
  style.GrabRounding = 12.0f;
  style.ScrollbarRounding = 12.0f;
  style.ScaleAllSizes(pixels_per_point);
}

}  // namespace

std::uint32_t to_imgui(Rgba c) { return ImGui::ColorConvertFloat4ToU32(vec(c)); }

std::array<float, 4> clear_color() {
  return {BACKGROUND_COLOR.r / 255.0f, BACKGROUND_COLOR.g / 255.0f, BACKGROUND_COLOR.b / 255.0f, 1.0f};
}

UiFonts apply_theme(float pixels_per_point, WindowGlyphs& glyphs) {
  ImGuiStyle& style = ImGui::GetStyle();
  style = ImGuiStyle();
  ImGui::StyleColorsDark();
  set_palette(style);
  set_metrics(style, pixels_per_point);
  return build_fonts(pixels_per_point, glyphs);
}

UiFonts build_fonts(float pixels_per_point, WindowGlyphs& glyphs) {
  static_assert(sizeof(ImWchar) == sizeof(std::uint16_t), "ImGui keeps characters in 16 bits");
  const std::vector<GlyphFace>& faces = glyphs.faces();
  ImGui::GetIO().Fonts->Clear();
  UiFonts fonts;
  fonts.body = add_font(kBodySize, pixels_per_point, faces);  // first: the default font
  fonts.heading = add_font(kHeadingSize, pixels_per_point, faces);
  fonts.size13 = add_font(13.0f, pixels_per_point, faces);
  fonts.size12 = add_font(12.0f, pixels_per_point, faces);
  fonts.size11 = add_font(11.0f, pixels_per_point, faces);
  return fonts;
}

}  // namespace corvel
