// The login sessions of the running server, kept in memory and mirrored in
// "sessions2.db" (table VLMSessions2) so that the sessions can be looked at from outside
// the process. The table is rebuilt at every server start; the server core owns the one
// instance.
//
// The sessions in memory are what counts: every question (counts, the listing) is
// answered from them. A change the file cannot take (a full disk, a damaged file) does
// not fail the session: the failure is logged once, the mirror is switched off, and the
// next change after the retry interval writes the whole table afresh; once that works
// the mirror is on again.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/records.h"
#include "model/wrappers.h"
#include "service/stores/db_base.h"

namespace vlm {

class TDBSessions : public TDBBase {
 public:
  TDBSessions();

  // With aCreateTables (or a new file) the table is dropped and created afresh and no
  // session is kept; otherwise the sessions are read from the table. A full disk leaves
  // the mirror off instead of failing the connect.
  std::string Connect(bool aCreateTables) override;

  // Adds a new session. A duplicate identifier is logged and ignored.
  void AddNewSession(std::string_view aSessionID);
  // Stores the login on the session (empty texts as NULL in the file); false when there
  // is no such session.
  bool UpdateSession(std::string_view aSessionID, std::string_view aUsername, std::string_view aIPAddress,
                     std::string_view aRoles);
  void DeleteSession(std::string_view aSessionID);
  void DeleteAllSessions();
  // All sessions.
  int Count();
  // Sessions on which somebody is logged in.
  int CountWithUser();
  // Every session, in the order they were added.
  SessionArray Sessions();

  // True while the file holds exactly the sessions in memory.
  bool Mirrored();
  // How long after a failed write of the file the mirror waits before the next change
  // tries to write the whole table again (10 seconds unless a test says otherwise).
  void SetMirrorRetryInterval(std::chrono::milliseconds aInterval);

 private:
  using TRows = std::list<SessionStructRecord>;

  // Hands one change to the file (aWrite), or, while the mirror is off and the retry
  // interval has passed, writes the whole table instead. Holds Lock().
  void Mirror(std::string_view aOperation, const std::function<void()>& aWrite);
  void MirrorFailed(std::string_view aOperation, const std::exception& aFailure);
  void WriteWholeTable();
  void ClearRows();

  TRows FRows;
  std::unordered_map<std::string, TRows::iterator> FIndex;
  bool FMirrored = true;
  std::chrono::milliseconds FMirrorRetryInterval{10000};
  std::chrono::steady_clock::time_point FNextMirrorTry{};
};

}  // namespace vlm
