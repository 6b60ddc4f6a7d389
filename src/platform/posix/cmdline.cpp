/*
 * Keeps a copy of the command line; process_args returns an empty list until set_process_args has
 * run.
 */
#include "platform/cmdline.h"

namespace corvel {

namespace {
std::vector<std::string>& stored_args() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void set_process_args(int argc, char** argv) {
  auto& args = stored_args();
  args.clear();
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
}

std::vector<std::string> process_args() { return stored_args(); }

}  // namespace corvel
