#include "app/store.h"

#include "db/database.h"

namespace app::store {

db::Database* DefaultDB() { return db::Obj(); }

// ---- Adapter: the second handle comes from the configuration package ----
// Until that package provides it, no second handle is open and every write to
// tusertableex fails with the builder's "no handle" error.
db::Database* MainDB() { return nullptr; }

}  // namespace app::store
