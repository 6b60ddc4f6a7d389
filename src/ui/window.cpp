#include "ui/window.h"

#include <utility>

#include "ui/frame.h"
#include "ui/window_icon.h"

namespace corvel {

namespace {

constexpr const char* kAppName = "Corvel Server";
constexpr int kWindowPoints = 400;

class ServerWindow final : public GuiApp {
 public:
  explicit ServerWindow(std::unique_ptr<WindowApp> app) : app_(std::move(app)) {}
  void frame(GuiContext& context) override { draw_frame(*app_, context); }
  std::array<float, 4> clear_color() const override { return corvel::clear_color(); }
  void scale_changed(GuiContext& context) override { rescale_window_app(*app_, context); }
  bool update_fonts(GuiContext&) override { return refresh_window_fonts(*app_); }

 private:
  std::unique_ptr<WindowApp> app_;
};

}  // namespace

std::expected<void, std::string> run_window(std::shared_ptr<ServerStatus> status, const std::string& pairing_text,
                                            const std::string& key_text, const std::string& lan_ip,
                                            WindowServices services) {
  GuiWindowOptions options;
  options.title = kAppName;
  options.app_id = kAppName;
  options.width_points = kWindowPoints;
  options.height_points = kWindowPoints;
  options.resizable = false;
  options.icon = load_window_icon();
  // The captures are references to run_window's parameters, and status and services are moved out
  // of them, so the factory is good for one call and must not outlive run_window.
  auto run = run_gui(options, [&](GuiContext& context) -> std::unique_ptr<GuiApp> {
    return std::make_unique<ServerWindow>(create_window_app(context, std::move(status), pairing_text, key_text,
                                                            lan_ip, std::move(services)));
  });
  if (!run) return std::unexpected("could not open the server window: " + run.error());
  return {};
}

}  // namespace corvel
