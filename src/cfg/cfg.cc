/*
 * Turns the configuration centre's content into a published record, opens the two database pools
 * from it, and takes over later changes. LoadConfig fills a private record before storing it, and
 * OpenDatabases reads that record back through Data(), so it has to run second. A reload goes
 * through onConfigChange, which stores a new record and may move the log level but leaves the
 * opened pools alone. The outcome of a reload, taken or refused, goes to one observer guarded by
 * g_reload_mu.
 */
#include "cfg/cfg.h"

#include <cstdio>
#include <unistd.h>


#include "cfg/dump.h"
#include "db/database.h"
#include "tesmar/tesmar.h"
#include "utils/cap_text.h"
#include "utils/mutex.h"
#include "xlog/xlog.h"

namespace cfg {

namespace {

// Ends the process with a failure status, the message on standard error.
[[noreturn]] void EndWithError(const std::string& message) {
  // _exit does not flush stdio, so buffered output has to be written out here or it is lost.
  std::fflush(nullptr);
  std::string report = "panic: " + message + "\n";
  const char* p = report.data();
  size_t left = report.size();
  // A write may take only part of the text, so the loop moves on by the count returned.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  _exit(2);
}

utils::Result<std::shared_ptr<db::Database>> OpenSection(const std::shared_ptr<dbConfig>& section,
                                                         const char* key) {
  if (!section) return utils::Status::InvalidArgument(utils::Sprintf("configuration section %s is missing", key));
  utils::Result<std::shared_ptr<db::Database>> handle = connMySQL(*section, key);
  if (!handle.ok()) {
    return handle.status().WithMessage(utils::Sprintf("open database %s: %s", key, handle.status()));
  }
  return handle;
}

utils::Mutex g_reload_mu;
std::function<void(bool)>& ReloadObserver() REQUIRES(g_reload_mu) {
  static auto* hook = new std::function<void(bool)>();  // lives until exit
  return *hook;
}

// The mutex stays held during the call, so SetReloadObserver waits for a running observer; an
// observer must not call it in turn. An empty function is skipped.
void TellReload(bool taken) {
  utils::MutexLock lock(g_reload_mu);
  if (ReloadObserver()) ReloadObserver()(taken);
}

}  // namespace

void SetReloadObserver(std::function<void(bool taken)> observer) {
  utils::MutexLock lock(g_reload_mu);
  ReloadObserver() = std::move(observer);
}

utils::Status LoadConfig(const InitOptions& options) {
  auto record = std::make_shared<Config>();
  tesmar::ClientOptions client = options.client;
  // An answer the client refuses is a reload that failed: the running
  // record stays, and so do the client's content and the backup file.
  client.on_refused = [](const utils::Status& why) {
    xlog::Errorf("failed to reload config: %s", utils::CapText(why.message(), utils::kShownErrorBytes));
    TellReload(false);
  };
  utils::Status st = tesmar::StartAndUnmarshal(*record, client);
  if (!st.ok()) return st;
  std::shared_ptr<const Config> startup = std::move(record);
  // Both references share one record; a reload later replaces only the one behind Data().
  storeStartupConfig(startup);
  storeData(startup);
  // Registered after the start-up record is stored, as a reload arriving earlier would have its
  // newer record overwritten by it.
  tesmar::OnConfigChange(onConfigChange);
  // Read through Data() because a reload may already have replaced the start-up record.
  xlog::SetLevel(Data()->LogLevel);
  if (std::shared_ptr<tesmar::Client> c = tesmar::DefaultClient()) {
    utils::Status why = c->startedFromBackup();
    if (!why.ok()) xlog::Warnf("%s; started from the backup file %s", why.message(), c->backupFileName());
  }
  if (xlog::Enabled(xlog::kInfo)) xlog::Infof("load config: %s", DumpOneLine(*startup));
  return utils::Status();
}

utils::Status OpenDatabases() {
  // One reference serves both sections, so they come from the same record even if a reload happens
  // in between.
  std::shared_ptr<const Config> current = Data();
  if (!current) return utils::Status::Internal("configuration not loaded");
  utils::Result<std::shared_ptr<db::Database>> obj = OpenSection(current->DB, "db");
  if (!obj.ok()) return obj.status();
  db::SetObj(std::move(obj).value());
  utils::Result<std::shared_ptr<db::Database>> main_db = OpenSection(current->MainDB, "maindb");
  if (!main_db.ok()) return main_db.status();
  setMainDB(std::move(main_db).value());
  return utils::Status();
}

void Init(const InitOptions& options) {
  utils::Status st = LoadConfig(options);
  if (!st.ok()) xlog::Panicf("failed to init apollo: %s", utils::CapText(st.message(), utils::kShownErrorBytes));
  st = OpenDatabases();
  if (!st.ok()) EndWithError(st.message());
}

void onConfigChange(const tesmar::ChangeEvent&) {
  // Decoding into a new record leaves readers of the current one undisturbed, and a failed decode
  // is simply dropped.
  auto record = std::make_shared<Config>();
  utils::Status st = tesmar::Unmarshal(*record);
  if (!st.ok()) {
    xlog::Errorf("failed to reload config: %s", utils::CapText(st.message(), utils::kShownErrorBytes));
    TellReload(false);
    return;
  }
  std::shared_ptr<const Config> next = std::move(record);
  storeData(next);
  TellReload(true);
  xlog::Level current = xlog::GetLevel();
  if (next->LogLevel == current) return;
  // Logged while the old level still applies: on a change from 0 to 2 this Info line would be
  // suppressed after SetLevel.
  xlog::Infof("change log level %d => %d", current, next->LogLevel);
  xlog::SetLevel(next->LogLevel);
}

}  // namespace cfg
