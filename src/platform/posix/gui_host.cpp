#include "platform/gui_host.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "platform/gui_gl.h"
#include "util/undo_stack.h"

extern char** environ;

namespace corvel {

namespace {

using Clock = std::chrono::steady_clock;

// GLFW reports failures through one process-wide callback.
std::mutex g_error_mutex;
// Guarded by g_error_mutex and never cleared here, so it holds the latest report, not necessarily
// one from the call just made.
std::string g_last_error;

void on_glfw_error(int code, const char* description) {
  std::lock_guard lock(g_error_mutex);
  g_last_error = std::string(description ? description : "unknown GLFW error") + " (GLFW error " +
                 std::to_string(code) + ")";
}

// The fallback is used only when GLFW has not reported anything so far.
std::string last_glfw_error(const char* fallback) {
  std::lock_guard lock(g_error_mutex);
  return g_last_error.empty() ? std::string(fallback) : g_last_error;
}

// Shared with the repaint handles, which may outlive the loop: they post to
// GLFW only while it runs.
struct WakeState {
  std::atomic<bool> requested{false};
  std::mutex mutex;
  bool open = true;
};

class GlfwContext final : public GuiContext {
 public:
  GlfwContext(float scale, std::shared_ptr<WakeState> wake) : scale_(scale), wake_(std::move(wake)) {}

  float pixels_per_point() const override { return scale_; }

  void request_repaint_after(std::chrono::nanoseconds delay) override {
    const auto at = Clock::now() + delay;
    // Keeps the earliest request: after 500 ms, a request for 100 ms moves the deadline forward,
    // and a later one for 2 s changes nothing.
    if (at < deadline) deadline = at;
  }

  std::function<void()> repaint_handle() override {
    return [wake = wake_] {
      wake->requested.store(true);
      std::lock_guard lock(wake->mutex);
      if (wake->open) glfwPostEmptyEvent();
    };
  }

  std::optional<std::uintptr_t> upload_texture(const RgbaImage& image) override { return upload_gl_texture(image); }

  // When the next frame is due at the latest; max means that no frame is scheduled. Not
  // synchronised, so it belongs to the main thread.
  Clock::time_point deadline = Clock::time_point::max();

 private:
  float scale_;
  std::shared_ptr<WakeState> wake_;
};

// Input and exposure mark the window for a redraw; ImGui's own callbacks are
// chained behind these.
std::atomic<int> g_input_frames{0};

// Asks for three frames rather than one, because ImGui may need more than one frame to settle
// after an input.
void mark_input() { g_input_frames.store(3); }
void on_cursor(GLFWwindow*, double, double) { mark_input(); }
void on_button(GLFWwindow*, int, int, int) { mark_input(); }
void on_scroll(GLFWwindow*, double, double) { mark_input(); }
void on_key(GLFWwindow*, int, int, int, int) { mark_input(); }
void on_char(GLFWwindow*, unsigned int) { mark_input(); }
void on_enter(GLFWwindow*, int) { mark_input(); }
void on_focus(GLFWwindow*, int) { mark_input(); }
void on_refresh(GLFWwindow*) { mark_input(); }

// The hidden window with its OpenGL context current, both let go by the
// undo steps.
std::expected<GLFWwindow*, std::string> create_window(const GuiWindowOptions& options, UndoStack& undo) {
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);  // shown once everything is set up
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());
  GLFWwindow* window =
      glfwCreateWindow(options.width_points, options.height_points, options.title.c_str(), nullptr, nullptr);
  if (window == nullptr) return std::unexpected(last_glfw_error("the window could not be created"));
  undo.push([window] { glfwDestroyWindow(window); });
  glfwMakeContextCurrent(window);
  undo.push([] { glfwMakeContextCurrent(nullptr); });
  if (auto gl = check_gl_context(); !gl) return std::unexpected(gl.error());
  glfwSwapInterval(1);
  return window;
}

// The window's least size (and, when it is not resizable, its largest) from
// its size in points at its content scale, and its icon. Returns the scale.
float fit_window(GLFWwindow* window, const GuiWindowOptions& options) {
  float xscale = 1.0f, yscale = 1.0f;
  glfwGetWindowContentScale(window, &xscale, &yscale);
  const float scale = xscale > 0.0f ? xscale : 1.0f;
  const int min_w = static_cast<int>(std::lround(options.width_points * scale));
  const int min_h = static_cast<int>(std::lround(options.height_points * scale));
  glfwSetWindowSizeLimits(window, min_w, min_h, options.resizable ? GLFW_DONT_CARE : min_w,
                          options.resizable ? GLFW_DONT_CARE : min_h);
  if (options.icon.width > 0 && options.icon.height > 0) {
    GLFWimage icon{options.icon.width, options.icon.height,
                   const_cast<unsigned char*>(options.icon.pixels.data())};
    glfwSetWindowIcon(window, 1, &icon);
  }
  return scale;
}

