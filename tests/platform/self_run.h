// Runs this test program once more, as a child process, with one test
// selected and one environment variable set, for the checks that need a
// process of their own (a console, or the program's folder). Windows only.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <optional>
#include <string>

namespace corvel::test {

struct SelfRun {
  std::wstring program;        // the executable to run (default: this one)
  std::wstring filter;         // the one test the child runs
  std::wstring env_name;       // set in the child to env_value
  std::wstring env_value;
  void* pseudo_console = nullptr;  // an HPCON: the child's console
};

// The full path of the running executable.
std::wstring own_executable_path();

// Runs the child and waits for it (at most 60 s); its exit code, or none
// when it could not be started or did not end.
std::optional<DWORD> run_self(const SelfRun& run);

}  // namespace corvel::test

#endif
