// Start-up time and memory of the window's font atlas, side by side in one
// run: the atlas as the window builds it at start-up (the embedded face's
// ranges), the same atlas built again once a phone named in Chinese is shown
// (its few ideographs from the system's font), and, for comparison, an atlas
// that loads every CJK ideograph at start-up. Each build makes the five faces
// the window uses and the RGBA texture, as the renderer would.
// Usage: font_atlas_bench [ROUNDS]
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/system_fonts.h"
#include "ui/theme.h"
#include "ui/window_glyphs.h"

using namespace corvel;
using Clock = std::chrono::steady_clock;

namespace {

struct Result {
  double ms = 0;
  std::size_t texture_bytes = 0;
  int glyphs = 0;
  std::size_t font_bytes = 0;  // system font files held besides the embedded face
};

Result build_texture(const std::function<std::size_t()>& add_fonts) {
  ImGui::CreateContext();
  const auto start = Clock::now();
  Result r;
  r.font_bytes = add_fonts();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  r.texture_bytes = static_cast<std::size_t>(w) * h * 4;
  for (const ImFont* f : ImGui::GetIO().Fonts->Fonts) r.glyphs += f->Glyphs.Size;
  ImGui::DestroyContext();
  return r;
}

std::size_t held_bytes(WindowGlyphs& glyphs) {
  std::size_t n = 0;
  for (const GlyphFace& f : glyphs.faces()) {
    if (!f.embedded) n += f.bytes.size();
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const auto cjk_font = system_font_for(U'小');
  const auto cjk = cjk_font ? load_system_font(*cjk_font) : std::nullopt;
  if (!cjk) {
    std::fprintf(stderr, "no system font for CJK ideographs (install fonts-wqy-microhei)\n");
    return 1;
  }
  const ImWchar all_cjk[] = {0x3000, 0x30FF, 0x4E00, 0x9FFF, 0xFF00, 0xFFEF, 0};

  const char* names[] = {"start-up (embedded ranges)", "after a Chinese name", "all CJK at start-up"};
  std::vector<Result> results[3];
  for (int round = 0; round < rounds; ++round) {
    // The glyph sets outlive their atlas builds, as the window's does.
    WindowGlyphs plain, named, full;
    results[0].push_back(build_texture([&] {
      build_fonts(1.0f, plain);
      return held_bytes(plain);
    }));
    results[1].push_back(build_texture([&] {
      named.note("小米手机 红米Note 12 Pro");
      build_fonts(1.0f, named);
      return held_bytes(named);
    }));
    results[2].push_back(build_texture([&] {
      const GlyphFace& base = full.faces().front();
      for (const float size : {14.0f, 21.0f, 13.0f, 12.0f, 11.0f}) {
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;
        config.OversampleH = 2;
        ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(base.bytes.data()),
                                                   static_cast<int>(base.bytes.size()), size, &config,
                                                   reinterpret_cast<const ImWchar*>(base.ranges.data()));
        config.MergeMode = true;
        config.FontNo = cjk->index;
        config.OversampleH = 1;
        ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(cjk->bytes.data()),
                                                   static_cast<int>(cjk->bytes.size()), size, &config, all_cjk);
      }
      return cjk->bytes.size();
    }));
  }
  std::printf("%-28s %10s %10s %10s %14s %8s %12s\n", "atlas", "min ms", "median ms", "max ms", "texture bytes",
              "glyphs", "font bytes");
  for (int i = 0; i < 3; ++i) {
    auto& r = results[i];
    std::sort(r.begin(), r.end(), [](const Result& a, const Result& b) { return a.ms < b.ms; });
    std::printf("%-28s %10.1f %10.1f %10.1f %14zu %8d %12zu\n", names[i], r.front().ms, r[r.size() / 2].ms,
                r.back().ms, r.front().texture_bytes, r.front().glyphs, r.front().font_bytes);
  }
}
