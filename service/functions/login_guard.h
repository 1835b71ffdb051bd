// What stands between a stranger and a password check: the throttle of failed logins
// and the rule for the built-in administrator's empty password.
//
// The throttle counts failed logins per caller address and per (address, user name).
// After a few failures of an address its answers wait, longer with every failure (the
// endpoint delays the answer, no worker waits). After more failures of one user name
// from one address inside a window, logins of that name from that address are refused
// for a while. A success clears the counts of its (address, user name). Nothing is
// ever counted per user name alone, so an address that never failed can always log in.
// The state lives in memory, bounded in size; the least recently used entries go first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/functions/function_table.h"

namespace vlm {

// Names of the settings of [VLMServiceV2] the throttle reads at every start.
inline constexpr std::string_view kLoginFailuresBeforeDelaySetting = "LoginFailuresBeforeDelay";
inline constexpr std::string_view kLoginFailuresBeforeLockoutSetting = "LoginFailuresBeforeLockout";
inline constexpr std::string_view kLoginFailureWindowSetting = "LoginFailureWindowMins";
inline constexpr std::string_view kLoginLockoutSetting = "LoginLockoutMins";
// For tests only: the first delay in milliseconds instead of 250.
inline constexpr std::string_view kTestLoginDelaySetting = "TestLoginDelayMSecs";

struct TLoginThrottleSettings {
  // Failures of an address before its answers wait; the first wait, doubled with every
  // further failure up to 16 times the first.
  int failuresBeforeDelay = 3;
  std::chrono::milliseconds firstDelay{250};
  // Failures of one user name from one address within `window` that lock that name out
  // from that address for `lockout`.
  int failuresBeforeLockout = 10;
  std::chrono::seconds window{std::chrono::minutes(15)};
  std::chrono::seconds lockout{std::chrono::minutes(15)};
  // Entries kept of each kind (addresses; address and user name pairs).
  std::size_t maxEntries = 10000;

  std::chrono::milliseconds MaxDelay() const { return firstDelay * 16; }
};

// The settings from [VLMServiceV2]; a missing or out-of-range value takes its default.
// Raises, like every settings read, on a value that is not a number.
TLoginThrottleSettings LoginThrottleSettingsFromServiceSettings();

class TLoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunction = std::function<Clock::time_point()>;

  explicit TLoginThrottle(TLoginThrottleSettings aSettings = {}, NowFunction aNow = Clock::now);

  struct TDecision {
    // How long the answer to this login waits, whatever it turns out to be.
    std::chrono::milliseconds delay{0};
    // Logins of this user name from this address are refused for this much longer.
    std::chrono::seconds lockedFor{0};
    bool Locked() const { return lockedFor.count() > 0; }
  };
  // What applies to a login before its password is looked at.
  TDecision Check(std::string_view aAddress, std::string_view aUsername);
  // Counts a failed login; true when this failure locks the user name out from the address.
  bool Failed(std::string_view aAddress, std::string_view aUsername);
  // A successful login: the failures of this (address, user name) are forgotten, from the
  // pair and from the address.
  void Succeeded(std::string_view aAddress, std::string_view aUsername);

  // Replaces the settings and forgets everything (at every start of the server).
  void Reset(TLoginThrottleSettings aSettings, NowFunction aNow = Clock::now);
  const TLoginThrottleSettings& Settings() const { return FSettings; }
  // How many entries are kept of each kind, for tests of the bound.
  std::size_t AddressEntries() const;
  std::size_t PairEntries() const;

 private:
  struct TCount {
    int failures = 0;
    Clock::time_point windowStart{};
    Clock::time_point lockedUntil{};
  };
  // A map whose entries are kept in the order of their last use.
  class TRecentMap {
   public:
    TCount* Find(const std::string& aKey);
    // The entry (made when missing, evicting the least recently used one beyond aMax;
    // locked-out entries are passed over while others are near the end).
    TCount& Use(const std::string& aKey, std::size_t aMax, Clock::time_point aNow);
    void Erase(const std::string& aKey);
    void Clear();
    std::size_t Size() const { return FIndex.size(); }

   private:
    using Entry = std::pair<std::string, TCount>;
    std::list<Entry> FOrder;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> FIndex;
  };

  // The failures within the window (a count whose window has passed starts again).
  int Current(TCount& aCount, Clock::time_point aNow) const;
  std::chrono::milliseconds DelayFor(int aFailures) const;

  mutable std::mutex FLock;
  TLoginThrottleSettings FSettings;
  NowFunction FNow;
  TRecentMap FAddresses;
  TRecentMap FPairs;
};

// The throttle every login path of the service shares (Login, LoginEx, Verify).
TLoginThrottle& SharedLoginThrottle();

// The throttle's decision for a login before its password is looked at: asks for the
// answer's delay and, while the user name is locked out from the caller's address,
// writes the refusal to the status log and raises with LoginLockedMessage.
void CheckLoginThrottle(svc::CallContext& aCall, std::string_view aUsername, std::string_view aHostname);
// Counts a failed login of the call; the failure that locks the user name out writes the
// lockout's warning to the status log (a row that is kept even when the rows of callers
// without a login are over their budget).
void CountFailedLogin(const svc::CallContext& aCall, std::string_view aUsername, std::string_view aHostname);

// The text a caller receives while logins of his user name from his address are refused.
std::string LoginLockedMessage(std::chrono::seconds aRemaining);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses, in textual form.
bool IsLoopbackAddress(std::string_view aAddress);

// The refusal of the built-in administrator's empty password from another address.
inline constexpr std::string_view kEmptyAdminPasswordMessage =
    "The administrator account \"admin\" has no password yet: it can log in only from this computer (a loopback "
    "address) until an administrator sets a password";
// True when the built-in administrator's password is empty and aUsername, aStoredHash
// and aAddress make up a login that must be refused for it (the account's empty
// password from anywhere but a loopback address).
bool EmptyAdminPasswordRefused(std::string_view aUsername, std::string_view aStoredHash, std::string_view aAddress);
// True while the built-in administrator account exists with an empty password (the
// users store must be connected).
bool AdminPasswordIsEmpty();

// User names longer than this many bytes are refused without being looked up: no such
// name is worth a store query, and it would only fill the logs.
inline constexpr std::size_t kMaxLoginNameBytes = 1024;

}  // namespace vlm
