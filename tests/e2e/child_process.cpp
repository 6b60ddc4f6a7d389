/*
 * Starts a child program with its input on the null device and its outputs on two pipes, and lets
 * tests wait for lines or for the exit. One reader thread per stream moves pipe data into out_ or
 * err_ under mu_ and signals cv_, on which wait_line sleeps. pid_ must be set before those threads
 * start, and the destructor has to end the child before it joins them. wait_exit records the exit
 * code, which kill consults. Two helpers supply a port number and a new directory.
 */
#include "e2e/child_process.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves the declaration of this variable to the program.
extern char** environ;
#endif

#include "util/utf.h"

namespace corvel::test {

namespace {

#ifdef _WIN32
// wchar_t has 16 bits on Windows, so UTF-16 units are copied one to one and surrogate pairs stay
// intact.
std::wstring widen(const std::string& s) {
  const std::u16string u = utf8_to_utf16(s);
  return std::wstring(u.begin(), u.end());
}

// Quotes one argument by the rules CommandLineToArgvW reverses.
std::wstring quote_arg(const std::wstring& arg) {
  // An empty argument needs quotes too, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
      backslashes = 0;
      continue;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  // Backslashes at the end are doubled, or the last one would escape the closing quote.
  out.append(backslashes, L'\\');
  out.push_back(L'"');
  return out;
}
#endif

}  // namespace

// Reports no error by itself: if the start fails, it returns before started_ is set and before any
// thread exists. wait_exit then gives no value and kill does nothing.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
#ifdef _WIN32
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  if (!CreatePipe(&out_r, &out_w, &sa, 0) || !CreatePipe(&err_r, &err_w, &sa, 0)) return;
  // Both pipe ends were created inheritable. The read ends belong to this process alone, so the
  // flag is taken off them again.
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

  // Environment block: this process's variables with the overrides applied.
  std::map<std::wstring, std::wstring, std::less<>> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring entry(p);
      // The search starts at 1 because Windows keeps entries such as "=C:=C:\dir", whose names
      // begin with an equals sign.
      const size_t eq = entry.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : env) vars[widen(k)] = widen(v);
  std::wstring envblock;
  for (const auto& [k, v] : vars) {
    envblock += k + L"=" + v;
    envblock.push_back(L'\0');
  }
  // A further zero after the last entry ends the block.
  envblock.push_back(L'\0');

  std::wstring cmd = quote_arg(widen(program));
  // CreateProcessW may write to the command line, so it is built in a string that can be modified.
  for (const auto& a : args) cmd += L" " + quote_arg(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  const std::wstring wprogram = widen(program);
  BOOL ok = CreateProcessW(wprogram.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                           envblock.data(), nullptr, &si, &pi);
  // The child has its own copies by now. While this process held a write end, the pipe would never
  // report that its writers are gone.
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) {
    CloseHandle(out_r);
    CloseHandle(err_r);
    return;
  }
  CloseHandle(pi.hThread);
  // On Windows pid_ holds the process handle, not the id. It stays open for the waits and is
  // closed in the destructor.
  pid_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  started_ = true;
  out_thread_ = std::thread([this, out_r] { reader(out_, reinterpret_cast<std::intptr_t>(out_r)); });
  err_thread_ = std::thread([this, err_r] { reader(err_, reinterpret_cast<std::intptr_t>(err_r)); });
#else
  int out_p[2], err_p[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 on 1 and
  // 2 do not carry the flag.
  if (pipe2(out_p, O_CLOEXEC) != 0 || pipe2(err_p, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Overrides come after the inherited values, so they win, and the map keeps one entry per name.
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into env_strings, so that vector must be complete first and must live until
  // the spawn.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid;
  // No PATH search takes place, so program must be a path. Failure comes back as the return value,
  // not through errno.
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The reader sees the end of the stream only after every write end is closed, including these.
  close(out_p[1]);
  close(err_p[1]);
  if (rc != 0) {
    close(out_p[0]);
    close(err_p[0]);
    return;
  }
  pid_ = pid;
  started_ = true;
  out_thread_ = std::thread([this, fd = out_p[0]] { reader(out_, fd); });
  err_thread_ = std::thread([this, fd = err_p[0]] { reader(err_, fd); });
#endif
}

ChildProcess::~ChildProcess() {
  if (started_) {
    // Ending the child closes its pipe ends, which lets the readers finish. The handle is closed
    // after the joins because a reader may still be waiting on it.
    kill();
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
#ifdef _WIN32
    CloseHandle(reinterpret_cast<HANDLE>(pid_));
#endif
  }
}

// Body of one reader thread, which owns fd and closes it at the end. Reading happens without the
// lock; mu_ is held only while the data is stored.
void ChildProcess::reader(Stream& s, std::intptr_t fd) {
  char buf[4096];
  for (;;) {
#ifdef _WIN32
    // Not a blocking read until every writer is gone: Wine starts its desktop
    // process from the first program that shows a message box, and that
    // process inherits the program's standard handles and outlives it. Once
    // the child has ended and nothing is left in the pipe, its stream is done.
    const HANDLE pipe = reinterpret_cast<HANDLE>(fd);
    DWORD avail = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) break;  // every writer is gone
    if (avail == 0) {
      if (WaitForSingleObject(reinterpret_cast<HANDLE>(pid_), 0) == WAIT_OBJECT_0) {
        // The child may have written between the first look and its end, so only a pipe still
        // empty now counts as finished.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) break;
      } else {
        Sleep(2);
        continue;
      }
    }
    DWORD n = 0;
    // Asking for no more than is available keeps ReadFile from blocking.
    if (!ReadFile(pipe, buf, avail < sizeof buf ? avail : static_cast<DWORD>(sizeof buf), &n, nullptr) || n == 0) break;
#else
    const ssize_t n = read(static_cast<int>(fd), buf, sizeof buf);
    if (n <= 0) break;
#endif
    std::lock_guard lock(mu_);
    s.partial.append(buf, static_cast<size_t>(n));
    s.bytes.append(buf, static_cast<size_t>(n));
    size_t nl;
    // partial carries an unfinished line to the next read: "ab\ncd" stores "ab" and keeps "cd".
    // bytes keeps the raw data, with any carriage returns.
    while ((nl = s.partial.find('\n')) != std::string::npos) {
      std::string line = s.partial.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      s.lines.push_back(std::move(line));
      s.partial.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
#ifdef _WIN32
  CloseHandle(reinterpret_cast<HANDLE>(fd));
#else
  close(static_cast<int>(fd));
#endif
  std::lock_guard lock(mu_);
  // Output that ends without a newline still counts as a line. It is stored under the same lock as
  // closed, so a waiter cannot see the end and miss it.
  if (!s.partial.empty()) s.lines.push_back(std::move(s.partial));
  s.partial.clear();
  s.closed = true;
  cv_.notify_all();
}

// Scans from the first line on every call, so a line found before can be found again. pred runs
// while mu_ is held and must not call members that lock it, such as out_lines.
std::optional<std::string> ChildProcess::wait_line(Stream& s, const std::function<bool(const std::string&)>& pred,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < s.lines.size(); ++seen) {
      if (pred(s.lines[seen])) return s.lines[seen];
    }
    // All stored lines have been tried by now, and a closed stream gets no more.
    if (s.closed) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // The reader may have added lines just as the time ran out, so they get a last look.
      for (; seen < s.lines.size(); ++seen) {
        if (pred(s.lines[seen])) return s.lines[seen];
      }
      return std::nullopt;
    }
  }
}

