// The login sessions of the running server, kept in memory and mirrored in
// "sessions2.db" (table VLMSessions2) so that the sessions can be looked at from outside
// the process. The file's table is rebuilt at every server start; the server core owns
// the one instance.
//
// The sessions in memory are what counts: every question (counts, the listing) is
// answered from them, under a lock of their own, so that no call waits for the file.
// Each change is made in memory and handed to the file: the changes of concurrent calls
// are written together, in the order they were made, in one transaction by the store's
// commit thread (TDBBase::GroupedWriteThen), the calls going on meanwhile. A change the
// file cannot take (a full disk, a damaged file) does not fail the session: the failure
// is logged once, the mirror is switched off, and the next change after the retry
// interval writes the whole table afresh (as it was at that change, the later changes
// after it); once that works the mirror is on again.
//
// On PostgreSQL (the setting "Database") the table is what counts and is shared by every
// service node on that database: a start keeps the sessions in it, the counts and the
// listing are the table's (every node's sessions), a write that fails is raised, and
// each row keeps the time of the session's last call on any node (LastCall, in
// milliseconds of the database's clock), which the nodes write now and then (Confirm)
// rather than at every call. Rows whose last call lies far beyond any session's life
// (left by a node that died) are removed by the next Confirm of any node.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/records.h"
#include "model/wrappers.h"
#include "service/stores/db_base.h"

namespace vlm {

class TDBSessions : public TDBBase {
 public:
  TDBSessions();
  // Writes the changes still on their way to the file first.
  ~TDBSessions() override;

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

  // ---- PostgreSQL only: sessions shared by several nodes ----
  struct TSharedSession {
    SessionStructRecord Session;
    std::chrono::milliseconds IdleFor{0};  // since its last recorded call
  };
  // The session with this identifier; nullopt when there is none.
  std::optional<TSharedSession> FindShared(std::string_view aSessionID);
  // Records a call now on aUsed, removes the rows idle for longer than aStaleAfter and
  // answers which of aHeld the table does not keep (any more).
  std::vector<std::string> Confirm(const std::vector<std::string>& aHeld, const std::vector<std::string>& aUsed,
                                   std::chrono::milliseconds aStaleAfter);

  // True while the file holds exactly the sessions in memory: waits until the changes
  // handed to the file are written, then tells whether the mirror is on.
  bool Mirrored();
  // How long after a failed write of the file the mirror waits before the next change
  // tries to write the whole table again (10 seconds unless a test says otherwise).
  void SetMirrorRetryInterval(std::chrono::milliseconds aInterval);

 private:
  using TRows = std::list<SessionStructRecord>;

  // Hands one change to the file (aWrite, which holds its own copies of the values), or,
  // while the mirror is off and the retry interval has passed, the whole table as it is
  // now instead. Called with FRowsLock held, so the file gets the changes in the order
  // they were made.
  void Mirror(std::string_view aOperation, std::function<void()> aWrite);
  // Queues aWrite to the store's next group commit; Written takes its outcome there.
  void HandToFile(std::string_view aOperation, std::function<void()> aWrite, bool aWholeTable);
  void Written(const std::string& aOperation, bool aWholeTable, std::exception_ptr aFailure);
  // Switches the mirror off; answers the line to log (empty when it was off already).
  std::string MirrorFailed(std::string_view aOperation, const std::exception& aFailure);
  void WriteWholeTable(const std::vector<SessionStructRecord>& aRows);
  void ClearRows();
  // Waits until the file has taken every change handed to it.
  void WaitForFile(std::unique_lock<std::recursive_mutex>& aRowsLock);

  // SQLite: the sessions in memory and the state of the mirror. Taken after the store's
  // lock (Lock()) where both are held, never before it; recursive, since a change made by
  // a thread that holds the store's lock is written, and its outcome taken, at once.
  std::recursive_mutex FRowsLock;
  TRows FRows;
  std::unordered_map<std::string, TRows::iterator> FIndex;
  int FWithUser = 0;  // rows with a user name
  bool FMirrored = true;
  bool FCatchingUp = false;  // the whole table is on its way to the file
  std::size_t FToFile = 0;   // changes handed to the file and not yet written
  std::condition_variable_any FFileIdle;
  std::chrono::milliseconds FMirrorRetryInterval{10000};
  std::chrono::steady_clock::time_point FNextMirrorTry{};
};

}  // namespace vlm
