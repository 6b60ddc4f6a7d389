// Draws the window's ImGui frames without a window: an ImGui context with
// the theme's fonts built in memory, and a GUI context that records what the
// window asks of its host.
#pragma once

#include <imgui.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "platform/gui_host.h"
#include "ui/theme.h"

namespace corvel::test {

class RecordingGuiContext final : public GuiContext {
 public:
  explicit RecordingGuiContext(float ppp = 1.0f) : ppp_(ppp) {}
  float pixels_per_point() const override { return ppp_; }
  void set_pixels_per_point(float ppp) { ppp_ = ppp; }
  void request_repaint_after(std::chrono::nanoseconds delay) override { repaint_delays.push_back(delay); }
  std::function<void()> repaint_handle() override {
    return [count = repaints_] { count->fetch_add(1); };
  }
  std::optional<std::uintptr_t> upload_texture(const RgbaImage& image) override {
    uploads.push_back(image);
    return uploads.size();
  }

  std::vector<std::chrono::nanoseconds> repaint_delays;
  std::vector<RgbaImage> uploads;
  std::shared_ptr<std::atomic<int>> repaints_ = std::make_shared<std::atomic<int>>(0);

 private:
  float ppp_;
};

// One ImGui context for the test's life; apply_theme runs in it when the
// window app is created (create_window_app), after which build() makes the
// font atlas as a renderer would.
class HeadlessImGui {
 public:
  explicit HeadlessImGui(float ppp = 1.0f) : ppp_(ppp) {
    previous_ = ImGui::GetCurrentContext();
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(400.0f * ppp, 400.0f * ppp);
    io.DeltaTime = 1.0f / 60.0f;
  }
  ~HeadlessImGui() {
    ImGui::DestroyContext(context_);
    ImGui::SetCurrentContext(previous_);
  }
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;

  void build_fonts() {
    ImGui::SetCurrentContext(context_);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1)));
  }

  void frame(const std::function<void()>& draw) {
    ImGui::SetCurrentContext(context_);
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }

 private:
  float ppp_;
  ImGuiContext* previous_ = nullptr;
  ImGuiContext* context_ = nullptr;
};

}  // namespace corvel::test
