#include "platform/gui_gl.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <GL/gl.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

#include <cstdio>

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif
#ifndef GL_SHADING_LANGUAGE_VERSION
#define GL_SHADING_LANGUAGE_VERSION 0x8B8C
#endif

namespace corvel {

namespace {

// "major.minor" at the start of a version string (GL_VERSION,
// GL_SHADING_LANGUAGE_VERSION); 0 when there is none.
int version_of(unsigned int name, std::string& text) {
  const auto* version = reinterpret_cast<const char*>(glGetString(name));
  text = version ? version : "none";
  int major = 0, minor = 0;
  if (version == nullptr || std::sscanf(version, "%d.%d", &major, &minor) < 1) return 0;
  return major * 100 + (minor < 10 ? minor * 10 : minor);
}

}  // namespace

std::expected<void, std::string> check_gl_context() {
  std::string text;
  if (version_of(GL_VERSION, text) < 300) {
    return std::unexpected("OpenGL 3 is not available (the driver offers version " + text + ")");
  }
  if (version_of(GL_SHADING_LANGUAGE_VERSION, text) < 130) {
    return std::unexpected("GLSL 1.30 is not available (the driver offers version " + text + ")");
  }
  return {};
}

std::optional<std::uintptr_t> upload_gl_texture(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::nullopt;
  }
  GLuint texture = 0;
  glGenTextures(1, &texture);
  if (texture == 0) return std::nullopt;
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               image.pixels.data());
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &texture);
    return std::nullopt;
  }
  return static_cast<std::uintptr_t>(texture);
}

void draw_gl_frame(GuiApp& app, GuiContext& context, bool scale_changed, void (*platform_new_frame)(),
                   int framebuffer_width, int framebuffer_height) {
  if (scale_changed) app.scale_changed(context);
  if (app.update_fonts(context) || scale_changed) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }
  ImGui_ImplOpenGL3_NewFrame();
  platform_new_frame();
  ImGui::NewFrame();
  app.frame(context);
  ImGui::Render();
  glViewport(0, 0, framebuffer_width, framebuffer_height);
  const auto clear = app.clear_color();
  glClearColor(clear[0], clear[1], clear[2], clear[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

}  // namespace corvel
