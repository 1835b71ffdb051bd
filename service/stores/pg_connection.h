// One PostgreSQL connection of a store (libpq), and its prepared statements as
// IDBStatement, with SQLite's semantics where the stores rely on them:
//   - statements are written with "?" parameters (see PostgreSqlStatementText) and
//     prepared on the server under a name of their own;
//   - values are sent as text (blobs as bytes); a parameter left unbound is NULL;
//   - rows are read as SQLite reads them: NULL as the empty text and 0, integers with 64
//     bits, booleans as 1 and 0, bytea as its bytes;
//   - a failure carries the SQLite result code of its kind (EDBError), so the stores'
//     answers and retries stay the same: a unique or foreign-key violation is a
//     constraint failure (19), a full disk SQLITE_FULL (13), a serialization failure, a
//     deadlock or a lock not available SQLITE_BUSY (5, retried), a lost connection
//     SQLITE_IOERR (10, retried: the next attempt connects again and prepares the
//     statement anew), except inside a transaction, which either has ended:
//     SQLITE_ABORT (4), not retried; the message of a unique, not-null or foreign-key
//     violation is SQLite's ("UNIQUE constraint failed: t.c", names in lower case);
//   - TLS to the database is libpq's: sslmode and the certificates in the URI;
//   - a volatile store's connection (EDBDurability::Volatile) commits without waiting for
//     the server's log to reach the disk (synchronous_commit off, set at every connect):
//     a crash of the server may lose its last commits, never the database's consistency.
// Not thread-safe: the store's lock guards the connection and its statements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/stores/db_base.h"

namespace vlm {

struct TPgSession;

class TPgConnection {
 public:
  explicit TPgConnection(std::string aURI, EDBDurability aDurability = EDBDurability::Durable);
  ~TPgConnection();
  TPgConnection(const TPgConnection&) = delete;
  TPgConnection& operator=(const TPgConnection&) = delete;

  // Connects; raises EDBError (SQLITE_CANTOPEN) with libpq's reason.
  void Open();
  bool IsOpen() const noexcept;
  // Prepares aSQL: SQLITE_OK and the statement, else the failure's code (LastFailure
  // tells it) and no statement.
  struct TPrepared {
    int Code = 0;
    std::unique_ptr<IDBStatement> Statement;
  };
  TPrepared Prepare(std::string_view aSQL);
  // The last failure of a prepare or step on this connection.
  EDBError LastFailure() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t Changes() const noexcept;
  bool InTransaction() const noexcept;

  // Pipelined sending (libpq's pipeline mode), for the writes of a group commit: from
  // BeginPipeline on, a statement that changes rows (INSERT, UPDATE or DELETE without
  // RETURNING) or controls the transaction is sent without waiting for its result. Its
  // step answers SQLITE_DONE at once, and one that changes rows counts as having changed
  // one (Changes). A statement whose rows are read, and a prepare, wait for their own
  // result and for the results of everything sent before them. EndPipeline reads what is
  // left and leaves pipeline mode: SQLITE_OK when every statement since BeginPipeline
  // succeeded and changed one row wherever Changes was asked for it, else the code of the
  // first failure (LastFailure), which PostgreSQL followed by skipping the rest up to the
  // next read; a transaction open then is left failed, to be rolled back. A connection
  // found broken is closed, so that the next statement connects again.
  int BeginPipeline();
  int EndPipeline();
  bool InPipeline() const noexcept;
  // Whether a count of changed rows answered since the last read awaits its check.
  bool PipelineHasCountsToCheck() const noexcept;

 private:
  std::shared_ptr<TPgSession> FSession;
};

// The SQLite result code of a PostgreSQL SQLSTATE (five characters).
int SQLiteCodeOfSqlState(std::string_view aSqlState) noexcept;

}  // namespace vlm
