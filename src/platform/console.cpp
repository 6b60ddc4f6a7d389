/*
 * Routes each console text to the installed capture, or to the platform's writer when there is
 * none.
 */
#include "platform/console.h"

#include <atomic>
#include <utility>

namespace corvel {

namespace {
std::atomic<ConsoleCapture*> g_capture{nullptr};

void emit(bool to_stderr, std::string_view text) {
  if (ConsoleCapture* c = g_capture.load(std::memory_order_acquire)) {
    std::lock_guard lock(c->mutex);
    (to_stderr ? c->err : c->out).append(text);
    return;
  }
  console_write(to_stderr, text);
}
}  // namespace

void console_out(std::string_view text) { emit(false, text); }
void console_err(std::string_view text) { emit(true, text); }

// This release store pairs with the acquire load in emit, so a thread that sees the pointer also
// sees the capture's construction.
void install_console_capture(ConsoleCapture* capture) { g_capture.store(capture, std::memory_order_release); }

std::string ConsoleCapture::take_out() {
  std::lock_guard lock(mutex);
  // Emptying the buffer means each take returns only what came since the last.
  return std::exchange(out, {});
}

std::string ConsoleCapture::take_err() {
  std::lock_guard lock(mutex);
  return std::exchange(err, {});
}

}  // namespace corvel
