/*
 * Fills the window's table of background jobs with the real update check, installer download and
 * feedback functions.
 */
#include "app/worker_bodies.h"

#include "ui/feedback_ticket.h"
#include "ui/installer_download.h"
#include "ui/update_check.h"

namespace corvel {

WorkerBodies production_worker_bodies() {
  WorkerBodies bodies;
  bodies.check_for_update = &check_for_update;
  bodies.download_installer = &download_installer;
  bodies.send_feedback = &send_feedback;
  return bodies;
}

}  // namespace corvel
