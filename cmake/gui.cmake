# The server window's libraries: Dear ImGui with its backends, the GUI host
# (src/platform/<impl>/gui_host.cpp) and the ui library's window parts. Only
# the targets that open or draw the window link them.
include(${CMAKE_SOURCE_DIR}/cmake/embed.cmake)

# The window parts of src/ui/, kept out of the ui library itself.
set(CORVEL_UI_WINDOW_NAMES
  embedded_resources feedback_dialog frame main_panel qr_texture theme widgets window window_app window_glyphs
  window_icon)
list(JOIN CORVEL_UI_WINDOW_NAMES "|" names)
set(CORVEL_UI_WINDOW_REGEX "/src/ui/(${names})\\.cpp$")

if(WIN32)
  set(IMGUI_SRC ${CMAKE_SOURCE_DIR}/.deps/imgui)
  if(NOT EXISTS ${IMGUI_SRC}/imgui.h)
    message(FATAL_ERROR "missing ${IMGUI_SRC}: run scripts/setup.sh")
  endif()
  add_library(corvel_imgui STATIC
    ${IMGUI_SRC}/imgui.cpp ${IMGUI_SRC}/imgui_draw.cpp ${IMGUI_SRC}/imgui_tables.cpp
    ${IMGUI_SRC}/imgui_widgets.cpp ${IMGUI_SRC}/misc/cpp/imgui_stdlib.cpp
    ${IMGUI_SRC}/backends/imgui_impl_win32.cpp ${IMGUI_SRC}/backends/imgui_impl_opengl3.cpp)
  target_include_directories(corvel_imgui SYSTEM PUBLIC ${IMGUI_SRC} ${IMGUI_SRC}/misc/cpp)
  target_compile_options(corvel_imgui PRIVATE -w)
  target_link_libraries(corvel_imgui PUBLIC opengl32 gdi32 dwmapi imm32 shell32 user32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui glfw3)
  find_package(OpenGL REQUIRED)
  add_library(corvel_imgui INTERFACE)
  target_link_libraries(corvel_imgui INTERFACE PkgConfig::IMGUI OpenGL::GL ${CMAKE_DL_LIBS})
endif()

add_library(corvel_gui_host STATIC ${CMAKE_SOURCE_DIR}/src/platform/${CORVEL_PLATFORM}/gui_host.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gui_gl.cpp ${CMAKE_SOURCE_DIR}/src/platform/${CORVEL_PLATFORM}/system_fonts.cpp)
target_compile_options(corvel_gui_host PRIVATE ${CORVEL_WARNINGS})
target_link_libraries(corvel_gui_host PUBLIC corvel_platform corvel_imgui)
# The system's fonts for other scripts: fontconfig on Linux, GDI on Windows.
if(NOT WIN32)
  pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
  target_link_libraries(corvel_gui_host PRIVATE PkgConfig::FONTCONFIG)
endif()

set(CORVEL_FONT_FILE /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf)
if(NOT EXISTS ${CORVEL_FONT_FILE})
  message(FATAL_ERROR "missing ${CORVEL_FONT_FILE}: run scripts/setup.sh (fonts-dejavu-core)")
endif()

# Called after corvel_ui exists: the window library on top of it.
function(corvel_add_ui_window)
  set(srcs)
  foreach(name ${CORVEL_UI_WINDOW_NAMES})
    list(APPEND srcs ${CMAKE_SOURCE_DIR}/src/ui/${name}.cpp)
  endforeach()
  add_library(corvel_ui_window STATIC ${srcs})
  target_compile_options(corvel_ui_window PRIVATE ${CORVEL_WARNINGS})
  target_link_libraries(corvel_ui_window PUBLIC corvel_ui corvel_gui_host corvel_imgui)
  corvel_embed(corvel_ui_window corvel_font_ttf ${CORVEL_FONT_FILE})
  corvel_embed(corvel_ui_window corvel_icon_png ${CMAKE_SOURCE_DIR}/resources/icon.png)
endfunction()
