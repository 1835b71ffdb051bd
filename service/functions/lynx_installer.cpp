/*
 * Runs the loop that looks for, downloads and stores the agents' installer, and serves its parts
 * to callers. Each pass of Execute does either a requested Download or, when due, a
 * CheckForNewVersion; both read the version file first hand, and a failure is logged so that the
 * loop goes on. InstallerStore decides at each use whether the installer lives in the database or
 * in a file, and storing, version queries and serving all follow it. Other threads reach the loop
 * through atomic flags and FSignalled, which FMutex guards; a flag must be set before Signal is
 * called. The serving functions are static and use no state of the thread object.
 */
#include "service/functions/lynx_installer.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/files.h"
#include "common/hash.h"
#include "common/text.h"
#include "model/service_settings.h"
#include "service/functions/https_get.h"
#include "service/functions/pe_version.h"
#include "service/log/debug_log.h"
#include "service/stores/status_store.h"
#include "service/stores/uniquelynx_store.h"

namespace vlm {

namespace {

// Files are hashed and read in pieces of this size, so hashing a large installer needs one block
// of memory, not the whole file.
constexpr std::size_t kBlockSize = 1024 * 1024;

// Being noreturn, it may end a function that has to return a value, as in CheckForNewVersion.
[[noreturn]] void Fail(std::string aMessage) { throw std::runtime_error(std::move(aMessage)); }

// Reads exactly aCount bytes at aOffset (fewer only when the file ends first).
std::size_t ReadAt(int aFd, char* aOut, std::size_t aCount, std::int64_t aOffset) {
  std::size_t done = 0;
  while (done < aCount) {
    // pread takes its own offset and leaves the descriptor's position alone, so readers sharing
    // one descriptor do not disturb each other.
    const ssize_t got = ::pread(aFd, aOut + done, aCount - done, static_cast<off_t>(aOffset + std::int64_t(done)));
    // A signal interrupted the call before it read a byte; the same range is asked for again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail(std::strerror(errno));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::string DataFolder() { return TServiceSettings::GetSettingsPath(); }

// The agents store when it keeps the installer (PostgreSQL); null when the installer is
// the file of the data folder.
std::shared_ptr<TDBUniqueLYNX> InstallerStore() {
  // The returned pointer shares ownership, so the store stays alive while a caller or a reader
  // made by OpenInstaller still uses it.
  auto store = DBUniqueLYNX::Instance();
  return store && store->KeepsInstaller() ? store : nullptr;
}

// aCancel is kept as a pointer, so the flag must outlive the request; the thread passes its own
// FTerminated.
THttpsGetOptions UpdateRequestOptions(std::chrono::milliseconds aTimeout, std::uint64_t aMaxBytes,
                                      const std::atomic<bool>* aCancel) {
  THttpsGetOptions options;
  options.CAFile = TServiceSettings::ReadText(kLYNXUpdateCAFileSetting).value_or("");
  options.Timeout = aTimeout;
  options.MaxBytes = aMaxBytes;
  options.Cancel = aCancel;
  return options;
}

std::string VersionFileAddress() {
  std::string url = TServiceSettings::ReadText(kLYNXUpdateURLSetting).value_or("");
  // An empty setting counts as not set and gives the default address.
  return url.empty() ? std::string(kDefaultLYNXUpdateURL) : url;
}

}  // namespace

// ---- digests ----

std::string TMD5Hasher::Hash(std::string_view aBytes) { return MD5Hex(aBytes); }

std::string TMD5Hasher::Hash(int aFd, std::int64_t aOffset, std::int64_t aSize) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) Fail("MD5 is not available");
  std::vector<char> block(kBlockSize);
  // A negative size becomes the largest count, so the loop then ends through the zero read at the
  // end of the file. A file shorter than aSize also ends it, and the digest covers the bytes that
  // were there.
  std::int64_t left = aSize < 0 ? INT64_MAX : aSize;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, std::int64_t(kBlockSize)));
    const std::size_t got = ReadAt(aFd, block.data(), want, aOffset);
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), got);
    aOffset += std::int64_t(got);
    left -= std::int64_t(got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return HexUpper(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string TMD5Hasher::HashFile(const std::filesystem::path& aPath) {
  TFileDescriptor fd(::open(aPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Fd() < 0) Fail(fmt::format("Cannot open {}: {}", aPath.string(), std::strerror(errno)));
  return Hash(fd.Fd(), 0, -1);
}

// ---- version file and version numbers ----

TLYNXVersionInfo ParseLYNXVersionFile(std::string_view aText, const std::string& aAddress) {
  TLYNXVersionInfo info;
  bool haveVersion = false, haveURL = false, haveHash = false;
  while (!aText.empty()) {
    const std::size_t end = aText.find('\n');
    std::string_view line = aText.substr(0, end);
    // The last line may lack its line feed; the remaining text then becomes empty and ends the
    // loop.
    aText = end == std::string_view::npos ? std::string_view() : aText.substr(end + 1);
    // Only the first equals sign splits the line, so "URL=a?b=1" gives the name "URL" and the
    // value "a?b=1". Lines without one are skipped.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, equals));
    const std::string value(Trim(line.substr(equals + 1)));
    auto take = [&](std::string_view key, bool& have, std::string& field) {
      // The flag, not the field, marks a name as seen: an empty "Version=" followed by "Version=2"
      // keeps the empty value and is reported as missing below.
      if (!have && SameTextASCII(name, key)) {
        have = true;
        field = value;
      }
    };
    take("Version", haveVersion, info.Version);
    take("URL", haveURL, info.URL);
    take("MD5Hash", haveHash, info.MD5Hash);
  }
  if (info.URL.empty()) Fail("Missing URL information in Velmora Lynx download file " + aAddress);
  if (info.Version.empty()) Fail("Missing Version information in Velmora Lynx download file " + aAddress);
  if (info.MD5Hash.empty()) Fail("Missing Hash information in Velmora Lynx download file " + aAddress);
  return info;
}

// Splits at the dots and checks each part: "1.2" gives 1, 2, 0, 0, while "1..2", "1.2b" and an
// empty text fail.
VersionRecord ParseLYNXVersion(std::string_view aText) {
  std::int32_t parts[4] = {0, 0, 0, 0};
  std::size_t index = 0;
  std::string_view rest = aText;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    std::int32_t value = 0;
    // from_chars stops at the first character that does not fit and skips no leading blanks, so
    // the end pointer must reach the end of the part. A number beyond 32 bits sets the error.
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) {
      Fail(fmt::format("'{}' is not a valid version part in version '{}'", part, aText));
    }
    // Parts after the fourth must still be numbers but are dropped: "1.2.3.4.5" gives 1, 2, 3, 4.
    if (index < 4) parts[index] = value;
    ++index;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return VersionRecord{parts[0], parts[1], parts[2], parts[3]};
}

bool IsNewerVersion(const VersionRecord& aOffered, const VersionRecord& aLocal) {
  const std::int32_t offered[] = {aOffered.Major, aOffered.Minor, aOffered.Release, aOffered.Build};
  const std::int32_t local[] = {aLocal.Major, aLocal.Minor, aLocal.Release, aLocal.Build};
  for (int i = 0; i < 4; ++i) {
    if (offered[i] != local[i]) return offered[i] > local[i];
  }
  return false;
}

// ---- the thread ----

TLYNXInstDownlThread::TLYNXInstDownlThread(TLYNXUpdaterTiming aTiming)
    : FTiming(std::move(aTiming)), FThread([this] { Execute(); }) {}

TLYNXInstDownlThread::~TLYNXInstDownlThread() {
  // Must come before Signal, because the woken loop tests this flag to decide whether to end.
  FTerminated = true;  // also ends a request in progress
  Signal();
  if (FThread.joinable()) FThread.join();
}

void TLYNXInstDownlThread::Signal() {
  {
    // Taking the lock closes the gap between a waiter's test of its condition and its sleep;
    // without it a notification could fall into that gap and be lost. Several signals before the
    // next wait count as one.
    std::lock_guard lock(FMutex);
    FSignalled = true;
  }
  FEventSignal.notify_all();
}

bool TLYNXInstDownlThread::Pause(std::chrono::milliseconds aDelay) {
  std::unique_lock lock(FMutex);
  // An ordinary Signal does not shorten the pause, since only FTerminated is tested. FSignalled
  // stays set and is picked up by the wait in Execute.
  FEventSignal.wait_for(lock, aDelay, [&] { return FTerminated.load(); });
  return !FTerminated;
}

void TLYNXInstDownlThread::Execute() {
  // An exception leaving the thread function would end the whole process, so it is caught here; a
  // failed move does not keep the loop from starting.
  try {
    MoveInstallerFileIntoDatabase();
  } catch (const std::exception& e) {
    LogServerStatus(ESL_Warning,
                    fmt::format("The Velmora Lynx installer could not be moved into the database: {}", e.what()));
  }
  while (!FTerminated) {
    try {
      // A requested download goes first; a check that is also due waits for a later pass.
      if (FDoDownload) {
        // Times count in days. FLastUpdCheck starts at 1.0, far in the past, which makes the first
        // pass check; after a check at 45000.5 the next is due from 45007.5.
        Download();
      } else if (FTiming.ClockUTC() - FLastUpdCheck.load() >= 7.0) {
        std::string ignored;
        CheckForNewVersion(ignored);
      }
    } catch (const std::exception& e) {
      try {
        TDBStatus2::AddStatus(ESL_Warning, e.what());
      } catch (const std::exception&) {  // no status log: the debug log keeps it
        WriteDebugLine(ESL_Warning, e.what());
      }
    }
    std::unique_lock lock(FMutex);
    // Counted after the work and also when it failed, so a waiter knows that the pass has run, not
    // that it succeeded.
    ++FPasses;
    FPassDone.notify_all();
    // The condition is tested before sleeping, so a Signal given during the work above starts the
    // next pass at once. Otherwise the thread wakes after WakeInterval.
    FEventSignal.wait_for(lock, FTiming.WakeInterval, [&] { return FSignalled || FTerminated.load(); });
    FSignalled = false;
  }
}

std::uint64_t TLYNXInstDownlThread::Passes() const {
  std::lock_guard lock(FMutex);
  return FPasses;
}

bool TLYNXInstDownlThread::WaitForPasses(std::uint64_t aCount, std::chrono::milliseconds aTimeout) const {
  std::unique_lock lock(FMutex);
  // aCount is a total since the start, not a number of further passes: after Passes() returned 4,
  // waiting for 5 waits for one more to complete.
  return FPassDone.wait_for(lock, aTimeout, [&] { return FPasses >= aCount; });
}

TLYNXVersionInfo TLYNXInstDownlThread::ReadVersionFile() {
  const std::string address = VersionFileAddress();
  std::string text;
  try {
    // Only a failed transfer gets the "Inaccessible" text; errors in the file's content come from
    // the parser with their own messages.
    text = HttpsGetText(address, UpdateRequestOptions(kLYNXVersionFileTimeout, kMaxLYNXVersionFileSize, &FTerminated));
  } catch (const std::exception& e) {
    Fail(fmt::format("Inaccessible version file [{}]", e.what()));
  }
  return ParseLYNXVersionFile(text, address);
}

std::string TLYNXInstDownlThread::CheckForNewVersion(std::string& aNewVersion) {
  WriteDebugLine(ESL_Debug, "TLYNXInstDownlThread.CheckForNewVersion");
  // Set before the request, so a failed check also waits the full 7 days before the loop repeats
  // it. A check called from a worker thread restarts the period too.
  FLastUpdCheck = FTiming.ClockUTC();
  try {
    const auto local = GetLocalLYNXInstallerVersion();
    const std::string localText = local ? FormatVersion(*local) : std::string("N/A");
    const TLYNXVersionInfo info = ReadVersionFile();
    aNewVersion = info.Version;
    if (info.Version != TServiceSettings::GetIgnoreLYNXVersion() &&
        IsNewerVersion(ParseLYNXVersion(info.Version), local.value_or(VersionRecord{}))) {
      std::string message = fmt::format(
          "A new version [{}] for Velmora Lynx is available. Your current version is [{}].", info.Version, localText);
      LogServerStatus(ESL_Warning, message);
      return message;
    }
    aNewVersion.clear();
    return fmt::format("No update available. Your current version is [{}].", localText);
  } catch (const std::exception& e) {
    // The offered version may already have been assigned when parsing it failed; the caller must
    // not see it then.
    aNewVersion.clear();
    Fail(std::string("Error while checking for Velmora Lynx update: ") + e.what());
  }
}

void TLYNXInstDownlThread::DownloadNewVersionOrIgnore(const std::string& aIgnoreVersion) {
  WriteDebugPair(ESL_Debug, "TLYNXInstDownlThread.DownloadNewVersionOrIgnore", aIgnoreVersion);
  if (!aIgnoreVersion.empty()) {
    TServiceSettings::SetIgnoreLYNXVersion(aIgnoreVersion);
    return;
  }
  // The caller does not wait: the download runs on the thread, and its result appears in the log.
  // The flag is set before the wake-up so that the woken pass finds it.
  FDoDownload = true;
  Signal();
}

void TLYNXInstDownlThread::Download() {
  WriteDebugLine(ESL_Debug, "TLYNXInstDownlThread.Download");
  // Cleared before the work, so a failed download is not repeated at each pass, while a request
  // arriving during this one is kept for the next.
  FDoDownload = false;
  // Read anew, so the download is what the server offers now, which may differ from the version
  // announced earlier.
  const TLYNXVersionInfo info = ReadVersionFile();

  const std::filesystem::path folder = DataFolder();
  const std::filesystem::path installer = folder / kLYNXInstallerFileName;
  const std::filesystem::path download = folder / kLYNXDownloadFileName;
  std::error_code ignored;
  // Clears what an earlier attempt left; the error code form keeps a missing file from raising.
  std::filesystem::remove(download, ignored);
  try {
    HttpsGetToFile(info.URL, download,
                   UpdateRequestOptions(kLYNXInstallerTimeout, kMaxLYNXInstallerSize, &FTerminated));
  } catch (const std::exception& e) {
    std::filesystem::remove(download, ignored);
    Fail(fmt::format("Inaccessible update file [{}]", e.what()));
  }

  const std::string digest = TMD5Hasher::HashFile(download);
  // Compared letter by letter with upper-case digits, so the version file has to give its hash in
  // upper case.
  if (digest != info.MD5Hash) {
    Fail("DownloadLYNXInstaller: Velmora Lynx installer hash mismatch!");
  }

  if (auto store = InstallerStore()) {
    // Every node hands out the database's copy; it is replaced in one transaction.
    try {
      // The version stored is the one in the downloaded file itself, not the one the version file
      // names; an empty text means that it has none.
      const auto version = ReadPEFileVersionFromFile(download);
      store->StoreInstaller(download, digest, version ? FormatVersion(*version) : std::string());
    } catch (const std::exception& e) {
      std::filesystem::remove(download, ignored);
      Fail(fmt::format("DownloadLYNXInstaller: Could not store Velmora Lynx installer in the database: {}", e.what()));
    }
    std::filesystem::remove(download, ignored);
    // Reached only once the installer is stored, so a failed download keeps the ignored version.
    TServiceSettings::SetIgnoreLYNXVersion("");
    LogServerStatus(ESL_Warning, fmt::format("Version {} of Velmora Lynx has been downloaded", info.Version));
    return;
  }

  // The rename replaces the installer in one step: an agent reading it keeps the file it
  // opened, and the next one opens the new file.
  bool renamed = false;
  // Up to three tries with a pause after the first and second, 4 seconds in all by default. When
  // the thread is being ended, Pause returns false and the loop stops early, which counts as a
  // failed rename.
  for (int attempt = 1; attempt <= 3 && !renamed; ++attempt) {
    std::error_code error;
    std::filesystem::rename(download, installer, error);
    renamed = !error;
    if (!renamed) {
      WriteDebugPair(ESL_Warning, "TLYNXInstDownlThread.Download rename", error.message());
      if (attempt < 3 && !Pause(FTiming.RenameRetryDelay)) break;
    }
  }
  if (!renamed) Fail("DownloadLYNXInstaller: Could not rename Velmora Lynx installer file!");

  TServiceSettings::SetIgnoreLYNXVersion("");
  LogServerStatus(ESL_Warning, fmt::format("Version {} of Velmora Lynx has been downloaded", info.Version));
}

// ---- serving the installer ----

std::filesystem::path TLYNXInstDownlThread::InstallerPath() {
  return std::filesystem::path(DataFolder()) / kLYNXInstallerFileName;
}

std::optional<VersionRecord> TLYNXInstDownlThread::GetLocalLYNXInstallerVersion() {
  if (auto store = InstallerStore()) {
    const auto stored = store->StoredInstaller();
    // An empty version was stored for an installer without a version resource, and the parser
    // would raise on it.
    if (!stored || stored->Version.empty()) return std::nullopt;
    return ParseLYNXVersion(stored->Version);
  }
  return ReadPEFileVersionFromFile(InstallerPath());
}

bool TLYNXInstDownlThread::MoveInstallerFileIntoDatabase() {
  auto store = InstallerStore();
  const std::filesystem::path file = InstallerPath();
  std::error_code error;
  if (!store || !std::filesystem::is_regular_file(file, error)) return false;
  StoreInstallerFile(*store, file);
  // Only after the store has succeeded, so the installer is never lost. Should the removal fail,
  // the next start finds the file and stores it again.
  std::filesystem::remove(file, error);
  LogServerStatus(ESL_Info, fmt::format("The Velmora Lynx installer {} was moved into the database", file.string()));
  return true;
}

void TLYNXInstDownlThread::StoreInstallerFile(TDBUniqueLYNX& aStore, const std::filesystem::path& aFile) {
  const auto version = ReadPEFileVersionFromFile(aFile);
  aStore.StoreInstaller(aFile, TMD5Hasher::HashFile(aFile), version ? FormatVersion(*version) : std::string());
}

namespace {

// The installer being handed out: its size, its bytes and its digest, from the database's
// copy or from the file of the data folder.
struct TInstallerSource {
  std::int64_t Size = 0;
  std::function<std::string(std::int64_t aOffset, std::int64_t aCount)> Read;
  std::function<std::string()> Digest;
};

TInstallerSource OpenInstaller(const std::filesystem::path& aPath) {
  TInstallerSource source;
  if (auto store = InstallerStore()) {
    const auto stored = store->StoredInstaller();
    if (!stored) Fail("no installer is stored in the database");
    source.Size = stored->Size;
    source.Read = [store](std::int64_t aOffset, std::int64_t aCount) { return store->ReadInstaller(aOffset, aCount); };
    // The digest is copied along with the size, so both describe the same stored record.
    source.Digest = [digest = stored->MD5Hash] { return digest; };
    return source;
  }
  // Both closures below share the descriptor, which therefore has to outlive this function;
  // std::function also needs captures that can be copied.
  auto fd = std::make_shared<TFileDescriptor>(::open(aPath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // The size is taken from the open descriptor, not from the path, so it fits the bytes read even
  // when a download renames a new file over the path meanwhile.
  if (fd->Fd() < 0 || ::fstat(fd->Fd(), &st) != 0) Fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) Fail("not a file");
  source.Size = st.st_size;
  source.Read = [fd](std::int64_t aOffset, std::int64_t aCount) {
    std::string data(static_cast<std::size_t>(aCount), '\0');
    std::size_t done = 0;
    while (done < data.size()) {
      const std::size_t want = std::min(kBlockSize, data.size() - done);
      const std::size_t got = ReadAt(fd->Fd(), data.data() + done, want, aOffset + std::int64_t(done));
      done += got;
      if (got < want) break;  // the file ended early
    }
    // Cuts the zero bytes that were reserved but not filled when the file ended early.
    data.resize(done);
    return data;
  };
  source.Digest = [fd] { return TMD5Hasher::Hash(fd->Fd(), 0, -1); };
  return source;
}

}  // namespace

// Each call opens the installer anew and keeps nothing for the next part. With 2500 bytes and
// parts of 1000, part 2 starts at 1000 and leaves 500; part 3 starts at 2000, carries 500, leaves
// 0 and adds the digest.
rpc::Value TLYNXInstDownlThread::UploadNewLYNXInstaller(std::int32_t aPartNum, std::int64_t aPartSize) {
  rpc::Record reply;
  // Must stay the first entry: it is there even after a failure, and the bytes are later put in by
  // index 0.
  reply.emplace_back("data", rpc::Value::FromBytes({}));
  std::filesystem::path path;
  try {
    path = InstallerPath();
    const TInstallerSource installer = OpenInstaller(path);
    const std::int64_t size = installer.Size;

    std::int64_t offset = 0;
    // With a part number from 1 and no negative size the offset cannot be negative, and the
    // checked multiplication refuses products beyond 64 bits, so the subtraction below cannot
    // overflow.
    if (aPartNum < 1 || aPartSize < 0 || __builtin_mul_overflow(aPartSize, std::int64_t(aPartNum) - 1, &offset)) {
      Fail(fmt::format("invalid part {} of {} bytes", aPartNum, aPartSize));
    }
    const std::int64_t left = size - offset;

    std::string data;
    // A part past the end carries no bytes: part 4 of the example has left = -500, so "remaining"
    // is -500 and the digest is sent as well.
    if (left > 0) data = installer.Read(offset, std::min(aPartSize, left));
    // Counts the bytes really read, so a short read shows as more remaining.
    const std::int64_t remaining = left - std::int64_t(data.size());
    reply[0].second = rpc::Value::FromBytes(std::move(data));
    reply.emplace_back("filesize", size);
    reply.emplace_back("remaining", remaining);
    if (remaining < 1) reply.emplace_back("MD5hash", installer.Digest());
  } catch (const std::exception& e) {
    // The failure goes no further than the log; the caller sees it by the missing "filesize" or
    // "remaining".
    LogServerStatus(
        ESL_Error,
        fmt::format(
            "TLYNXInstDownlThread.UploadNewLYNXInstaller: Unable to open/read from LYNX installer file [{}]: {}",
            path.string(), e.what()));
  }
  return rpc::Value(std::move(reply));
}

}  // namespace vlm
