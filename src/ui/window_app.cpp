#include "ui/window_app.h"

#include <utility>

#include <fmt/format.h>

#include "platform/thread.h"
#include "ui/feedback_ticket.h"
#include "ui/qr_texture.h"
#include "util/utf.h"

namespace corvel {

namespace {

constexpr const char* kSpawnFailure = "failed to spawn thread";

}  // namespace

WindowApp::WindowApp(std::pair<WorkerSender, WorkerReceiver> channel, std::shared_ptr<ServerStatus> status,
                     std::string pairing, std::string key, std::string ip, WindowServices svc)
    : worker_tx(std::move(channel.first)),
      worker_rx(std::move(channel.second)),
      pairing_text(std::move(pairing)),
      key_text(std::move(key)),
      lan_ip(std::move(ip)),
      server_status(std::move(status)),
      services(std::move(svc)) {}

std::unique_ptr<WindowApp> create_window_app(GuiContext& context, std::shared_ptr<ServerStatus> status,
                                             std::string pairing_text, std::string key_text, std::string lan_ip,
                                             WindowServices services) {
  auto app = std::make_unique<WindowApp>(make_channel<WorkerMsg>(), std::move(status), std::move(pairing_text),
                                         std::move(key_text), std::move(lan_ip), std::move(services));
  app->pixels_per_point = context.pixels_per_point();
  app->fonts = apply_theme(app->pixels_per_point, app->glyphs);
  app->qr_texture = make_qr_texture(context, app->pairing_text);
  start_update_check(*app, context.repaint_handle());
  return app;
}

void rescale_window_app(WindowApp& app, GuiContext& context) {
  app.pixels_per_point = context.pixels_per_point();
  app.fonts = apply_theme(app.pixels_per_point, app.glyphs);
}

bool refresh_window_fonts(WindowApp& app) {
  if (!app.glyphs.changed()) return false;
  app.fonts = build_fonts(app.pixels_per_point, app.glyphs);
  return true;
}

void start_update_check(WindowApp& app, const RepaintHandle& repaint) {
  if (app.update_state == UpdateState::Checking || app.update_state == UpdateState::Downloading) return;
  // Set before the thread starts, so a second call is refused from this moment and not only once
  // the worker gets going.
  app.update_state = UpdateState::Checking;
  app.update_status = "Checking for updates…";
  spawn_thread_or_die("", 0,
                      [body = app.services.workers.check_for_update, tx = app.worker_tx, repaint] {
                        body(tx, repaint);
                      },
                      kSpawnFailure);
}

bool start_installer_download(WindowApp& app, const RepaintHandle& repaint) {
  // The state alone is not enough, because last_update is dereferenced below for the url and the
  // hash.
  if (app.update_state != UpdateState::UpdateAvailable || !app.last_update) return false;
  app.update_state = UpdateState::Downloading;
  // Both counters restart so that a repeated download does not begin with the previous one's
  // progress.
  app.download_done = 0;
  app.download_total = 0;
  app.update_status = "Downloading…";
  spawn_thread_or_die("", 0,
                      [body = app.services.workers.download_installer, tx = app.worker_tx,
                       url = app.last_update->url, sha = app.last_update->sha256,
                       repaint] { body(tx, url, sha, repaint); },
                      kSpawnFailure);
  return true;
}

bool can_send_feedback(const FeedbackDialog& dialog) {
  return !dialog.sending && !(dialog.sent_message && *dialog.sent_message == dialog.message);
}

void start_feedback_send(WindowApp& app, const RepaintHandle& repaint) {
  FeedbackDialog& d = app.feedback;
  if (!can_send_feedback(d)) return;
  if (!is_valid_email(d.email)) {
    d.ok = false;
    d.status = "Please enter a valid email.";
    return;
  }
  if (count_chars(trim_white_space(d.message)) < kMinFeedbackChars) {
    d.ok = false;
    d.status = fmt::format("Please write at least {} characters.", kMinFeedbackChars);
    return;
  }
  d.sending = true;
  d.status = "Sending…";
  d.ok = false;
  d.sending_message = d.message;
  spawn_thread_or_die("", 0,
                      [body = app.services.workers.send_feedback, tx = app.worker_tx, email = d.email,
                       message = d.message, repaint] { body(tx, email, message, repaint); },
                      kSpawnFailure);
}

}  // namespace corvel
