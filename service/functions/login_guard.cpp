/*
 * Counts failed logins in two bounded maps, one keyed by caller address and one by address and
 * user name, and turns the counts into an answer delay and a lockout. CheckLoginThrottle runs
 * before the password check; CountFailedLogin and the throttle's Succeeded report how that check
 * went, on one throttle shared by the process. A single mutex covers both maps, and since even a
 * lookup reorders entries, Check needs it as much as the counting methods do. The functions at the
 * end decide about the administrator's empty password.
 */
#include "service/functions/login_guard.h"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "common/text.h"
#include "model/service_settings.h"
#include "service/log/service_metrics.h"
#include "service/stores/status_store.h"
#include "service/stores/users_store.h"

namespace vlm {

namespace {

// Pair keys hold at most this much of a user name: longer names are refused unlooked-at
// anyway, and a key must not grow with what a caller sends.
std::string PairKey(std::string_view aAddress, std::string_view aUsername) {
  std::string key(aAddress);
  // The line break keeps address and name apart, so that two different pairs do not run together
  // into one key.
  key += '\n';
  // Names compare without regard to ASCII case, as the users store finds them.
  key += LowerCaseASCII(aUsername.substr(0, kMaxLoginNameBytes));
  return key;
}

// Just the lower bound is checked: a setting of 0 with aMin 1 takes the default, while a large
// value is used as it stands.
int SettingOr(std::string_view aName, int aDefault, int aMin) {
  const std::optional<std::int32_t> value = TServiceSettings::ReadInt(aName);
  return value && *value >= aMin ? *value : aDefault;
}

// How many entries near the old end the eviction looks at for one that is not locked.
constexpr int kEvictionSearch = 16;

}  // namespace

TLoginThrottleSettings LoginThrottleSettingsFromServiceSettings() {
  TLoginThrottleSettings s;
  s.failuresBeforeDelay = SettingOr(kLoginFailuresBeforeDelaySetting, s.failuresBeforeDelay, 1);
  s.failuresBeforeLockout = SettingOr(kLoginFailuresBeforeLockoutSetting, s.failuresBeforeLockout, 1);
  s.window = std::chrono::minutes(SettingOr(kLoginFailureWindowSetting, 15, 1));
  s.lockout = std::chrono::minutes(SettingOr(kLoginLockoutSetting, 15, 1));
  // The minimum of 0 lets this setting switch the delay off, as DelayFor then multiplies zero.
  s.firstDelay = std::chrono::milliseconds(SettingOr(kTestLoginDelaySetting, 250, 0));
  return s;
}

// ---- the map in the order of use ----

TLoginThrottle::TCount* TLoginThrottle::TRecentMap::Find(const std::string& aKey) {
  auto it = FIndex.find(aKey);
  if (it == FIndex.end()) return nullptr;
  // Moves the entry to the front without copying it; splice keeps list iterators valid, so the one
  // stored in FIndex still points at it.
  FOrder.splice(FOrder.begin(), FOrder, it->second);
  return &it->second->second;
}

TLoginThrottle::TCount& TLoginThrottle::TRecentMap::Use(const std::string& aKey, std::size_t aMax,
                                                        Clock::time_point aNow) {
  if (TCount* count = Find(aKey)) return *count;
  // FIndex and FOrder hold the same entries, so a full map has a last entry to start from. An aMax
  // of 0 means no bound.
  if (aMax > 0 && FIndex.size() >= aMax) {
    auto victim = std::prev(FOrder.end());
    auto probe = victim;
    // Walks from the oldest entry towards newer ones and takes the first that is not locked out.
    // If all those looked at are locked, the victim stays the very oldest, so the bound holds even
    // then.
    for (int i = 0; i < kEvictionSearch; ++i) {
      if (probe->second.lockedUntil <= aNow) {
        victim = probe;
        break;
      }
      if (probe == FOrder.begin()) break;
      --probe;
    }
    // The index goes first: its key is read from the list node that the next line destroys.
    FIndex.erase(victim->first);
    FOrder.erase(victim);
  }
  FOrder.emplace_front(aKey, TCount{});
  FIndex.emplace(aKey, FOrder.begin());
  return FOrder.front().second;
}

void TLoginThrottle::TRecentMap::Erase(const std::string& aKey) {
  auto it = FIndex.find(aKey);
  if (it == FIndex.end()) return;
  FOrder.erase(it->second);
  FIndex.erase(it);
}

void TLoginThrottle::TRecentMap::Clear() {
  FIndex.clear();
  FOrder.clear();
}

// ---- the throttle ----

TLoginThrottle::TLoginThrottle(TLoginThrottleSettings aSettings, NowFunction aNow)
    : FSettings(aSettings), FNow(std::move(aNow)) {}

void TLoginThrottle::Reset(TLoginThrottleSettings aSettings, NowFunction aNow) {
  std::lock_guard lock(FLock);
  FSettings = aSettings;
  FNow = std::move(aNow);
  FAddresses.Clear();
  FPairs.Clear();
}

std::size_t TLoginThrottle::AddressEntries() const {
  std::lock_guard lock(FLock);
  return FAddresses.Size();
}

std::size_t TLoginThrottle::PairEntries() const {
  std::lock_guard lock(FLock);
  return FPairs.Size();
}

// The window starts with the first failure and does not move with later ones. With 15 minutes,
// failures at minutes 0 and 14 count as two, but from minute 15 on the count is 0. The lapsed
// count is cleared in the entry itself.
int TLoginThrottle::Current(TCount& aCount, Clock::time_point aNow) const {
  if (aCount.failures > 0 && aNow - aCount.windowStart >= FSettings.window) aCount.failures = 0;
  return aCount.failures;
}

// With the defaults, 2 failures give no delay, 3 give 250 ms, 4 give 500 ms, and 7 or more give 4
// seconds. Capping the doublings at 4 also keeps the shift in range for a large count.
std::chrono::milliseconds TLoginThrottle::DelayFor(int aFailures) const {
  const int first = std::max(FSettings.failuresBeforeDelay, 1);
  if (aFailures < first) return std::chrono::milliseconds(0);
  const int doublings = std::min(aFailures - first, 4);
  return std::min(FSettings.firstDelay * (1 << doublings), FSettings.MaxDelay());
}

TLoginThrottle::TDecision TLoginThrottle::Check(std::string_view aAddress, std::string_view aUsername) {
  std::lock_guard lock(FLock);
  const auto now = FNow();
  TDecision decision;
  if (TCount* address = FAddresses.Find(std::string(aAddress))) decision.delay = DelayFor(Current(*address, now));
  if (TCount* pair = FPairs.Find(PairKey(aAddress, aUsername)); pair && pair->lockedUntil > now) {
    // Rounded up: a caller told "0 seconds" would try again at once.
    decision.lockedFor = std::chrono::ceil<std::chrono::seconds>(pair->lockedUntil - now);
  }
  return decision;
}

bool TLoginThrottle::Failed(std::string_view aAddress, std::string_view aUsername) {
  std::lock_guard lock(FLock);
  const auto now = FNow();
  const auto count = [&](TCount& c) {
    // A count of 0 is either a new entry or a lapsed window, so this failure opens the next
    // window.
    if (Current(c, now) == 0) c.windowStart = now;
    return ++c.failures;
  };
  count(FAddresses.Use(std::string(aAddress), FSettings.maxEntries, now));
  TCount& pair = FPairs.Use(PairKey(aAddress, aUsername), FSettings.maxEntries, now);
  // With the default of 10, the first nine failures return false and the tenth sets the lockout.
  if (count(pair) < FSettings.failuresBeforeLockout) return false;
  // A new series of failures begins once the lockout ends.
  pair.lockedUntil = now + FSettings.lockout;
  pair.failures = 0;
  return true;
}

void TLoginThrottle::Succeeded(std::string_view aAddress, std::string_view aUsername) {
  std::lock_guard lock(FLock);
  const auto now = FNow();
  const std::string key = PairKey(aAddress, aUsername);
  TCount* pair = FPairs.Find(key);
  if (!pair) return;
  // Read before Erase, which destroys what pair points to. An address with 5 failures, 2 of them
  // from this pair, is left with 3; the floor of 0 covers an address whose own window has lapsed
  // meanwhile.
  const int failures = Current(*pair, now);
  FPairs.Erase(key);
  if (TCount* address = FAddresses.Find(std::string(aAddress)))
    address->failures = std::max(0, Current(*address, now) - failures);
}

TLoginThrottle& SharedLoginThrottle() {
  static TLoginThrottle throttle;
  return throttle;
}

void CheckLoginThrottle(svc::CallContext& aCall, std::string_view aUsername, std::string_view aHostname) {
  const TLoginThrottle::TDecision decision = SharedLoginThrottle().Check(aCall.peerAddress, aUsername);
  // Asked for before the lockout test, so that a refusal is delayed like any other answer.
  aCall.DelayAnswer(decision.delay);
  if (!decision.Locked()) return;
  TDBStatus2::AddStatus(aCall.LogSessionID(), ESL_Warning,
                        fmt::format("Login refused from IP address [{}][{}] using username [{}]: locked out after "
                                    "repeated failed attempts",
                                    aCall.peerAddress, CutOutsideText(aHostname), CutOutsideText(aUsername)));
  throw std::runtime_error(LoginLockedMessage(decision.lockedFor));
}

void CountFailedLogin(const svc::CallContext& aCall, std::string_view aUsername, std::string_view aHostname) {
  TLoginThrottle& throttle = SharedLoginThrottle();
  metrics::Count(metrics::ServiceMetrics().failedLogins);
  // Past this line comes just the failure that starts a lockout, so each lockout is counted and
  // reported once.
  if (!throttle.Failed(aCall.peerAddress, aUsername)) return;
  metrics::Count(metrics::ServiceMetrics().lockouts);
  const TLoginThrottleSettings& settings = throttle.Settings();
  TStatusOriginScope alert(EStatusOrigin::AnonymousAlert);
  TDBStatus2::AddStatus(
      aCall.LogSessionID(), ESL_Warning,
      fmt::format("Logins from IP address [{}][{}] using username [{}] are locked out for {} minutes after {} failed "
                  "attempts within {} minutes",
                  aCall.peerAddress, CutOutsideText(aHostname), CutOutsideText(aUsername),
                  std::chrono::ceil<std::chrono::minutes>(settings.lockout).count(), settings.failuresBeforeLockout,
                  std::chrono::ceil<std::chrono::minutes>(settings.window).count()));
}

std::string LoginLockedMessage(std::chrono::seconds aRemaining) {
  const auto seconds = aRemaining.count();
  // 119 stays "119 seconds"; from 120 on, minutes are rounded up, so 121 becomes "3 minutes".
  const std::string wait =
      seconds < 120 ? fmt::format("{} seconds", seconds) : fmt::format("{} minutes", (seconds + 59) / 60);
  return fmt::format("Too many failed login attempts for this user name from this address: logins are refused for {}",
                     wait);
}

bool IsLoopbackAddress(std::string_view aAddress) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(aAddress), ec);
  // Text that is not an IP address counts as not loopback, which is the stricter answer for
  // EmptyAdminPasswordRefused.
  if (ec) return false;
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return (boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
  return v6.is_loopback();
}

bool EmptyAdminPasswordRefused(std::string_view aUsername, std::string_view aStoredHash, std::string_view aAddress) {
  return aStoredHash.empty() && SameTextASCII(aUsername, kDefaultAdminName) && !IsLoopbackAddress(aAddress);
}

bool AdminPasswordIsEmpty() {
  std::string hash, roles;
  std::optional<SecurityStruct> security;
  // VerifyUser hands out the stored hash and leaves the comparison to its caller, so no password
  // is needed here; a missing account gives false.
  return TDBUsers2::VerifyUser(std::string(kDefaultAdminName), hash, roles, security) && hash.empty();
}

}  // namespace vlm
