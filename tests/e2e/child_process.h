// Runs the server binary as a child process with its standard output and
// standard error captured line by line, for the end-to-end tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvel::test {

class ChildProcess {
 public:
  // Starts program with args; env holds variables to set (an empty value
  // sets the variable to empty) on top of this process's environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return started_; }
  // The process id (Linux) or process handle (Windows).
  std::intptr_t native_id() const { return pid_; }

  // Waits until a captured line satisfies pred (or the stream closes, or the
  // time runs out); returns that line.
  std::optional<std::string> wait_out(const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<std::string> wait_err(const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<std::string> wait_out_contains(const std::string& text,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<std::string> wait_err_contains(const std::string& text,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The first line from index `first` on (lines counted from 0) that holds text.
  std::optional<std::string> wait_out_contains_from(std::size_t first, const std::string& text,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The lines captured so far (without line ends; a CR before the LF is dropped).
  std::vector<std::string> out_lines();
  std::vector<std::string> err_lines();
  // Every byte captured so far, as it came.
  std::string out_bytes();
  std::string err_bytes();

  // Waits for the process to end; none when it still runs after the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void kill();

 private:
  struct Stream {
    std::vector<std::string> lines;
    std::string partial;
    std::string bytes;
    bool closed = false;
  };
  std::optional<std::string> wait_line(Stream& s, const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds timeout);
  void reader(Stream& s, std::intptr_t fd);

  bool started_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  Stream out_, err_;
  std::thread out_thread_, err_thread_;
  std::intptr_t pid_ = 0;  // pid or process handle
  std::optional<int> exit_code_;
};

// A port that is free for UDP and TCP on 127.0.0.1 right now.
unsigned short free_port();

// A fresh empty folder under the system's temporary folder.
std::string make_temp_dir(const std::string& tag);

}  // namespace corvel::test
