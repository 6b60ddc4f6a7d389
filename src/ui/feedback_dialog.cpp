#include "ui/feedback_dialog.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <cfloat>
#include <chrono>

#include "ui/widgets.h"

namespace corvel {

void draw_feedback_dialog(WindowApp& app, GuiContext& context) {
  const float ppp = app.pixels_per_point;
  FeedbackDialog& d = app.feedback;
  // A success that arrived while the dialog was closed has nothing left to show.
  if (d.ok && d.status.empty()) {
    d.email.clear();
    d.message.clear();
    d.ok = false;
  }
  ImGui::PushTextWrapPos(0.0f);
  label(app.fonts.size11, WEAK_TEXT_COLOR, "We read every message — add your email so we can reply.");
  ImGui::PopTextWrapPos();
  add_space(8, ppp);
  label(app.fonts.size11, WEAK_TEXT_COLOR, "Your email");
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputText("##email", &d.email);
  add_space(6, ppp);
  label(app.fonts.size11, WEAK_TEXT_COLOR, "Message");
  const float rows = 6.0f * ImGui::GetTextLineHeight() + 2.0f * ImGui::GetStyle().FramePadding.y;
  ImGui::InputTextMultiline("##message", &d.message, ImVec2(-FLT_MIN, rows));
  add_space(4, ppp);
  if (!d.status.empty()) {
    ImGui::PushTextWrapPos(0.0f);
    label(app.fonts.size11, d.ok ? SUCCESS_COLOR : ERROR_COLOR, d.status);
    ImGui::PopTextWrapPos();
  }
  add_space(4, ppp);
  draw_feedback_buttons(app, context);
  // Typed text in another script: its glyphs are loaded for the next frame.
  app.glyphs.note(d.email);
  app.glyphs.note(d.message);
  app.glyphs.note(d.status);
}

void draw_feedback_buttons(WindowApp& app, GuiContext& context) {
  using namespace std::chrono_literals;
  const float ppp = app.pixels_per_point;
  ImGui::PushFont(app.fonts.body);
  const float text_w = ImGui::CalcTextSize("Send").x / ppp;
  ImGui::PopFont();
  const float h = ImGui::GetFrameHeight() / ppp;
  if (add_sized_button("Send", text_w + 24.0f, h, app.fonts.body, ButtonLook::Plain, can_send_feedback(app.feedback), ppp)) {
    start_feedback_send(app, context.repaint_handle());
  }
  if (app.feedback.sending) {
    ImGui::SameLine();
    spinner(ppp);
    context.request_repaint_after(30ms);  // keeps the spinner turning
  }
}

}  // namespace corvel
