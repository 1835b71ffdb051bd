// The login sessions of the running server, mirrored in "sessions2.db" (table
// VLMSessions2) so that the service can list who is connected and count the sessions
// with a logged-in user. The table is rebuilt at every server start; the server core
// owns the one instance.
#pragma once

#include <string>
#include <string_view>

#include "model/wrappers.h"
#include "service/stores/db_base.h"

namespace vlm {

class TDBSessions : public TDBBase {
public:
  TDBSessions();

  // With aCreateTables (or a new file) the table is dropped and created afresh.
  std::string Connect(bool aCreateTables) override;

  // Adds a row for a new session. A duplicate identifier is logged and ignored; a full
  // disk raises EVLMDiskFull.
  void AddNewSession(std::string_view aSessionID);
  // Stores the login on the session's row (empty texts as NULL); false when there is
  // no such row or the update failed.
  bool UpdateSession(std::string_view aSessionID, std::string_view aUsername, std::string_view aIPAddress,
                     std::string_view aRoles);
  void DeleteSession(std::string_view aSessionID);
  void DeleteAllSessions();
  // All sessions; 0 on failure.
  int Count();
  // Sessions on which somebody is logged in; 0 on failure.
  int CountWithUser();
  // Every session (NULL columns as empty texts). Failures are logged and raised again.
  SessionArray Sessions();
};

}  // namespace vlm
