// The audit trail: who changed what through the remote functions, and every login,
// kept in "audit.db" (table VLMAudit). The columns are the fields of AuditStructRecord,
// in declaration order, taken from its description.
//
// Writing never holds up a call: Add only queues the entry, and a writer thread of the
// store commits whatever has queued meanwhile in one transaction. Stopping the store
// (its destruction) writes what is still queued first. An entry queued in the last
// moments before a crash may be lost; an answered call never waits for the disk here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/datetime.h"
#include "model/records.h"
#include "model/wrappers.h"
#include "service/stores/db_base.h"

namespace vlm {

class TDBAudit : public TDBBase {
 public:
  // At most this many entries wait for the writer; more are dropped (and counted in the
  // debug log) rather than letting a stuck disk take the service's memory.
  static constexpr std::size_t kMaxQueued = 20000;

  TDBAudit();
  // Writes what is queued, then stops the writer.
  ~TDBAudit() override;

  // Creates the table and its indexes (with aCreateTables or a new file).
  std::string Connect(bool aCreateTables) override;

  // Queues one entry for the writer; false when it was dropped because the queue is full.
  bool Add(AuditStructRecord aRecord);
  // Returns once every entry queued before the call has been written (or has failed).
  void Flush();

  // The entries from aFromUTC to aToUTC (both included), of one user when aUser is not
  // empty (compared without regard to case), in ascending time order. aLimit >= 1 caps
  // the list: a range with more entries yields the newest aLimit + 1 in ascending time
  // order, the last carrying kLimitMarker as its Outcome. Entries queued before the call
  // are included. Failures are logged and raised again.
  AuditArray Get(TDateTime aFromUTC, TDateTime aToUTC, std::string_view aUser, std::int64_t aLimit);

  // Removes every entry older than aDays days before aNowUTC.
  void DeleteOlderThanDays(std::int64_t aDays, TDateTime aNowUTC);

 private:
  void WriterLoop();
  void WriteBatch(const std::vector<AuditStructRecord>& aBatch);

  std::mutex FQueueLock;
  std::condition_variable FQueueChanged;    // entries queued, or stopping
  std::condition_variable FWrittenChanged;  // a batch is done
  std::vector<AuditStructRecord> FQueue;
  std::uint64_t FQueued = 0;   // entries ever queued
  std::uint64_t FWritten = 0;  // entries ever taken by the writer and done with
  std::uint64_t FDropped = 0;
  bool FStopping = false;
  std::thread FWriter;  // last: started once everything above exists
};

// The audit trail of the running server (see DBAudit).
class TDBAudit2 {
 public:
  // Queues one entry. Never raises and never waits for the disk: an entry the trail
  // cannot take (the store is not connected) is noted in the debug log.
  static void Add(AuditStructRecord aRecord) noexcept;
  static AuditArray Get(TDateTime aFromUTC, TDateTime aToUTC, std::string_view aUser, std::int64_t aLimit);
  static void DeleteOlderThanDays(std::int64_t aDays);
};

namespace DBAudit {
// Creates the single audit store and connects it (creating its table); aError gets the
// connect result. The instance stays even when the connect failed.
void DBConnect(std::string& aError);
// Writes what is queued and frees the single audit store.
void DBDisconnect();
// The single instance (null when not connected).
std::shared_ptr<TDBAudit> Instance();
}  // namespace DBAudit

}  // namespace vlm
