// The status log: the service's own events with a severity level, kept in
// "status2.db" (table VLMStatus2), read by administrators in the console.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/records.h"
#include "model/wrappers.h"
#include "service/stores/db_base.h"

namespace vlm {

class TDBStatus : public TDBBase {
public:
  TDBStatus();

  std::string Connect(bool aCreateTables) override;

  // Adds a message stamped with the current UTC time. Returns the empty text on
  // success, else the failure's message; a full disk raises EVLMDiskFull.
  std::string AddStatus(EStatusLevels aLevel, std::string_view aMessage);
  // The same with the message stored as "[<session>] <message>", for the events of a
  // call; a full disk is noted in the debug log and returned as the message, not raised.
  std::string AddStatus(std::string_view aSessionID, EStatusLevels aLevel, std::string_view aMessage);

  // The messages of the last aTimeOffset units whose level lies between the two levels.
  // aLimit >= 1 caps the list: a window with more messages yields aLimit + 1 rows in
  // ascending time order, the last carrying kLimitMarker as its message. Failures are
  // logged and raised again.
  StatusArray Get(std::int64_t aLimit, std::int64_t aTimeOffset, ETimeLevel aTimeOffsetType,
                  EStatusLevels aMinLevel, EStatusLevels aMaxLevel);

  // Removes every message older than aTimeOffset units.
  void DeleteExpiredStatus(std::int64_t aTimeOffset, ETimeLevel aTimeOffsetType);
};

// The status log of the running server (see DBStatus).
class TDBStatus2 {
public:
  static std::string AddStatus(EStatusLevels aLevel, std::string_view aMessage);
  static std::string AddStatus(std::string_view aSessionID, EStatusLevels aLevel, std::string_view aMessage);
  static StatusArray Get(std::int64_t aLimit, std::int64_t aTimeOffset, ETimeLevel aTimeOffsetType,
                         EStatusLevels aMinLevel, EStatusLevels aMaxLevel);
  static void DeleteExpiredStatus(std::int64_t aTimeOffset, ETimeLevel aTimeOffsetType);
};

namespace DBStatus {
// Creates the single status store and connects it (creating its table); aError gets
// the connect result. The instance stays even when the connect failed.
void DBConnect(std::string& aError);
// Frees the single status store.
void DBDisconnect();
// Whether the single status store exists.
bool DBActive();
// The single instance (null when not connected), for the server core and tests.
std::shared_ptr<TDBStatus> Instance();
}  // namespace DBStatus

// Logs an event of the service: always to the debug log at aLevel, and to the status
// log unless aDebugOnly is set or the status store is not connected. Never raises: a
// message the status log cannot take is noted in the debug log.
void LogServerStatus(EStatusLevels aLevel, std::string_view aMessage, bool aDebugOnly = false);

}  // namespace vlm
