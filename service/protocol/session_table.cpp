/*
 * Keeps the sessions in a map under one mutex and counts the requests that use each. Acquire, Find
 * and Adopt raise a slot's use count and Release lowers it; while it is above zero, TakeExpired
 * passes the slot over. FLocked counts the slots in use, not the uses, so it changes only when a
 * count leaves or reaches zero or a slot in use is taken out.
 */
#include "service/protocol/session_table.h"

#include <utility>

namespace vlm::host {

TSessionTable::TSessionTable(IdSource newId) : FNewId(std::move(newId)) {}

// Slots store their last use and not a deadline, so a new life time applies at once to sessions
// already in the table.
void TSessionTable::SetLifeTime(Clock::duration life) {
  std::lock_guard lock(FMutex);
  FLife = life;
}

TSessionTable::Clock::duration TSessionTable::LifeTime() const {
  std::lock_guard lock(FMutex);
  return FLife;
}

std::shared_ptr<svc::Session> TSessionTable::Find(std::string_view id, Clock::time_point now) {
  if (id.empty()) return nullptr;
  std::lock_guard lock(FMutex);
  auto it = FSlots.find(id);
  if (it == FSlots.end()) return nullptr;
  // A session whose life ran out is no longer valid, even before the sweep takes it.
  if (it->second.uses == 0 && now - it->second.lastUse >= FLife) return nullptr;
  if (it->second.uses++ == 0) ++FLocked;
  it->second.lastUse = now;
  it->second.used = true;
  return it->second.session;
}

// Find takes the mutex itself, so it must run before the lock here. An expired session still in
// the map stays there for TakeExpired, and the caller gets a new identifier.
TSessionTable::Acquired TSessionTable::Acquire(std::string_view id, Clock::time_point now) {
  if (auto found = Find(id, now)) return {std::move(found), false};
  // The identifier comes from the secure random source outside the lock.
  for (;;) {
    auto session = std::make_shared<svc::Session>(FNewId());
    std::lock_guard lock(FMutex);
    auto [it, inserted] = FSlots.try_emplace(std::string_view(session->ID()));
    if (!inserted) continue;  // never hand out an identifier that is in use
    it->second.session = session;
    it->second.lastUse = now;
    it->second.uses = 1;
    it->second.used = true;
    ++FLocked;
    return {std::move(session), true};
  }
}

void TSessionTable::Release(const svc::Session& session, Clock::time_point now) {
  std::lock_guard lock(FMutex);
  auto it = FSlots.find(std::string_view(session.ID()));
  // The pointer check matters when this session was taken out and another object with the same
  // identifier came in: that one's uses must not be lowered.
  if (it == FSlots.end() || it->second.session.get() != &session) return;
  if (it->second.uses > 0 && --it->second.uses == 0) --FLocked;
  it->second.lastUse = now;
  it->second.used = true;
}

bool TSessionTable::Remove(const svc::Session& session) {
  std::lock_guard lock(FMutex);
  auto it = FSlots.find(std::string_view(session.ID()));
  if (it == FSlots.end() || it->second.session.get() != &session) return false;
  // A slot counts once in FLocked however many requests use it: with uses at 3, FLocked still
  // drops by one.
  if (it->second.uses > 0) --FLocked;
  FSlots.erase(it);
  return true;
}

std::vector<std::shared_ptr<svc::Session>> TSessionTable::TakeExpired(Clock::time_point now) {
  std::vector<std::shared_ptr<svc::Session>> expired;
  std::lock_guard lock(FMutex);
  for (auto it = FSlots.begin(); it != FSlots.end();) {
    // With a life of 60 s and a last use at 100 s, a free session stays at 159 s and is taken at
    // 160 s.
    if (it->second.uses == 0 && now - it->second.lastUse >= FLife) {
      // The key views the identifier inside the session, so the list keeps the session alive while
      // its slot is erased.
      expired.push_back(std::move(it->second.session));
      it = FSlots.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

std::vector<std::shared_ptr<svc::Session>> TSessionTable::TakeAll() {
  std::vector<std::shared_ptr<svc::Session>> all;
  std::lock_guard lock(FMutex);
  all.reserve(FSlots.size());
  for (auto& [id, slot] : FSlots) all.push_back(std::move(slot.session));
  FSlots.clear();
  FLocked = 0;
  return all;
}

std::shared_ptr<svc::Session> TSessionTable::Take(std::string_view id) {
  std::lock_guard lock(FMutex);
  auto it = FSlots.find(id);
  if (it == FSlots.end()) return nullptr;
  if (it->second.uses > 0) --FLocked;
  auto session = std::move(it->second.session);
  FSlots.erase(it);
  return session;
}

std::shared_ptr<svc::Session> TSessionTable::Insert(std::shared_ptr<svc::Session> session, Clock::time_point lastUse,
                                                    bool inUse) {
  std::lock_guard lock(FMutex);
  auto [it, inserted] = FSlots.try_emplace(std::string_view(session->ID()));
  if (inserted) {
    it->second.session = std::move(session);
    it->second.lastUse = lastUse;
  }
  // Without inUse, an existing slot keeps its last use, and a new one is not reported as used
  // until a request takes it.
  if (inUse) {
    if (it->second.uses++ == 0) ++FLocked;
    it->second.lastUse = lastUse;
    it->second.used = true;
  }
  return it->second.session;
}

std::shared_ptr<svc::Session> TSessionTable::Adopt(std::shared_ptr<svc::Session> session, Clock::time_point now) {
  return Insert(std::move(session), now, true);
}

void TSessionTable::Restore(std::shared_ptr<svc::Session> session, Clock::time_point lastUse) {
  Insert(std::move(session), lastUse, false);
}

TSessionTable::Activity TSessionTable::TakeActivity() {
  Activity activity;
  std::lock_guard lock(FMutex);
  activity.held.reserve(FSlots.size());
  for (auto& [id, slot] : FSlots) {
    if (slot.uses == 0) activity.held.emplace_back(id);
    // Reading and clearing the mark under the lock reports a session once per interval; one in use
    // now can be in used but not in held.
    if (std::exchange(slot.used, false)) activity.used.emplace_back(id);
  }
  return activity;
}

TSessionTable::Counts TSessionTable::Count() const {
  std::lock_guard lock(FMutex);
  return {FSlots.size(), FLocked, FSlots.size() - FLocked};
}

}  // namespace vlm::host
