#include "platform/thread.h"

#include <pthread.h>
#include <signal.h>

#include <memory>

namespace corvel {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) {
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  }
  start->body();
  return nullptr;
}

}  // namespace

namespace {

std::expected<pthread_t, OsError> start(const std::string& name, std::size_t stack_size, std::function<void()> body,
                                        bool detached) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(OsError{rc});
  // A size of 0 keeps the system's default stack.
  if (stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(OsError{rc});
    }
  }
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* begin = new Start{name, std::move(body)};
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, thread_entry, begin);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread was created, so the block still belongs here. After a success it must not be
    // touched, as the new thread may already have freed it.
    delete begin;
    return std::unexpected(OsError{rc});
  }
  return tid;
}

}  // namespace

void block_child_exit_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::expected<void, OsError> spawn_thread(const std::string& name, std::size_t stack_size,
                                          std::function<void()> body) {
  auto started = start(name, stack_size, std::move(body), true);
  if (!started) return std::unexpected(started.error());
  return {};
}

std::expected<JoinableThread, OsError> spawn_joinable_thread(const std::string& name, std::size_t stack_size,
                                                             std::function<void()> body) {
  auto started = start(name, stack_size, std::move(body), false);
  if (!started) return std::unexpected(started.error());
  return JoinableThread(static_cast<std::uintptr_t>(*started));
}

// A native_ of 0 means there is nothing to join, so a repeated call returns at once.
void JoinableThread::join() {
  if (native_ == 0) return;
  pthread_join(static_cast<pthread_t>(native_), nullptr);
  native_ = 0;
}

}  // namespace corvel
