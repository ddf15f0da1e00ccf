#pragma once

// The service's two MySQL pools: the default handle of the data-access
// package (db section) and MainDB (maindb section).

#include <memory>
#include <string_view>

#include "cfg/config.h"
#include "db/database.h"
#include "utils/status.h"

namespace cfg {

// Opens and pings one pool from a database section, `name` the section's key
// ("db", "maindb"), by which the pool's lines name the database. The error
// never holds the section's password.
utils::Result<std::shared_ptr<db::Database>> connMySQL(const dbConfig& section, std::string_view name = "db");

// The handle of the maindb section; null before start-up opened it. Set once,
// then only read; the handle lives until the process ends.
db::Database* MainDB();
void setMainDB(std::shared_ptr<db::Database> handle);

}  // namespace cfg
