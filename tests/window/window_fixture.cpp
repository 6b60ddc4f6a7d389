/*
 * Draws the app headlessly, one frame per call.
 */
#include "window/window_fixture.h"

#include "ui/frame.h"

namespace corvel::test {

void WindowFixture::frame() {
  // Dereferences app, which the constructor has set.
  imgui.frame([this] { draw_frame(*app, context); });
}

}  // namespace corvel::test
