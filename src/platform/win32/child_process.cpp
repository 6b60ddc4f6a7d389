#include "platform/child_process.h"

#include <windows.h>

#include "platform/thread.h"
#include "util/utf.h"

namespace corvel {

namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// One argument quoted by the rules that CommandLineToArgvW and the C
// runtime's start-up code reverse.
void append_quoted(std::u16string& cmd, const std::u16string& arg) {
  // An empty argument needs quotes or it would vanish from the command line. Backslashes alone
  // need none, since they are special only before a quote.
  if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string::npos) {
    cmd += arg;
    return;
  }
  cmd.push_back(u'"');
  std::size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // Each held backslash is doubled and one more escapes the quote: one backslash before a
      // quote becomes three.
      cmd.append(backslashes * 2 + 1, u'\\');
    } else {
      cmd.append(backslashes, u'\\');
    }
    backslashes = 0;
    cmd.push_back(c);
  }
  // The closing quote follows, so trailing backslashes are doubled to keep them from escaping it.
  cmd.append(backslashes * 2, u'\\');
  cmd.push_back(u'"');
}

void drain(HANDLE pipe, std::string& sink) {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
}

std::u16string command_line(const std::string& program, const std::vector<std::string>& args) {
  std::u16string cmd;
  append_quoted(cmd, utf8_to_utf16(program));
  for (const auto& a : args) {
    cmd.push_back(u' ');
    append_quoted(cmd, utf8_to_utf16(a));
  }
  return cmd;
}

// Starts the command line with the three handles as its standard ones, and
// only those inherited.
std::expected<PROCESS_INFORMATION, OsError> start_child(std::u16string& cmd, HANDLE in, HANDLE out, HANDLE err) {
  HANDLE inherit[3] = {in, out, err};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  const bool have_list = InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                         UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                                   sizeof inherit, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (have_list) {
    si.lpAttributeList = attrs;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  // No application name: a program without a folder is looked up on the
  // search path (".exe" appended).
  const BOOL ok = CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(cmd.data()), nullptr, nullptr, TRUE, flags,
                                 nullptr, nullptr, &si.StartupInfo, &pi);
  const OsError start_error = last_os_error();
  if (have_list) DeleteProcThreadAttributeList(attrs);
  if (!ok) return std::unexpected(start_error);
  return pi;
}

// Reads both pipes at once until each is at its end, so that a child that
// fills one of them while the other is being read cannot stall; then waits
// for the child's exit code.
std::expected<ChildOutput, OsError> collect_output(HANDLE process, HANDLE out_pipe, HANDLE err_pipe) {
  ChildOutput result;
  std::string& err_sink = result.err;
  auto err_reader = spawn_joinable_thread("", 0, [err_pipe, &err_sink] { drain(err_pipe, err_sink); });
  if (!err_reader) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    return std::unexpected(err_reader.error());
  }
  drain(out_pipe, result.out);
  err_reader->join();

  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace

std::expected<ChildOutput, OsError> run_child(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle out_r, out_w, err_r, err_w, in;
  if (!CreatePipe(&out_r.h, &out_w.h, &sa, 0) || !CreatePipe(&err_r.h, &err_w.h, &sa, 0)) {
    return std::unexpected(last_os_error());
  }
  SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);
  in.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (in.h == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());

  std::u16string cmd = command_line(program, args);
  const auto started = start_child(cmd, in.h, out_w.h, err_w.h);
  out_w.reset();
  err_w.reset();
  in.reset();
  if (!started) return std::unexpected(started.error());
  Handle process{started->hProcess}, thread{started->hThread};
  return collect_output(process.h, out_r.h, err_r.h);
}

}  // namespace corvel
