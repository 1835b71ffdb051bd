// The remote agent's installer that the service keeps in its data folder
// ("VelmoraLynx_Setup.exe") and hands out in parts, and the background thread that keeps
// it current from the maker's update server. With a PostgreSQL database the installer is
// kept in the database instead (see uniquelynx_store.h), so that every node hands out the
// same bytes: a download goes there, and an installer file found in the data folder when
// the thread starts is moved there (the file is removed once it is stored).
//
// The update server offers a version file (lines name=value: Version, URL, MD5Hash). The
// thread checks it at its first pass after a server start and then every 7 days and
// announces a newer version in the status log; an administrator then has it downloaded
// (into "VelmoraLynx_Setup.$$$", checked against MD5Hash, renamed over the installer) or
// marks the version as ignored.
//
// Settings of [VLMServiceV2]: "LYNXUpdateURL", the address of the version file (default
// kDefaultLYNXUpdateURL); "LYNXUpdateCAFile", a PEM file of the authorities trusted for
// the update server (default: the system's trusted store); "IgnoreLYNXVersion".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/datetime.h"
#include "model/records.h"
#include "model/rpc_value.h"

namespace vlm {

class TDBUniqueLYNX;

inline constexpr const char* kLYNXInstallerFileName = "VelmoraLynx_Setup.exe";
inline constexpr const char* kLYNXDownloadFileName = "VelmoraLynx_Setup.$$$";
inline constexpr const char* kLYNXUpdateURLSetting = "LYNXUpdateURL";
inline constexpr const char* kLYNXUpdateCAFileSetting = "LYNXUpdateCAFile";
inline constexpr const char* kDefaultLYNXUpdateURL = "https://updates.corvayne.com/velmora/velmoralynx-v-check.txt";

// Limits of the two downloads.
inline constexpr std::uint64_t kMaxLYNXVersionFileSize = 64 * 1024;
inline constexpr std::chrono::seconds kLYNXVersionFileTimeout{30};
inline constexpr std::uint64_t kMaxLYNXInstallerSize = std::uint64_t{1} << 30;  // 1 GiB
inline constexpr std::chrono::minutes kLYNXInstallerTimeout{30};

// MD5 digests as 32 upper-case hexadecimal digits.
class TMD5Hasher {
 public:
  static std::string Hash(std::string_view aBytes);
  // aSize bytes of an open file from aOffset; a negative size: to the end of the file.
  // Raises std::runtime_error when the file cannot be read.
  static std::string Hash(int aFd, std::int64_t aOffset, std::int64_t aSize);
  static std::string HashFile(const std::filesystem::path& aPath);
};

// What the version file offers.
struct TLYNXVersionInfo {
  std::string Version;
  std::string URL;
  std::string MD5Hash;
};

// Reads the name=value lines of a version file (names without regard to letter case, the
// first occurrence counts, values trimmed). Raises the "Missing ... information" failures
// naming aAddress.
TLYNXVersionInfo ParseLYNXVersionFile(std::string_view aText, const std::string& aAddress);

// "1.2.3.4" -> its four parts; fewer parts count the missing ones as 0. Raises
// std::runtime_error for a part that is not a decimal number.
VersionRecord ParseLYNXVersion(std::string_view aText);
// Comparing major, minor, release, build: the first part that differs is greater in aOffered.
bool IsNewerVersion(const VersionRecord& aOffered, const VersionRecord& aLocal);

// Waiting rules of the update thread; tests shorten them or drive the clock.
struct TLYNXUpdaterTiming {
  std::function<TDateTime()> ClockUTC = NowUTC;
  std::chrono::milliseconds WakeInterval{60000};
  std::chrono::milliseconds RenameRetryDelay{2000};
};

class TLYNXInstDownlThread {
 public:
  // Starts the thread at once.
  explicit TLYNXInstDownlThread(TLYNXUpdaterTiming aTiming = {});
  // Ends a running request, wakes the thread and waits for it to end.
  ~TLYNXInstDownlThread();
  TLYNXInstDownlThread(const TLYNXInstDownlThread&) = delete;
  TLYNXInstDownlThread& operator=(const TLYNXInstDownlThread&) = delete;

  // Asks the update server. Returns the message for the administrator; aNewVersion
  // receives the offered version when it is newer than the local installer and not the
  // ignored one, else empty. Raises "Error while checking for Velmora Lynx update: ...".
  // Also called on worker threads.
  std::string CheckForNewVersion(std::string& aNewVersion);

  // A non-empty version is stored as ignored; an empty one makes the thread download the
  // offered installer at once.
  void DownloadNewVersionOrIgnore(const std::string& aIgnoreVersion);

  // Part aPartNum (from 1) of aPartSize bytes of the installer: the record
  // {"data", "filesize", "remaining"[, "MD5hash" once nothing remains]}. A failure is
  // logged and leaves the record as far as it was filled (at least the empty "data").
  static rpc::Value UploadNewLYNXInstaller(std::int32_t aPartNum, std::int64_t aPartSize);

  // The file version of the installer handed out; nothing when there is none or it has
  // no version resource.
  static std::optional<VersionRecord> GetLocalLYNXInstallerVersion();

  // PostgreSQL: stores the data folder's installer file in the database and removes the
  // file; false when there is nothing to move (no file, or the installer is a file).
  // Raises when it cannot be stored (the file then stays). Run when the thread starts.
  static bool MoveInstallerFileIntoDatabase();
  // Stores the installer file aFile (its bytes, MD5 digest and file version) in aStore,
  // which keeps the installer in the database; the file stays. Raises when it cannot.
  static void StoreInstallerFile(TDBUniqueLYNX& aStore, const std::filesystem::path& aFile);

  static std::filesystem::path InstallerPath();

  // Passes of the thread's loop completed so far, and a wait for a given number of them
  // (false when the time ran out).
  std::uint64_t Passes() const;
  bool WaitForPasses(std::uint64_t aCount, std::chrono::milliseconds aTimeout) const;

 private:
  void Execute();
  void Download();
  TLYNXVersionInfo ReadVersionFile();
  void Signal();
  // Waits up to aDelay unless the thread is being ended; false when it is.
  bool Pause(std::chrono::milliseconds aDelay);

  TLYNXUpdaterTiming FTiming;
  std::atomic<TDateTime> FLastUpdCheck{1.0};
  std::atomic<bool> FDoDownload{false};
  std::atomic<bool> FTerminated{false};

  mutable std::mutex FMutex;
  std::condition_variable FEventSignal;  // the auto-reset wake event (FSignalled)
  mutable std::condition_variable FPassDone;
  bool FSignalled = false;
  std::uint64_t FPasses = 0;

  std::thread FThread;  // last: starts when everything above is ready
};

}  // namespace vlm
