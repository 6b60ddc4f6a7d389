// The window's application object and the operations that start its workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gui_host.h"
#include "server/server_status.h"
#include "ui/theme.h"
#include "ui/worker_msg.h"

namespace corvel {

struct FeedbackDialog {
  bool open = false;
  std::string email;
  std::string message;
  std::string status;
  bool ok = false;       // status is a success text
  bool sending = false;  // a feedback worker is running
  // The message the running worker was started with, and the one that was
  // last sent successfully (cleared when the dialog is opened again): the
  // same message is not sent twice.
  std::string sending_message;
  std::optional<std::string> sent_message;
};

// "Send" is enabled: no worker runs and the message is not the one just sent.
bool can_send_feedback(const FeedbackDialog& dialog);

// What start-up hands the window besides the status record and the three
// texts: the worker bodies, the Wi-Fi restore that runs before the
// process exits after a started installer, and the opening of an address in
// the system's web browser.
struct WindowServices {
  WorkerBodies workers;
  std::function<void()> restore_wifi_settings_at_exit;
  std::function<void(const std::string&)> open_url;
};

struct WindowApp {
  WindowApp(std::pair<WorkerSender, WorkerReceiver> channel, std::shared_ptr<ServerStatus> status,
            std::string pairing, std::string key, std::string ip, WindowServices services);

  std::optional<std::uintptr_t> qr_texture;
  WorkerSender worker_tx;
  WorkerReceiver worker_rx;
  std::string pairing_text;
  std::string key_text;
  std::string lan_ip;
  std::string update_status;
  FeedbackDialog feedback;
  std::optional<UpdateInfo> last_update;
  std::shared_ptr<ServerStatus> server_status;
  std::uint64_t download_done = 0;
  std::uint64_t download_total = 0;
  UpdateState update_state = UpdateState::Idle;

  WindowServices services;
  WindowGlyphs glyphs;
  UiFonts fonts;
  float pixels_per_point = 1.0f;
  // The main panel's height in points with its spaces at full size, as
  // measured in the last frame (0 before the first).
  float panel_height = 0.0f;
};

// The creator step: the channel, the theme and fonts, the QR texture and the
// first update check.
std::unique_ptr<WindowApp> create_window_app(GuiContext& context, std::shared_ptr<ServerStatus> status,
                                             std::string pairing_text, std::string key_text, std::string lan_ip,
                                             WindowServices services);

// The window moved to a display of another scale factor: the theme's sizes
// and the fonts are made again for it.
void rescale_window_app(WindowApp& app, GuiContext& context);

// Before a frame: when a drawn text brought new characters, the fonts are
// built again with them (true: the host makes the font texture again).
bool refresh_window_fonts(WindowApp& app);

// Starts the update check worker unless a check or a download runs: the
// state becomes Checking with "Checking for updates…".
void start_update_check(WindowApp& app, const RepaintHandle& repaint);

// "Install update": from UpdateAvailable with a last update, the state
// becomes Downloading with "Downloading…" and the download worker starts
// with the update's url and sha256. False when nothing started.
bool start_installer_download(WindowApp& app, const RepaintHandle& repaint);

// "Send" of the feedback dialog: checks the e-mail, then the trimmed
// message's length (10 characters), and starts the feedback worker with the
// texts as typed. The refusal or "Sending…" is left in the dialog's status.
void start_feedback_send(WindowApp& app, const RepaintHandle& repaint);

}  // namespace corvel
