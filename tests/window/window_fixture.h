// A window app created the way the window creates it, headless, with worker
// bodies that record what they were started with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ui/window_app.h"
#include "window/headless_gui.h"

namespace corvel::test {

struct WorkerCalls {
  std::mutex mutex;
  std::condition_variable changed;
  int checks = 0;
  std::vector<std::string> opened;  // addresses given to the browser
  std::vector<std::pair<std::string, std::string>> downloads;  // url, sha256
  std::vector<std::pair<std::string, std::string>> feedbacks;  // email, message

  // Waits until pred holds (under the lock) or two seconds pass.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(2), [&] { return pred(*this); });
  }
};

inline WindowServices recording_services(std::shared_ptr<WorkerCalls> calls) {
  WindowServices s;
  s.workers.check_for_update = [calls](WorkerSender, RepaintHandle) {
    std::lock_guard lock(calls->mutex);
    ++calls->checks;
    calls->changed.notify_all();
  };
  s.workers.download_installer = [calls](WorkerSender, std::string url, std::string sha, RepaintHandle) {
    std::lock_guard lock(calls->mutex);
    calls->downloads.emplace_back(url, sha);
    calls->changed.notify_all();
  };
  s.workers.send_feedback = [calls](WorkerSender, std::string email, std::string message, RepaintHandle) {
    std::lock_guard lock(calls->mutex);
    calls->feedbacks.emplace_back(email, message);
    calls->changed.notify_all();
  };
  s.restore_wifi_settings_at_exit = [] {};
  s.open_url = [calls](const std::string& url) {
    std::lock_guard lock(calls->mutex);
    calls->opened.push_back(url);
  };
  return s;
}

struct WindowFixture {
  explicit WindowFixture(std::string pairing_text = "192.168.1.20,7777,0a1b2c3d", float ppp = 1.0f)
      : imgui(ppp), context(ppp) {
    app = create_window_app(context, status, pairing_text, "0a1b2c3d", "192.168.1.20", recording_services(calls));
    imgui.build_fonts();
  }

  void frame();  // draw_frame inside one ImGui frame

  HeadlessImGui imgui;
  RecordingGuiContext context;
  std::shared_ptr<ServerStatus> status = std::make_shared<ServerStatus>();
  std::shared_ptr<WorkerCalls> calls = std::make_shared<WorkerCalls>();
  std::unique_ptr<WindowApp> app;
};

}  // namespace corvel::test
