// The window's worker bodies as the program runs them: the update check,
// the installer download and the feedback ticket over the real HTTP client.
#pragma once

#include "ui/worker_msg.h"

namespace corvel {

WorkerBodies production_worker_bodies();

}  // namespace corvel
