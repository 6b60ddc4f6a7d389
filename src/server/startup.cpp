#include "server/startup.h"

#include "platform/cmdline.h"
#include "platform/console.h"

namespace corvel {

int run_main(int argc, char** argv) {
  set_process_args(argc, argv);
  console_init();
  console_err("corvelpc: start-up is not built yet\n");
  return 1;
}

}  // namespace corvel
