// The "Send Feedback" dialog's contents and its button row.
#pragma once

#include "platform/gui_host.h"
#include "ui/window_app.h"

namespace corvel {

void draw_feedback_dialog(WindowApp& app, GuiContext& context);
void draw_feedback_buttons(WindowApp& app, GuiContext& context);

}  // namespace corvel
