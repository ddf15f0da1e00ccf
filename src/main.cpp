// promotion-consumer: folds user-activity events from Kafka into
// promotion.users. Takes no arguments; configured from the configuration
// centre; stops on SIGQUIT, SIGTERM or SIGINT.

#include <cstdio>
#include <cstdlib>

#include "manager/build_info.h"

#include "app/lifecycle.h"
#include "app/sync_user.h"
#include "cfg/cfg.h"
#include "cfg/data.h"
#include "xlog/xlog.h"

int main() {
  // Only the signal watch may take the stop signals: block them before any
  // thread starts (the configuration poller, the client threads).
  app::BlockStopSignals();

  // Start-up, in order; the service log and the runner's log are built with
  // the process. A failure here ends the process before the banner.
  cfg::Init();  // configuration, log level, the two database pools
  if (utils::Status st = app::initAccountService(cfg::Data()->HulvoOption); !st.ok()) {
    xlog::Error(st.message());
    return EXIT_FAILURE;
  }

  std::printf("%s\n", manager::GetBuildInfo().c_str());
  std::fflush(stdout);

  app::Start();
  return 0;
}
