// The GUI host: one top-level window with an OpenGL 3 surface, drawn by Dear
// ImGui (GLFW on Linux, Win32 + WGL on Windows). The host opens the window,
// runs the event loop, starts and ends ImGui frames, uploads textures and
// wakes the loop for repaints; what to draw is the application's.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel {

// 8-bit RGBA pixels, row-major, top row first.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

struct GuiWindowOptions {
  std::string title;
  std::string app_id;  // the window class (X11 WM_CLASS, Win32 class name)
  int width_points = 0;  // inner size, scaled by the display's scale factor
  int height_points = 0;
  bool resizable = false;  // also disables the maximize button when false
  RgbaImage icon;
};

// What the host offers the application while the window exists. Every
// member except repaint_handle is for the main thread only.
class GuiContext {
 public:
  virtual ~GuiContext() = default;
  // Physical pixels per logical point (the display's scale factor).
  virtual float pixels_per_point() const = 0;
  // Draws a frame no later than delay from now (an earlier request wins).
  virtual void request_repaint_after(std::chrono::nanoseconds delay) = 0;
  // Asks for a frame at once; callable from any thread, wakes the event loop.
  virtual std::function<void()> repaint_handle() = 0;
  // Uploads the image as a texture with nearest-neighbour sampling, clamped
  // to the edge, without mipmaps; the value is the ImGui texture id. None
  // when the upload fails.
  virtual std::optional<std::uintptr_t> upload_texture(const RgbaImage& image) = 0;
};

// The application the host drives: frame() runs once per frame between
// ImGui::NewFrame and ImGui::Render; clear_color() clears the window first;
// scale_changed() runs before a frame when the window moved to a display of
// another scale factor; update_fonts() runs before every frame and is true
// when it rebuilt the font atlas. In both cases the host then makes the font
// texture again.
class GuiApp {
 public:
  virtual ~GuiApp() = default;
  virtual void frame(GuiContext& context) = 0;
  virtual std::array<float, 4> clear_color() const = 0;
  virtual void scale_changed(GuiContext& context) = 0;
  virtual bool update_fonts(GuiContext& context) = 0;
};

// Called once after the window, its GL context and the ImGui context exist,
// before the first frame (fonts added here are built for the first frame).
// No application (nullptr) fails the run.
using GuiAppCreator = std::function<std::unique_ptr<GuiApp>(GuiContext&)>;

// Opens the window and runs the event loop on the calling thread until the
// window is closed (success). A description of the failure when the window,
// its GL context or the event loop cannot be made. Either way, what was set
// up (the application, ImGui's back ends and context, the GL context, the
// window, the windowing library) is taken down in reverse order before it
// returns, so no window is left behind.
std::expected<void, std::string> run_gui(const GuiWindowOptions& options, const GuiAppCreator& create);

// Opens the address in the system's web browser (ShellExecuteW "open" /
// xdg-open); does not wait for it.
void open_in_browser(const std::string& url);

// Starts the file elevated without waiting (ShellExecuteW, verb "runas",
// shown normally). The ShellExecuteW result: greater than 32 when the
// program started. None where the system cannot start Windows programs
// (Linux).
std::optional<std::intptr_t> shell_execute_elevated(const std::string& file, const std::string& parameters);

}  // namespace corvel
