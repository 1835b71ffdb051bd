// The status log: the service's own events with a severity level, kept in
// "status2.db" (table VLMStatus2), read by administrators in the console.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/later.h"
#include "model/records.h"
#include "model/wrappers.h"
#include "service/log/server_status.h"
#include "service/stores/db_base.h"

namespace vlm {

// The longest message the status log keeps whole, in characters; a longer one is cut
// and ends in "...[cut, N bytes]".
inline constexpr std::size_t kStatusMessageMaxChars = 65536;

class TDBStatus : public TDBBase {
 public:
  TDBStatus();

  std::string Connect(bool aCreateTables) override;

  // Adds a message stamped with the current UTC time. Returns the empty text on
  // success, else the failure's message; a full disk raises EVLMDiskFull.
  std::string AddStatus(EStatusLevels aLevel, std::string_view aMessage);
  // The same with the message stored as "[<session>] <message>", for the events of a
  // call; aSessionID is what stands for the session in logs (CallContext::LogSessionID,
  // never the identifier). A full disk is noted in the debug log and returned as the
  // message, not raised.
  std::string AddStatus(std::string_view aSessionID, EStatusLevels aLevel, std::string_view aMessage);
  // The same without holding the caller: the row joins the store's next group commit and
  // aThen gets the answer once the commit holding it is over (on the store's commit
  // thread).
  void AddStatus(std::string_view aSessionID, EStatusLevels aLevel, std::string_view aMessage,
                 TThen<std::string> aThen);

  // The messages of the last aTimeOffset units whose level lies between the two levels.
  // aLimit >= 1 caps the list: a window with more messages yields aLimit + 1 rows in
  // ascending time order, the last carrying kLimitMarker as its message. Failures are
  // logged and raised again.
  StatusArray Get(std::int64_t aLimit, std::int64_t aTimeOffset, ETimeLevel aTimeOffsetType, EStatusLevels aMinLevel,
                  EStatusLevels aMaxLevel);

  // Removes every message older than aTimeOffset units.
  void DeleteExpiredStatus(std::int64_t aTimeOffset, ETimeLevel aTimeOffsetType);
};

// Where the rows a thread adds come from. Rows of callers without a login (Anonymous)
// share one budget a minute, and so do the warnings about them (AnonymousAlert, e.g. a
// lockout of failed logins): rows beyond it are not stored, and one summary row a
// minute says how many were dropped. Rows of logged-in callers and of the service itself
// (Trusted) are always stored.
enum class EStatusOrigin { Trusted, Anonymous, AnonymousAlert };

// Name of the setting of [VLMServiceV2] that sets the budget (rows a minute of each of
// the two kinds; 0 stores none); read when the status store connects.
inline constexpr std::string_view kAnonymousStatusSetting = "AnonymousStatusPerMinute";
inline constexpr int kDefaultAnonymousStatusPerMinute = 60;

// Marks the rows the current thread adds while the scope lives as coming from aOrigin;
// the previous origin comes back at its end.
class TStatusOriginScope {
 public:
  explicit TStatusOriginScope(EStatusOrigin aOrigin);
  ~TStatusOriginScope();
  TStatusOriginScope(const TStatusOriginScope&) = delete;
  TStatusOriginScope& operator=(const TStatusOriginScope&) = delete;
  // The caller has just logged in: the rows of this thread are trusted from now on
  // (until the scope that made them anonymous ends).
  static void CallerLoggedIn();

 private:
  EStatusOrigin FPrevious;
};

namespace StatusBudget {
using Clock = std::chrono::steady_clock;
// Sets the rows a minute and the clock (tests inject one) and starts a new minute.
void Configure(int aRowsPerMinute, std::function<Clock::time_point()> aNow = Clock::now);
// Once a minute has ended in which rows were dropped: writes its summary row. Called
// now and then by the endpoint, so that the summary comes without a further row.
void NoteDropped();
}  // namespace StatusBudget

// The status log of the running server (see DBStatus). Rows pass the budget of their
// origin (EStatusOrigin) first: a dropped row answers the empty text like a stored one.
class TDBStatus2 {
 public:
  static std::string AddStatus(EStatusLevels aLevel, std::string_view aMessage);
  static std::string AddStatus(std::string_view aSessionID, EStatusLevels aLevel, std::string_view aMessage);
  // The same answered once the row is stored (TDBStatus::AddStatus with aThen); a dropped
  // row answers at once. Raises when the store is not connected.
  static void AddStatus(std::string_view aSessionID, EStatusLevels aLevel, std::string_view aMessage,
                        TThen<std::string> aThen);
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

}  // namespace vlm
