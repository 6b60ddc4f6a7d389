// The per-frame callback: the worker-message drain with every update-state
// transition, the 500 ms repaint, the panel in its scroll area and the
// feedback dialog; and the launch of a downloaded installer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/gui_host.h"
#include "ui/window_app.h"

namespace corvel {

// The window's text for a failed check's kind.
std::string_view update_failure_text(UpdateErrorKind kind);

// The text for a ShellExecuteW result of 32 or less.
std::string installer_launch_failure_text(std::intptr_t result);

// Starts the installer elevated with "/SILENT". When it runs, restores the
// Wi-Fi settings and ends the process with exit code 0; otherwise returns
// the failure text (also where Windows installers cannot run at all).
std::string launch_installer(const std::string& path, const std::function<void()>& restore_wifi_settings_at_exit);

// Applies one worker message to the window state.
void apply_worker_msg(WindowApp& app, WorkerMsg msg);

// Applies every queued message in arrival order, without waiting.
void drain_worker_messages(WindowApp& app);

// The feedback dialog after a successful send: once it has been shown with
// the thanks text and is closed, the fields and ok are cleared.
void settle_feedback_after_close(FeedbackDialog& dialog);

void draw_frame(WindowApp& app, GuiContext& context);

}  // namespace corvel
