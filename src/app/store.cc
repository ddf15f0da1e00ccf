/*
 * Fetches each handle anew on every call and caches neither.
 */
#include "app/store.h"

#include "cfg/mysql.h"
#include "db/database.h"

namespace app::store {

db::Database* DefaultDB() { return db::Obj(); }

db::Database* MainDB() { return cfg::MainDB(); }

}  // namespace app::store
