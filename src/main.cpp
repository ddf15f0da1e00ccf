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
#include "hulvoclient/instance.h"
#include "tesmar/tesmar.h"
#include "xlog/xlog.h"

namespace {

// main is the one owner of what start-up makes and stops it latest first,
// once nothing that uses it runs any more: the account-service client (its
// connection and threads), then the configuration client (its poller and
// change watcher, which store reloaded records and set the log level). The
// database pools and the rest go with exit, when no other thread is left.
// A part still held by a task that outlived the stop cannot be ended safely:
// the process then ends at once with `status`, without destructors.
void stopStartedParts(int status) {
  bool ended = hulvoclient::Disconnect();
  ended = tesmar::StopDefaultClient() && ended;
  if (!ended) app::EndNow(status);
}

}  // namespace

int main() {
  // Only the signal watch may take the stop signals: block them before any
  // thread starts (the configuration poller, the client threads).
  app::BlockStopSignals();

  // Start-up, in order; the service log and the runner's log are built with
  // the process. A failure here ends the process before the banner.
  cfg::Init();  // configuration, log level, the two database pools
  if (utils::Status st = app::initAccountService(cfg::Data()->HulvoOption); !st.ok()) {
    xlog::Error(st.message());
    stopStartedParts(EXIT_FAILURE);
    return EXIT_FAILURE;
  }

  std::printf("%s\n", manager::GetBuildInfo().c_str());
  std::fflush(stdout);

  // Returns once consumption has ended; when something it started is still
  // running after the stop, the process ends there (status 0).
  app::Start();
  stopStartedParts(EXIT_SUCCESS);
  return 0;
}
