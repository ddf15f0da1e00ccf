#pragma once

// User synchronisation: when the login or enter/exit handler's update finds
// no row to change, the user is taken to have none yet. syncUser builds the
// whole row from the account service's profile (sex and age from a valid
// identity number), the registration product and platform, the share
// statistics of users.share and the online time of the account service's game
// data, adds the handler's own columns and inserts it with INSERT IGNORE.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/user_profile.h"
#include "db/sb_values.h"
#include "db/sql_builder.h"
#include "kafka/handler.h"
#include "utils/status.h"

namespace hulvoclient {
struct Option;
struct User;
}  // namespace hulvoclient

namespace app {

// Completes `vals` (the handler's columns, changed in place) with the profile
// columns and inserts the row. Errors, each of the kind of the failure behind
// it:
//   "user not exist: %d"                        the account service knows no such user
//   the product lookup's failure                main.apps unavailable for now (see
//                                               LookupProduct)
//   "failed to get user share data(%d): %s"     users.share unreadable or its data not
//                                               a JSON object of integers
//   "failed to insert userdata(%d): %s [%v]"    the insert failed
//   the call's failure                          a remote call failed
// A row that already exists is left as it is and gives no error.
// *repeatable, when given, tells whether the failure came before the insert,
// from steps that only read, so that running the synchronisation again is
// harmless whatever became of them.
// `insert`, when given, writes the completed row instead of the INSERT IGNORE
// on the default handle (the exactly-once path writes it in a transaction).
// `wait`, when given and the caller's runner parks waiting messages
// (kafka::WaitsAllowed), has the account service asked off this thread
// (app/account_answers.h): until its answers are in, *wait receives what to
// wait for and nothing is done (no error); the synchronisation run once
// they have come uses them. Otherwise the calls are made on this thread.
using RowInsert = std::function<db::SBResult(db::SBValues& vals)>;
utils::Status syncUser(uint64_t userID, db::SBValues& vals, bool* repeatable = nullptr, const RowInsert& insert = {},
                       std::shared_ptr<kafka::Wait>* wait = nullptr);

// The last step of the login and enter/exit handlers: updates the user's row
// with `vals`; when the update does not change exactly one row, the user is
// synchronised with those columns. Gives the handler's result and logs what
// failed; a result that waits for the account service's answers when the
// caller parks waiting messages (see syncUser). A failure to retry (see app/failed_step.h) is given back without a
// log line: one of the update or the insert that surely did not land, or one
// of the synchronisation's reads (the account service, main.apps,
// users.share) of any outcome.
kafka::HandlerResult updateOrSyncUser(uint64_t userID, db::SBValues& vals);

// The user's share statistics; none when users.share has no row for the user.
utils::Result<std::optional<userShareData>> getUserShareData(uint64_t userID);

// Creates the process-wide account-service client from the given `hulvo`
// section. Fails when the section is absent or the service cannot be
// reached.
utils::Status initAccountService(std::shared_ptr<hulvoclient::Option> option);

// The row's columns taken from the account service's profile: the id, sex
// and age (from a valid identity number, else the profile's sex and age 0),
// region, source, registration time, app and channel.
void addProfileColumns(uint64_t userID, const hulvoclient::User& user, db::SBValues& vals);

// "map[name:value ...]" in ascending name order, an increment as {amount base}.
std::string columnValuesText(const db::SBValues& vals);

}  // namespace app
