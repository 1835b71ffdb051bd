// The open sessions of the protocol layer, in memory.
//
// A session is found by the identifier its caller sends in the "VLMSession" cookie. A
// request without a live session gets a new one. A session in use by a request is
// "locked" and never expires; a session that has had no request for the life time
// expires and is taken out by TakeExpired, so that its close event can run even when its
// caller never comes back.
//
// With several service nodes on one database a session may have begun on another node:
// the endpoint adopts it (Adopt) once the shared store knows it, notes which sessions
// were used (TakeActivity) so that their last call reaches the store now and then, and
// puts back a session that TakeExpired took out while its life goes on elsewhere
// (Restore).
//
// The table only keeps memory: opening and closing events (the session store) are the
// caller's, and nothing here holds the table's lock across anything slow. Times are
// passed in, so the expiry rules can be exercised without waiting.
#pragma once

#include "service/protocol/call_context.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vlm::host {

class TSessionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using IdSource = std::function<std::string()>;

  explicit TSessionTable(IdSource newId);

  // How long a session lives after its last request.
  void SetLifeTime(Clock::duration life);
  Clock::duration LifeTime() const;

  struct Acquired {
    std::shared_ptr<svc::Session> session;
    bool created = false;  // a new session: its open event has not run yet
  };
  // The live session with this identifier, or a new one; either way marked in use.
  Acquired Acquire(std::string_view id, Clock::time_point now);
  // The live session with this identifier marked in use, or null (no new session).
  std::shared_ptr<svc::Session> Find(std::string_view id, Clock::time_point now);
  // Ends one use of the session; its life starts again from now. Nothing happens when
  // the session has been taken out meanwhile.
  void Release(const svc::Session& session, Clock::time_point now);
  // Takes the session out; true when it was still in the table (its close event is then
  // the caller's to run, exactly once).
  bool Remove(const svc::Session& session);
  // Takes out every session not in use whose last request lies a life time or more back.
  std::vector<std::shared_ptr<svc::Session>> TakeExpired(Clock::time_point now);
  // Takes out every session.
  std::vector<std::shared_ptr<svc::Session>> TakeAll();
  // Takes out the session with this identifier (in use or not); null when there is none.
  std::shared_ptr<svc::Session> Take(std::string_view id);

  // A session another node began, put in the table marked in use as Find does; when a
  // session with its identifier is there already (another call adopted it meanwhile),
  // that one is marked and returned instead.
  std::shared_ptr<svc::Session> Adopt(std::shared_ptr<svc::Session> session, Clock::time_point now);
  // Puts back, not in use, a session TakeExpired took out whose last call (on another
  // node) was at lastUse; nothing when its identifier is in the table again.
  void Restore(std::shared_ptr<svc::Session> session, Clock::time_point lastUse);
  struct Activity {
    // The sessions not in use right now (a new one is in use until its open event has
    // run, so that the shared store knows it once it is here).
    std::vector<std::string> held;
    std::vector<std::string> used;  // used since the previous TakeActivity
  };
  Activity TakeActivity();

  struct Counts {
    std::size_t total = 0;
    std::size_t locked = 0;    // in use by a request right now
    std::size_t unlocked = 0;  // free
  };
  Counts Count() const;

 private:
  struct Slot {
    std::shared_ptr<svc::Session> session;
    Clock::time_point lastUse;
    std::uint32_t uses = 0;
    bool used = false;  // since the last TakeActivity
  };
  // Inserts the session unless its identifier is taken; the session in the table.
  std::shared_ptr<svc::Session> Insert(std::shared_ptr<svc::Session> session, Clock::time_point lastUse, bool inUse);

  IdSource FNewId;
  mutable std::mutex FMutex;
  Clock::duration FLife = std::chrono::seconds(60);
  // Keys view the identifier inside the session they belong to.
  std::unordered_map<std::string_view, Slot> FSlots;
  std::size_t FLocked = 0;
};

}  // namespace vlm::host