std::optional<std::string> ChildProcess::wait_out_contains_from(std::size_t first, const std::string& text,
                                                                std::chrono::milliseconds timeout) {
  // wait_line offers every line once, in order.
  std::size_t index = 0;
  return wait_line(out_, [&](const std::string& line) { return index++ >= first && line.find(text) != std::string::npos; },
                   timeout);
}

std::optional<std::string> ChildProcess::wait_out(const std::function<bool(const std::string&)>& pred,
                                                  std::chrono::milliseconds timeout) {
  return wait_line(out_, pred, timeout);
}
std::optional<std::string> ChildProcess::wait_err(const std::function<bool(const std::string&)>& pred,
                                                  std::chrono::milliseconds timeout) {
  return wait_line(err_, pred, timeout);
}
std::optional<std::string> ChildProcess::wait_out_contains(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_out([&](const std::string& l) { return l.find(text) != std::string::npos; }, timeout);
}
std::optional<std::string> ChildProcess::wait_err_contains(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_err([&](const std::string& l) { return l.find(text) != std::string::npos; }, timeout);
}

std::vector<std::string> ChildProcess::out_lines() {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so the caller can walk it while the reader goes on adding.
  return out_.lines;
}
std::vector<std::string> ChildProcess::err_lines() {
  std::lock_guard lock(mu_);
  return err_.lines;
}
std::string ChildProcess::out_bytes() {
  std::lock_guard lock(mu_);
  return out_.bytes;
}
std::string ChildProcess::err_bytes() {
  std::lock_guard lock(mu_);
  return err_.bytes;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (!started_) return std::nullopt;
  // waitpid can collect a child only once, so later calls must use the stored code.
  if (exit_code_) return exit_code_;
#ifdef _WIN32
  HANDLE h = reinterpret_cast<HANDLE>(pid_);
  if (WaitForSingleObject(h, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  exit_code_ = static_cast<int>(code);
#else
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG returns at once, so the loop polls every 10 ms, and a timeout of 0 still checks
    // once.
    const pid_t r = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == static_cast<pid_t>(pid_)) {
      // A signal is reported as 128 plus its number: SIGKILL is 9 and gives 137, the code kill
      // uses on Windows.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
#endif
  return exit_code_;
}

void ChildProcess::kill() {
  // Once the child has been collected, its id may belong to another process, so no signal is sent.
  if (!started_ || exit_code_) return;
#ifdef _WIN32
  TerminateProcess(reinterpret_cast<HANDLE>(pid_), 137);
#else
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
#endif
  // Collects the killed child and stores its code.
  wait_exit(std::chrono::seconds(10));
}

unsigned short free_port() {
#ifdef _WIN32
  // A static initialiser runs once, so Winsock is started on the first call only.
  static bool wsa = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)wsa;
#endif
  // Bind port 0 for UDP and check the same port is free for TCP too.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    // The system chose the port at bind, and getsockname has written it into a.
    const unsigned short port = ntohs(a.sin_port);
    auto t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    b.sin_port = htons(port);
    // s is still open here, so the UDP side stays taken during the TCP check. If this bind fails,
    // the next round gets another port; 0 is returned after 50 failures.
    const bool tcp_free = bind(t, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
#ifdef _WIN32
    closesocket(s);
    closesocket(t);
#else
    close(s);
    close(t);
#endif
    if (tcp_free) return port;
  }
  return 0;
}

std::string make_temp_dir(const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    const auto p = base / ("corvel-" + tag + "-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    // True means this call made the directory. A name already in use gives false and leads to a
    // new one; the counter keeps names from the same process apart.
    if (std::filesystem::create_directory(p, ec)) {
      // The path is returned as UTF-8 on each platform.
      const std::u8string s = p.u8string();
      return std::string(s.begin(), s.end());
    }
  }
}

}  // namespace corvel::test
