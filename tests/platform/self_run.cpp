/*
 * Starts a program as a child process with a test filter and one extra environment variable, and
 * returns its exit code. The variable is set in this process just before CreateProcessW copies the
 * environment and removed right after, so two calls must not overlap. A pseudo console, when
 * given, is passed through an attribute list that lives until the child has started.
 */
#ifdef _WIN32
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000006  // for the pseudo-console attribute
#endif
#endif

#include "self_run.h"

#ifdef _WIN32

#include <vector>

namespace corvel::test {

std::wstring own_executable_path() {
  // Room for the longest path Windows allows, so nothing is cut at MAX_PATH; a failed call returns
  // 0 and gives an empty string.
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

std::optional<DWORD> run_self(const SelfRun& run) {
  const std::wstring program = run.program.empty() ? own_executable_path() : run.program;
  std::wstring cmd = L"\"" + program + L"\" --gtest_filter=" + run.filter;

  // The child's environment: this one's, with the variable set.
  SetEnvironmentVariableW(run.env_name.c_str(), run.env_value.c_str());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  DWORD flags = 0;
  std::vector<unsigned char> attributes;
  if (run.pseudo_console != nullptr) {
    SIZE_T size = 0;
    // This first call only reports the size needed; the second one sets up the list in that
    // buffer.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size);
    UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, run.pseudo_console,
                              sizeof(void*), nullptr, nullptr);
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                                 &si.StartupInfo, &pi);
  SetEnvironmentVariableW(run.env_name.c_str(), nullptr);
  if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return std::nullopt;
  CloseHandle(pi.hThread);
  std::optional<DWORD> code;
  if (WaitForSingleObject(pi.hProcess, 60'000) == WAIT_OBJECT_0) {
    DWORD c = 0;
    if (GetExitCodeProcess(pi.hProcess, &c)) code = c;
  } else {
    TerminateProcess(pi.hProcess, 1);
  }
  CloseHandle(pi.hProcess);
  return code;
}

}  // namespace corvel::test

#endif
