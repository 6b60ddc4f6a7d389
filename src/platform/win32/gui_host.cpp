#include "platform/gui_host.h"

#include <windows.h>
#include <GL/gl.h>
#include <shellapi.h>

#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_win32.h>

#include <atomic>
#include <cmath>
#include <cstdio>

#include "platform/error.h"
#include "platform/gui_gl.h"
#include "util/undo_stack.h"
#include "util/utf.h"

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

namespace corvel {

namespace {

using Clock = std::chrono::steady_clock;

// Messages from WM_APP upward are left to applications, so this does not clash with a system
// message.
constexpr UINT kWakeMessage = WM_APP + 1;

std::wstring wide(const std::string& text) {
  const std::u16string u = utf8_to_utf16(text);
  return std::wstring(u.begin(), u.end());
}

std::string last_error_text(const char* what) {
  // Read before the strings are built, since that work could change the thread's last error.
  const DWORD code = GetLastError();
  return std::string(what) + ": " + OsError{static_cast<int>(code)}.text();
}

// Window state reached from the window procedure.
struct HostWindow {
  bool closed = false;
  // Frames still to draw after an event. Events set it to 3 and the loop takes one off per frame,
  // because ImGui can need more than one frame to settle after input.
  int input_frames = 0;
  float scale = 1.0f;
  // Raised in window_proc and consumed by the loop, so fonts are rebuilt between frames and not in
  // the middle of message handling.
  bool scale_changed = false;
};

// Null for messages that arrive before WM_NCCREATE has stored the pointer, which is why
// window_proc checks it before use.
HostWindow* host_of(HWND hwnd) { return reinterpret_cast<HostWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // lpCreateParams is the last argument of CreateWindowExW, here the HostWindow in run_gui. The
  // message still goes on to DefWindowProcW, whose result lets the creation continue.
  if (msg == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  HostWindow* host = host_of(hwnd);
  // The window exists before the ImGui context does, so early messages must skip the ImGui
  // handler.
  if (ImGui::GetCurrentContext() != nullptr && ImGui_ImplWin32_WndProcHandler(hwnd, msg, wparam, lparam)) {
    if (host) host->input_frames = 3;
    return 1;
  }
  switch (msg) {
    case WM_CLOSE:
      // The process ends right after the loop; the window is hidden rather
      // than destroyed.
      if (host) host->closed = true;
      ShowWindow(hwnd, SW_HIDE);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // The empty paint marks the window as valid; without it Windows would keep sending WM_PAINT.
      // The drawing itself is left to the loop.
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      if (host) host->input_frames = 3;
      return 0;
    }
    case WM_ERASEBKGND:
      // Nonzero says the background is done, so the system does not paint it over the GL picture.
      return 1;
    case WM_DPICHANGED: {
      // Per-monitor DPI: the new scale and the size the system suggests for it.
      if (host) {
        // 96 DPI is a scale of 1, so 144 DPI gives 1.5.
        host->scale = static_cast<float>(HIWORD(wparam)) / 96.0f;
        host->scale_changed = true;
        host->input_frames = 3;
      }
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SYSCOMMAND:
      // The system uses the low four bits itself, so they are masked off before the comparison.
      // Returning 0 drops the maximize command.
      if ((wparam & 0xfff0) == SC_MAXIMIZE) return 0;
      break;
    default:
      if ((msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) || (msg >= WM_KEYFIRST && msg <= WM_KEYLAST) ||
          msg == WM_SETFOCUS || msg == WM_KILLFOCUS || msg == WM_MOUSELEAVE || msg == WM_SIZE) {
        if (host) host->input_frames = 3;
      }
      break;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// A 32-bit icon from RGBA pixels.
HICON make_icon(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // top-down
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  // These masks put the bytes in memory as blue, green, red, alpha, so the loop below swaps red
  // and blue: RGBA 10, 20, 30, 255 is stored as 30, 20, 10, 255. It relies on image.pixels holding
  // four bytes per pixel.
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!colour) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  for (std::size_t i = 0; i < count; ++i) {
    out[i * 4 + 0] = image.pixels[i * 4 + 2];
    out[i * 4 + 1] = image.pixels[i * 4 + 1];
    out[i * 4 + 2] = image.pixels[i * 4 + 0];
    out[i * 4 + 3] = image.pixels[i * 4 + 3];
  }
  HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = colour;
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect makes its own copies, so both bitmaps are still ours to delete.
  DeleteObject(mask);
  DeleteObject(colour);
  return icon;
}

class WglContext final : public GuiContext {
 public:
  WglContext(HWND hwnd, float scale) : hwnd_(hwnd), scale_(scale) {}

  float pixels_per_point() const override { return scale_; }
  void set_pixels_per_point(float scale) { scale_ = scale; }

  void request_repaint_after(std::chrono::nanoseconds delay) override {
    // The earliest request wins: asking for 500 ms and then 100 ms leaves 100 ms. The loop clears
    // the deadline before a frame, so an animation has to ask again in every frame.
    const auto at = Clock::now() + delay;
    if (at < deadline) deadline = at;
  }

  std::function<void()> repaint_handle() override {
    // Holds a copy of the window handle and no pointer to this object. Posting works from any
    // thread and ends the loop's wait.
    return [hwnd = hwnd_] { PostMessageW(hwnd, kWakeMessage, 0, 0); };
  }

  std::optional<std::uintptr_t> upload_texture(const RgbaImage& image) override { return upload_gl_texture(image); }

  // The time of the next requested frame; max means that none was requested.
  Clock::time_point deadline = Clock::time_point::max();

 private:
  HWND hwnd_;
  float scale_;
};

void win32_new_frame() { ImGui_ImplWin32_NewFrame(); }

// The window class, unregistered by the undo steps.
std::expected<void, std::string> register_window_class(const std::wstring& class_name, HINSTANCE instance,
                                                       HICON icon, UndoStack& undo) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_OWNDC;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hIcon = icon;
  wc.hIconSm = icon;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = class_name.c_str();
  if (!RegisterClassExW(&wc)) return std::unexpected(last_error_text("RegisterClassExW failed"));
  undo.push([class_name, instance] { UnregisterClassW(class_name.c_str(), instance); });
  return {};
}

// The window, its size in points at the primary monitor's scale (kept in
// host, whom the window procedure reaches), destroyed by the undo steps.
std::expected<HWND, std::string> create_window(const GuiWindowOptions& options, const std::wstring& class_name,
                                               HINSTANCE instance, HICON icon, HostWindow& host, UndoStack& undo) {
  const std::wstring title = wide(options.title);
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX |
                      (options.resizable ? (WS_THICKFRAME | WS_MAXIMIZEBOX) : 0);
  const POINT origin{0, 0};
  const float scale = ImGui_ImplWin32_GetDpiScaleForMonitor(MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY));
  RECT rect{0, 0, static_cast<LONG>(std::lround(options.width_points * scale)),
            static_cast<LONG>(std::lround(options.height_points * scale))};
  AdjustWindowRectEx(&rect, style, FALSE, 0);
  host.scale = scale > 0.0f ? scale : 1.0f;
  HWND hwnd = CreateWindowExW(0, class_name.c_str(), title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                              rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, instance, &host);
  if (!hwnd) return std::unexpected(last_error_text("CreateWindowExW failed"));
  undo.push([hwnd] { DestroyWindow(hwnd); });
  if (icon) {
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  return hwnd;
}

// The window's device context with an OpenGL context current on it, both
// let go by the undo steps.
std::expected<HDC, std::string> make_gl_current(HWND hwnd, UndoStack& undo) {
  HDC dc = GetDC(hwnd);
  undo.push([hwnd, dc] { ReleaseDC(hwnd, dc); });
  PIXELFORMATDESCRIPTOR pfd{};
  pfd.nSize = sizeof(pfd);
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  pfd.iPixelType = PFD_TYPE_RGBA;
  pfd.cColorBits = 32;
  pfd.cAlphaBits = 8;
  pfd.iLayerType = PFD_MAIN_PLANE;
  const int format = ChoosePixelFormat(dc, &pfd);
  if (format == 0 || !SetPixelFormat(dc, format, &pfd)) {
    return std::unexpected(last_error_text("no OpenGL pixel format for the window"));
  }
  HGLRC gl = wglCreateContext(dc);
  if (!gl) return std::unexpected(last_error_text("wglCreateContext failed"));
  undo.push([gl] { wglDeleteContext(gl); });
  if (!wglMakeCurrent(dc, gl)) return std::unexpected(last_error_text("wglMakeCurrent failed"));
  undo.push([] { wglMakeCurrent(nullptr, nullptr); });
  if (auto checked = check_gl_context(); !checked) return std::unexpected(checked.error());
  return dc;
}

// Dear ImGui with its Win32 and OpenGL 3 back ends, shut down by the undo
// steps.
std::expected<void, std::string> start_imgui(HWND hwnd, UndoStack& undo) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  undo.push([] { ImGui::DestroyContext(); });
  ImGui::GetIO().IniFilename = nullptr;
  if (!ImGui_ImplWin32_Init(hwnd)) return std::unexpected(std::string("the Win32 back end could not be set up"));
  undo.push([] { ImGui_ImplWin32_Shutdown(); });
  if (!ImGui_ImplOpenGL3_Init("#version 130")) {
    return std::unexpected(std::string("the OpenGL 3 renderer could not be set up"));
  }
  undo.push([] { ImGui_ImplOpenGL3_Shutdown(); });
  return {};
}

// Handles the messages and draws a frame whenever one is due (the first,
// after a wake-up, while input frames are owed, at the app's deadline);
// between them it sleeps until a message or the deadline. Returns when the
// window is closed.
void run_frames(HostWindow& host, WglContext& context, GuiApp& app, HWND hwnd, HDC dc) {
  bool first = true;
  while (!host.closed) {
    bool woken = false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == kWakeMessage) woken = true;
      if (msg.message == WM_QUIT) host.closed = true;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (host.closed) break;
    const auto now = Clock::now();
    const bool due = first || woken || host.input_frames > 0 || now >= context.deadline;
    if (!due) {
      DWORD wait = INFINITE;
      if (context.deadline != Clock::time_point::max()) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(context.deadline - now).count();
        wait = static_cast<DWORD>(std::max<long long>(0, ms));
      }
      MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      continue;
    }
    first = false;
    if (host.input_frames > 0) --host.input_frames;

