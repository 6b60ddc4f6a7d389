// What both GUI hosts do the same way once their window has an OpenGL
// context: the check that the context can run the renderer, the texture
// upload, and the sequence of one frame.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/gui_host.h"

namespace corvel {

// The renderer needs OpenGL 3 and GLSL 1.30 of the current context; the
// reason when the driver offers less.
std::expected<void, std::string> check_gl_context();

// The image as a texture of the current context: nearest-neighbour
// sampling, clamped to the edge, no mipmaps. None when the upload fails.
std::optional<std::uintptr_t> upload_gl_texture(const RgbaImage& image);

// One frame: the font texture made again when the scale changed or the app
// rebuilt its fonts, the renderer's, the window system's (platform_new_frame)
// and ImGui's new frame, the app's frame, and the draw into a framebuffer of
// that size cleared with the app's colour. The caller swaps the buffers.
void draw_gl_frame(GuiApp& app, GuiContext& context, bool scale_changed, void (*platform_new_frame)(),
                   int framebuffer_width, int framebuffer_height);

}  // namespace corvel
