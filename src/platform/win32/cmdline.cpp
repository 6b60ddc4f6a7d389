/*
 * Takes the arguments from the command line Windows holds for the process, so whatever is handed
 * to set_process_args is ignored; a failed split gives an empty list.
 */
#include "platform/cmdline.h"

#include <windows.h>
#include <shellapi.h>

#include "util/utf.h"

namespace corvel {

void set_process_args(int, char**) {}

std::vector<std::string> process_args() {
  std::vector<std::string> args;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return args;
  for (int i = 0; i < argc; ++i) {
    args.push_back(utf16_to_utf8(reinterpret_cast<const char16_t*>(argv[i])));
  }
  LocalFree(argv);
  return args;
}

}  // namespace corvel