    const bool rescaled = host.scale_changed;
    if (rescaled) {
      host.scale_changed = false;
      context.set_pixels_per_point(host.scale);
    }
    context.deadline = Clock::time_point::max();
    RECT client;
    GetClientRect(hwnd, &client);
    draw_gl_frame(app, context, rescaled, win32_new_frame, client.right - client.left, client.bottom - client.top);
    SwapBuffers(dc);
  }
}

}  // namespace

std::expected<void, std::string> run_gui(const GuiWindowOptions& options, const GuiAppCreator& create) {
  // Declared before the undo steps, which refer to them (the window
  // procedure reaches host until the window is destroyed).
  HostWindow host;
  std::optional<WglContext> context;
  std::unique_ptr<GuiApp> app;
  UndoStack undo;

  ImGui_ImplWin32_EnableDpiAwareness();  // per monitor where the system offers it
  HINSTANCE instance = GetModuleHandleW(nullptr);
  const std::wstring class_name = wide(options.app_id);
  HICON icon = make_icon(options.icon);
  if (icon) undo.push([icon] { DestroyIcon(icon); });
  if (auto registered = register_window_class(class_name, instance, icon, undo); !registered) {
    return std::unexpected(registered.error());
  }
  const auto hwnd = create_window(options, class_name, instance, icon, host, undo);
  if (!hwnd) return std::unexpected(hwnd.error());
  const auto dc = make_gl_current(*hwnd, undo);
  if (!dc) return std::unexpected(dc.error());
  if (auto started = start_imgui(*hwnd, undo); !started) return std::unexpected(started.error());

  context.emplace(*hwnd, host.scale);
  app = create(*context);
  if (!app) return std::unexpected(std::string("the window's application could not be made"));
  undo.push([&app] { app.reset(); });
  ShowWindow(*hwnd, SW_SHOWNORMAL);
  UpdateWindow(*hwnd);
  run_frames(host, *context, *app, *hwnd, *dc);
  // The window was hidden when it was closed; the rest is taken down.
  return {};
}

void open_in_browser(const std::string& url) {
  const std::wstring w = wide(url);
  ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

std::optional<std::intptr_t> shell_execute_elevated(const std::string& file, const std::string& parameters) {
  const std::wstring f = wide(file);
  const std::wstring p = wide(parameters);
  // The "runas" verb asks Windows for elevation. ShellExecuteW returns a number and not a real
  // handle: above 32 means success, anything else is an error code for the caller to judge.
  const HINSTANCE result = ShellExecuteW(nullptr, L"runas", f.c_str(), p.c_str(), nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<std::intptr_t>(result);
}

}  // namespace corvel
