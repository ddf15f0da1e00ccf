#pragma once

// Start-up and reload of the service configuration.
//
// main calls cfg::Init() once, after the service log exists and before the
// core starts; nothing of it runs from a static initialiser. In order:
//   1. start the configuration-centre client and decode its content into the
//      start-up record ("failed to init apollo: %s" at Panic on failure);
//   2. store it as the current record (cfg::Data());
//   3. register the reload callback with the configuration-centre client;
//   4. set the log level from the record's loglevel;
//   5. log "load config: %s" with the record dumped on one line, secrets masked;
//   6. open the db section's pool as the data-access default handle db::Obj();
//   7. open the maindb section's pool as cfg::MainDB().
// A failure in 6 or 7 (also a missing section) ends the process with a
// failure status and the error's message on standard error.

#include <functional>

#include "cfg/config.h"
#include "cfg/data.h"
#include "cfg/mysql.h"
#include "tesmar/change.h"
#include "tesmar/client.h"
#include "utils/status.h"

namespace cfg {

struct InitOptions {
  // The configuration-centre client's time limits; tests shorten them.
  tesmar::ClientOptions client;
};

// The whole start-up; returns only when every step succeeded.
void Init(const InitOptions& options = {});

// Steps 1 to 5; the error is that of step 1.
utils::Status LoadConfig(const InitOptions& options = {});
// Steps 6 and 7, from the current record.
utils::Status OpenDatabases();

// The reload callback: decodes the whole current content into a new record,
// stores it and applies a changed log level. A record that does not decode
// leaves everything as it was.
void onConfigChange(const tesmar::ChangeEvent& event);

// Sets (or, with null, removes) what hears of each reload: true when the new
// record was taken, false when it was refused. Called on the
// configuration client's thread; once this returns, the previous hook is no
// longer called.
void SetReloadObserver(std::function<void(bool taken)> observer);

}  // namespace cfg