// Every kind of input asks for a few frames.
void watch_input(GLFWwindow* window) {
  glfwSetCursorPosCallback(window, on_cursor);
  glfwSetMouseButtonCallback(window, on_button);
  glfwSetScrollCallback(window, on_scroll);
  glfwSetKeyCallback(window, on_key);
  glfwSetCharCallback(window, on_char);
  glfwSetCursorEnterCallback(window, on_enter);
  glfwSetWindowFocusCallback(window, on_focus);
  glfwSetWindowRefreshCallback(window, on_refresh);
}

// Dear ImGui with its GLFW and OpenGL 3 back ends, shut down by the undo
// steps.
std::expected<void, std::string> start_imgui(GLFWwindow* window, UndoStack& undo) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  undo.push([] { ImGui::DestroyContext(); });
  ImGui::GetIO().IniFilename = nullptr;
  if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) {
    return std::unexpected(std::string("the GLFW back end could not be set up"));
  }
  undo.push([] { ImGui_ImplGlfw_Shutdown(); });
  if (!ImGui_ImplOpenGL3_Init("#version 130")) {
    return std::unexpected(std::string("the OpenGL 3 renderer could not be set up"));
  }
  undo.push([] { ImGui_ImplOpenGL3_Shutdown(); });
  return {};
}

void glfw_new_frame() { ImGui_ImplGlfw_NewFrame(); }

// Draws a frame whenever one is due (the first, while input frames are
// owed, after a wake-up, at the app's deadline); between them it waits for
// events until the deadline. Returns when the window is to close.
void run_frames(GLFWwindow* window, GlfwContext& context, GuiApp& app, WakeState& wake) {
  bool first = true;
  while (!glfwWindowShouldClose(window)) {
    const auto now = Clock::now();
    const bool due = first || g_input_frames.load() > 0 || wake.requested.exchange(false) || now >= context.deadline;
    if (!due) {
      const double wait = std::chrono::duration<double>(context.deadline - now).count();
      if (context.deadline == Clock::time_point::max()) {
        glfwWaitEvents();
      } else {
        glfwWaitEventsTimeout(wait);
      }
      continue;
    }
    first = false;
    if (g_input_frames.load() > 0) g_input_frames.fetch_sub(1);
    glfwPollEvents();
    if (glfwWindowShouldClose(window)) break;

    context.deadline = Clock::time_point::max();
    int fb_w = 0, fb_h = 0;
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    draw_gl_frame(app, context, false, glfw_new_frame, fb_w, fb_h);
    glfwSwapBuffers(window);
  }
}

}  // namespace

std::expected<void, std::string> run_gui(const GuiWindowOptions& options, const GuiAppCreator& create) {
  // Declared before the undo steps, which refer to them.
  auto wake = std::make_shared<WakeState>();
  std::optional<GlfwContext> context;
  std::unique_ptr<GuiApp> app;
  UndoStack undo;

  glfwSetErrorCallback(on_glfw_error);
  if (!glfwInit()) return std::unexpected(last_glfw_error("GLFW could not be initialised"));
  undo.push([] { glfwTerminate(); });
  undo.push([wake] {
    std::lock_guard lock(wake->mutex);
    wake->open = false;
  });
  const auto window = create_window(options, undo);
  if (!window) return std::unexpected(window.error());
  const float scale = fit_window(*window, options);
  watch_input(*window);
  if (auto started = start_imgui(*window, undo); !started) return std::unexpected(started.error());

  context.emplace(scale, wake);
  app = create(*context);
  if (!app) return std::unexpected(std::string("the window's application could not be made"));
  undo.push([&app] { app.reset(); });
  glfwShowWindow(*window);
  run_frames(*window, *context, *app, *wake);
  // The window goes at once; the rest is taken down behind it.
  glfwHideWindow(*window);
  return {};
}

void open_in_browser(const std::string& url) {
  // A detached grandchild, so nothing waits for the browser and no zombie is left.
  const pid_t child = ::fork();
  if (child == 0) {
    // The address is passed as a single argument, without a shell. If exec fails, the grandchild
    // falls through to _exit, which skips the exit handlers and stdio buffers inherited from the
    // parent.
    if (::fork() == 0) {
      const char* argv[] = {"xdg-open", url.c_str(), nullptr};
      ::execvp("xdg-open", const_cast<char**>(argv));
    }
    ::_exit(0);
  }
  if (child > 0) {
    // Reaps only the first child, which exits right after its own fork, so this wait is short.
    int status = 0;
    ::waitpid(child, &status, 0);
  }
}

std::optional<std::intptr_t> shell_execute_elevated(const std::string&, const std::string&) { return std::nullopt; }

}  // namespace corvel
