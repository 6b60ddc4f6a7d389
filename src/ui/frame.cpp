#include "ui/frame.h"

#include <imgui.h>

#include <chrono>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/process.h"
#include "ui/feedback_dialog.h"
#include "ui/main_panel.h"

namespace corvel {

std::string_view update_failure_text(UpdateErrorKind kind) {
  switch (kind) {
    case UpdateErrorKind::Offline:
      return "Couldn't reach the update server";
    case UpdateErrorKind::Server:
      return "The update server returned an error";
    case UpdateErrorKind::Timeout:
      return "The update server timed out";
    case UpdateErrorKind::Parse:
      return "The update server sent an unreadable reply";
  }
  // Covers a value that is none of the enumerators; it shares the offline text.
  return "Couldn't reach the update server";
}

std::string installer_launch_failure_text(std::intptr_t result) {
  // 5 is the Windows code for access denied, which is also the result when the user declines the
  // elevation prompt.
  if (result == 5) return "Update cancelled — administrator approval is required.";
  return fmt::format("Couldn't start the installer (code {}).", static_cast<long long>(result));
}

std::string launch_installer(const std::string& path, const std::function<void()>& restore_wifi_settings_at_exit) {
  const auto result = shell_execute_elevated(path, "/SILENT");
  if (!result) return "Couldn't start the installer: this system cannot run a Windows installer.";
  // ShellExecute signals success with a value above 32; anything up to 32 is an error code.
  if (*result > 32) {
    // This has to happen before the process ends on the next line. The test is needed because
    // calling an empty std::function throws.
    if (restore_wifi_settings_at_exit) restore_wifi_settings_at_exit();
    exit_process(0);
  }
  return installer_launch_failure_text(*result);
}

void apply_worker_msg(WindowApp& app, WorkerMsg msg) {
  std::visit(
      [&app](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, UpdateChecked>) {
          if (m.info.error) {
            app.update_state = UpdateState::Failed;
            app.update_status = std::string(update_failure_text(m.info.error->first));
          } else if (m.info.newer) {
            app.update_state = UpdateState::UpdateAvailable;
            app.update_status = fmt::format("Version {} is available", m.info.latest);
          } else {
            app.update_state = UpdateState::UpToDate;
            app.update_status = fmt::format("Up to date (v{})", kAppVersion);
          }
          app.last_update = std::move(m.info);
        } else if constexpr (std::is_same_v<M, DownloadProgress>) {
          app.download_done = m.done;
          app.download_total = m.total;
        } else if constexpr (std::is_same_v<M, DownloadDone>) {
          app.update_state = UpdateState::Failed;
          app.update_status = m.result ? launch_installer(*m.result, app.services.restore_wifi_settings_at_exit)
                                       : m.result.error();
        } else if constexpr (std::is_same_v<M, FeedbackDone>) {
          app.feedback.sending = false;
          if (m.result) app.feedback.sent_message = app.feedback.sending_message;
          app.feedback.ok = m.result.has_value();
          app.feedback.status = m.result ? std::string("Thanks! Your feedback was sent.") : m.result.error();
        }
      },
      std::move(msg));
}

void drain_worker_messages(WindowApp& app) {
  while (auto msg = app.worker_rx.try_recv()) apply_worker_msg(app, std::move(*msg));
}

void settle_feedback_after_close(FeedbackDialog& dialog) {
  // Without a success the typed texts stay for the next time the dialog opens.
  if (!dialog.ok) return;
  dialog.email.clear();
  dialog.message.clear();
  dialog.ok = false;
}

void draw_frame(WindowApp& app, GuiContext& context) {
  using namespace std::chrono_literals;
  drain_worker_messages(app);
  context.request_repaint_after(500ms);

  const float ppp = app.pixels_per_point;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // The panel's first and last spaces are its margins above and below.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(ImGui::GetStyle().WindowPadding.x, 0.0f));
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                           ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                           ImGuiWindowFlags_NoBringToFrontOnFocus;
  // Only a panel that does not fit even with its spaces given way scrolls.
  const bool fits = panel_fits(app.panel_height, viewport->WorkSize.y / ppp);
  if (fits) flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::Begin("##main-panel", nullptr, flags);
  ImGui::PopStyleVar(3);
  if (fits) ImGui::SetScrollY(0.0f);
  draw_main_panel(app, context);
  ImGui::End();

  if (app.feedback.open) {
    bool keep_open = true;
    // 330 points wide; the height follows the contents (a status line adds one).
    ImGui::SetNextWindowSize(ImVec2(330.0f * ppp, 0.0f), ImGuiCond_Always);
    ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x + viewport->WorkSize.x * 0.5f,
                                   viewport->WorkPos.y + viewport->WorkSize.y * 0.5f),
                            ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    if (ImGui::Begin("Send Feedback", &keep_open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
      draw_feedback_dialog(app, context);
    }
    ImGui::End();
    if (!keep_open) {
      app.feedback.open = false;
      settle_feedback_after_close(app.feedback);
    }
  }
  // A text drawn with new characters: the next frame has their glyphs.
  if (app.glyphs.changed()) context.request_repaint_after(std::chrono::nanoseconds(0));
}

}  // namespace corvel
