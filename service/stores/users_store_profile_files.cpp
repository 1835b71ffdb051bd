// The users store: the files of the centrally managed backup profiles in the folder
// "Profiles" of the data folder, their uploads in "uploads", and the lock that
// serialises the work on one profile name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "service/log/debug_log.h"
#include "service/log/service_paths.h"
#include "service/stores/users_store.h"
#include "service/stores/users_tables.h"

namespace vlm {

using namespace users_tables;

namespace fs = std::filesystem;

namespace {

// --- file helpers ---------------------------------------------------------------

// The file in aPath's folder whose name equals aPath's file name without regard to
// ASCII letter case; aPath itself when it exists or when nothing matches.
fs::path FindFileAnyCase(const fs::path& aPath) {
  std::error_code ec;
  if (fs::exists(aPath, ec)) return aPath;
  const std::string wanted = aPath.filename().string();
  for (fs::directory_iterator it(aPath.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (SameTextASCII(it->path().filename().string(), wanted)) return it->path();
  }
  return aPath;
}

// Every file in aPath's folder whose name equals aPath's file name without regard to
// ASCII letter case (aPath itself included when it exists).
std::vector<fs::path> FilesAnyCase(const fs::path& aPath) {
  std::vector<fs::path> found;
  std::error_code ec;
  const std::string wanted = aPath.filename().string();
  for (fs::directory_iterator it(aPath.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (SameTextASCII(it->path().filename().string(), wanted)) found.push_back(it->path());
  }
  return found;
}

[[noreturn]] void RaiseSystemError(int aError) { throw std::system_error(aError, std::generic_category()); }

using TFileHandle = TFileDescriptor;

TFileHandle OpenFile(const fs::path& aPath, int aFlags) {
  const int fd = ::open(aPath.c_str(), aFlags | O_CLOEXEC, 0644);
  if (fd < 0) RaiseSystemError(errno);
  return TFileHandle(fd);
}

// Opens a profile's file for reading, under any spelling of its name. A publish that
// changes the spelling renames the new file in before it removes the old one, so a file
// found but gone when opened is looked for once more.
TFileHandle OpenProfileForReading(const fs::path& aFile, fs::path& aFound) {
  for (int attempt = 1;; ++attempt) {
    aFound = FindFileAnyCase(aFile);
    const int fd = ::open(aFound.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return TFileHandle(fd);
    if (errno != ENOENT || attempt == 3) RaiseSystemError(errno);
  }
}

// The texts made of a file's parts for DownloadProfileAs, kept while the file stays open
// (at most kMaxBytes of them a file; a part that would carry it past is not kept).
class TWarmParts {
 public:
  std::shared_ptr<const std::string> Find(std::int64_t aOffset, std::int64_t aCount) {
    std::lock_guard lock(FLock);
    for (const TPart& part : FParts)
      if (part.offset == aOffset && part.count == aCount) return part.text;
    return nullptr;
  }
  void Keep(std::int64_t aOffset, std::int64_t aCount, std::shared_ptr<const std::string> aText) {
    std::lock_guard lock(FLock);
    if (FBytes + aText->size() > kMaxBytes) return;
    FBytes += aText->size();
    FParts.push_back({aOffset, aCount, std::move(aText)});
  }

 private:
  static constexpr std::size_t kMaxBytes = std::size_t(1) << 20;
  struct TPart {
    std::int64_t offset, count;
    std::shared_ptr<const std::string> text;
  };
  std::mutex FLock;
  std::vector<TPart> FParts;
  std::size_t FBytes = 0;
};

// Profile files kept open between the parts of their downloads, so that a part is one
// look at the file's identity and one read instead of a search, an open and a close.
// A file is looked up by the name asked for; it is opened again when the file under the
// name found then is another one, or has another size or modification time (a new
// upload is renamed over it), and closed once it has not been read for a while, when
// more files are open than kMaxFiles, or when its profile is deleted or published anew.
// The texts made of its parts go with it.
class TOpenProfiles {
 public:
  struct TOpened {
    std::shared_ptr<const TFileHandle> handle;  // stays open while a reader holds it
    std::int64_t size = 0;
    std::shared_ptr<TWarmParts> warm;
  };

  TOpened Open(const fs::path& aFile, fs::path& aFound) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(FLock);
    std::erase_if(FFiles, [&](const TFile& f) { return now - f.used > kIdleTime; });
    auto it = std::find_if(FFiles.begin(), FFiles.end(), [&](const TFile& f) { return f.asked == aFile; });
    if (it != FFiles.end()) {
      struct stat current {};
      if (::stat(it->found.c_str(), &current) == 0 && SameFile(current, it->info)) {
        it->used = now;
        aFound = it->found;
        return {it->handle, it->info.st_size, it->warm};
      }
      FFiles.erase(it);
    }
    TFile file;
    file.asked = aFile;
    file.handle = std::make_shared<const TFileHandle>(OpenProfileForReading(aFile, aFound));
    if (::fstat(file.handle->Fd(), &file.info) != 0) RaiseSystemError(errno);
    file.found = aFound;
    file.used = now;
    file.warm = std::make_shared<TWarmParts>();
    if (FFiles.size() >= kMaxFiles)
      FFiles.erase(std::min_element(FFiles.begin(), FFiles.end(),
                                    [](const TFile& a, const TFile& b) { return a.used < b.used; }));
    FFiles.push_back(file);
    return {file.handle, file.info.st_size, file.warm};
  }

  // Closes the files kept for a profile (any spelling of its name).
  void Forget(const fs::path& aFile) {
    std::lock_guard lock(FLock);
    const std::string name = aFile.filename().string();
    std::erase_if(FFiles, [&](const TFile& f) {
      return f.asked.parent_path() == aFile.parent_path() && SameTextASCII(f.asked.filename().string(), name);
    });
  }

 private:
  static constexpr std::size_t kMaxFiles = 16;
  static constexpr std::chrono::seconds kIdleTime{10};

  struct TFile {
    fs::path asked, found;
    std::shared_ptr<const TFileHandle> handle;
    std::shared_ptr<TWarmParts> warm;
    struct stat info {};
    std::chrono::steady_clock::time_point used;
  };

  static bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
  }

  std::mutex FLock;
  std::vector<TFile> FFiles;
};

TOpenProfiles& OpenProfiles() {
  static TOpenProfiles files;
  return files;
}

void WriteAll(int aFd, std::string_view aData) {
  while (!aData.empty()) {
    const ssize_t written = ::write(aFd, aData.data(), aData.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      RaiseSystemError(errno);
    }
    aData.remove_prefix(static_cast<size_t>(written));
  }
}

// Flushes the file's content to disk, so that a rename over the published file never
// leaves an empty file behind after a crash.
void SyncFile(const fs::path& aPath) {
  TFileHandle file = OpenFile(aPath, O_RDONLY);
  if (::fsync(file.Fd()) != 0) RaiseSystemError(errno);
}

void SyncFolder(const fs::path& aFolder) noexcept {
  const int fd = ::open(aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A folder only the service's own user may enter (0700), with its parents.
void MakePrivateFolder(const fs::path& aFolder) {
  fs::create_directories(aFolder.parent_path());
  if (::mkdir(aFolder.c_str(), 0700) != 0 && errno != EEXIST) RaiseSystemError(errno);
  if (::chmod(aFolder.c_str(), 0700) != 0) RaiseSystemError(errno);
}

void RemoveQuietly(const fs::path& aPath) noexcept {
  std::error_code ec;
  fs::remove(aPath, ec);
}

// Thrown inside a publish transaction to roll it back after its own message was made.
struct TRollback {};

// How many bytes the part from aOffset of a file of aSize bytes holds: none at the end;
// a part that starts beyond the end is a failure.
std::int64_t PartLength(std::int64_t aPartNum, std::int64_t aOffset, std::int64_t aPartSize, std::int64_t aSize) {
  if (aOffset > aSize) throw std::out_of_range(fmt::format("Part {} starts beyond the end of the file", aPartNum));
  return std::min(aPartSize, aSize - aOffset);
}

std::string ReadPart(const TFileHandle& aHandle, std::int64_t aOffset, std::int64_t aCount) {
  std::string part(static_cast<size_t>(aCount), '\0');
  size_t done = 0;
  while (done < part.size()) {
    const ssize_t got = ::pread(aHandle.Fd(), part.data() + done, part.size() - done, aOffset + std::int64_t(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      RaiseSystemError(errno);
    }
    if (got == 0) throw std::runtime_error("The file ended before the part was read");
    done += static_cast<size_t>(got);
  }
  return part;
}

std::string NotStartedMessage(std::string_view aProfileName) {
  return fmt::format("The profile ({}) cannot be uploaded because the upload was not started correctly", aProfileName);
}

TDBValue Bytes(std::string_view aData) noexcept {
  return TDBValue::Blob({reinterpret_cast<const std::uint8_t*>(aData.data()), aData.size()});
}

}  // namespace

// --- per-name lock ---------------------------------------------------------------------

struct TDBUsers::TNameLock {
  std::mutex Mutex;
  int Users = 0;
};

TDBUsers::TProfileNameGuard::TProfileNameGuard(TDBUsers& aOwner, std::string_view aProfileName)
    : FOwner(aOwner), FKey(LowerCaseASCII(aProfileName)) {
  {
    std::lock_guard guard(FOwner.FNameLocksGuard);
    auto& slot = FOwner.FNameLocks[FKey];
    if (!slot) slot = std::make_shared<TNameLock>();
    ++slot->Users;
    FLock = slot;
  }
  FLock->Mutex.lock();
}

TDBUsers::TProfileNameGuard::~TProfileNameGuard() {
  FLock->Mutex.unlock();
  std::lock_guard guard(FOwner.FNameLocksGuard);
  if (--FLock->Users == 0) FOwner.FNameLocks.erase(FKey);
}

// --- managed profiles: files -----------------------------------------------------------

std::string TDBUsers::CheckProfileName(std::string_view aProfileName) {
  const auto refuse = [&](std::string_view aReason) {
    std::string shown(aProfileName);
    for (auto& c : shown)
      if (c == '\0') c = '?';
    return fmt::format("Invalid profile name [{}]: {}", shown, aReason);
  };
  if (IsBlank(aProfileName)) return "Profile name cannot be blank.";
  if (aProfileName.find('\0') != std::string_view::npos) return refuse("the name contains a NUL character");
  if (aProfileName.find_first_of("/\\") != std::string_view::npos)
    return refuse("the name must not contain a path delimiter");
  if (aProfileName == "." || aProfileName == "..") return refuse("the name must not refer to a folder");
  return {};
}

fs::path TDBUsers::ProfileFileName(std::string_view aProfileName, bool aTemporary) {
  if (std::string reason = CheckProfileName(aProfileName); !reason.empty()) throw std::invalid_argument(reason);
  // One temporary file per profile whatever the spelling of its name, as for the rows.
  if (aTemporary) return ServiceDataFolder() / kUploadsFolderName / LowerCaseASCII(aProfileName);
  return ServiceDataFolder() / kProfilesFolderName / std::string(aProfileName);
}

std::string TDBUsers::UploadPlace(std::string_view aProfileName) const {
  if (IsPostgreSQL()) return fmt::format("VLMProfileUploads:{}", LowerCaseASCII(aProfileName));
  return ProfileFileName(aProfileName, true).string();
}

std::string TDBUsers::FilePlace(std::string_view aProfileName) const {
  if (IsPostgreSQL()) return fmt::format("VLMProfileFiles:{}", aProfileName);
  return ProfileFileName(aProfileName, false).string();
}

void TDBUsers::RemoveStaleUploads() {
  if (IsPostgreSQL()) {
    try {
      const std::int64_t removed = Execute(kDeleteStaleUploads, {}, false);
      if (removed > 0)
        LogOperationMessage("TDBUsers.RemoveStaleUploads",
                            fmt::format("Removed {} upload(s) whose last part came more than a day ago", removed),
                            ESL_Warning);
    } catch (const std::exception& e) {
      LogFailure("TDBUsers.RemoveStaleUploads", e);
    }
    return;
  }
  const fs::path folder = ServiceDataFolder() / kUploadsFolderName;
  std::error_code ec;
  std::uintmax_t removed = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    removed += fs::remove_all(it->path(), ignored);
  }
  if (removed > 0)
    LogOperationMessage(
        "TDBUsers.RemoveStaleUploads",
        fmt::format("Removed {} temporary file(s) of uploads that did not end: {}", removed, folder.string()),
        ESL_Warning);
}

bool TDBUsers::DeleteProfile(const std::string& Profilename) {
  constexpr const char* kOperation = "TDBUsers.DeleteProfile";
  WriteDebugPair(ESL_Debug, kOperation, Profilename);
  if (std::string reason = CheckProfileName(Profilename); !reason.empty()) {
    LogOperationMessage(kOperation, reason);
    return false;
  }
  TProfileNameGuard guard(*this, Profilename);
  return DeleteProfileLocked(Profilename);
}

bool TDBUsers::DeleteProfileLocked(const std::string& Profilename) {
  constexpr const char* kOperation = "TDBUsers.DeleteProfile";
  if (!DeleteProfileRow(kOperation, Profilename)) return false;
  if (IsPostgreSQL()) {
    // A file that cannot go is logged; the profile is gone all the same.
    ExecuteLogged(*this, kOperation, kDeleteProfileFile, {Profilename});
    return true;
  }
  // The file under any spelling of the name (names match without regard to case).
  OpenProfiles().Forget(ProfileFileName(Profilename, false));
  for (const auto& file : FilesAnyCase(ProfileFileName(Profilename, false))) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      const int error = errno;
      LogOperationMessage(
          kOperation, fmt::format("Unable to delete file [{}]: {} ({})", file.string(), std::strerror(error), error),
          ESL_Error);
    }
  }
  return true;
}

void TDBUsers::StartUpload(std::string_view aProfileName, std::string_view aData) {
  if (IsPostgreSQL()) {
    const std::string upload = LowerCaseASCII(aProfileName);
    Transaction([&] {
      Execute(kDeleteUpload, {upload});
      Execute(kStartUpload, {upload, Bytes(aData)});
    });
    return;
  }
  const fs::path tempFile = ProfileFileName(aProfileName, true);
  MakePrivateFolder(tempFile.parent_path());
  TFileHandle file = OpenFile(tempFile, O_WRONLY | O_CREAT | O_TRUNC);
  WriteAll(file.Fd(), aData);
  file.Close();
}

bool TDBUsers::AppendToUpload(std::string_view aProfileName, std::string_view aData) {
  if (IsPostgreSQL()) return Execute(kAppendToUpload, {Bytes(aData), LowerCaseASCII(aProfileName)}) > 0;
  const fs::path tempFile = ProfileFileName(aProfileName, true);
  if (std::error_code ec; !fs::is_regular_file(tempFile, ec)) return false;
  TFileHandle file = OpenFile(tempFile, O_WRONLY | O_APPEND);
  WriteAll(file.Fd(), aData);
  file.Close();
  return true;
}

void TDBUsers::RemoveUpload(std::string_view aProfileName) noexcept {
  if (!IsPostgreSQL()) {
    RemoveQuietly(ProfileFileName(aProfileName, true));
    return;
  }
  try {
    Execute(kDeleteUpload, {LowerCaseASCII(aProfileName)});
  } catch (const std::exception& e) {
    LogFailure("TDBUsers.RemoveUpload", e);
  }
}

std::string TDBUsers::UploadProfile(ProfileStruct& ProfileDetails, std::string_view Data, EUploadStatus PartStatus) {
  constexpr const char* kOperation = "TDBUsers.UploadProfile";
  const std::string name = ProfileDetails.Item.ProfileName;
  WriteDebugPair(ESL_Debug, kOperation, name);
  if (std::string reason = CheckProfileName(name); !reason.empty()) {
    LogOperationMessage(kOperation, reason);
    return reason;
  }
  TProfileNameGuard guard(*this, name);
  const std::string upload = UploadPlace(name);
  try {
    switch (PartStatus) {
      case EUSAbort:
        RemoveUpload(name);
        LogOperationMessage(kOperation, fmt::format("Profile [{}] upload was aborted by user: {}", name, upload),
                            ESL_Warning);
        return {};
      case EUSPart:
      case EUSLastPart:
        if (!AppendToUpload(name, Data)) {
          std::string message = NotStartedMessage(name);
          LogOperationMessage(kOperation, fmt::format("{}: {}", message, upload), ESL_Warning);
          return message;
        }
        break;
      case EUSFirstPart:
      case EUSFirstAndOnlyPart:
        StartUpload(name, Data);
        break;
      default: {
        std::string message = fmt::format("Unknown upload part status: {}", static_cast<int>(PartStatus));
        LogOperationMessage(kOperation, message, ESL_Error);
        return message;
      }
    }
    if (PartStatus == EUSFirstAndOnlyPart || PartStatus == EUSLastPart) return PublishUpload(ProfileDetails);
    return {};
  } catch (const std::exception& e) {
    // The upload is broken: its next part finds no upload and says so.
    RemoveUpload(name);
    LogOperationMessage(kOperation, fmt::format("Unable to create/write to profile file [{}]: {}", upload, e.what()),
                        ESL_Error);
    return e.what();
  }
}

// Makes the upload the profile's file. The row is re-created with a new GUID and the
// group links restored in one transaction, so no reader finds the profile missing and a
// failure leaves the previous publish as it was. A file is then renamed over the old
// one, so a download reads either the old or the new content, never none; on PostgreSQL
// the file is replaced inside that transaction.
std::string TDBUsers::PublishUpload(ProfileStruct& ProfileDetails) {
  constexpr const char* kOperation = "TDBUsers.UploadProfile";
  const std::string name = ProfileDetails.Item.ProfileName;
  const fs::path tempFile = ProfileFileName(name, true);
  const fs::path finalFile = ProfileFileName(name, false);

  if (!IsPostgreSQL()) SyncFile(tempFile);
  std::string message;
  ProfileStruct published = ProfileDetails;
  try {
    Transaction([&] {
      const StringsArray groups = ProfilesGroups(name);
      if (!DeleteProfileRow(kOperation, name)) {
        message = fmt::format("The profile ({}) entry cannot be deleted", name);
        LogOperationMessage(kOperation, message, ESL_Error);
        throw TRollback{};
      }
      message = InsertProfile(published);
      if (!message.empty()) throw TRollback{};
      for (const auto& group : groups) AddProfileToGroup(name, group);
      if (IsPostgreSQL()) {
        // The name as spelled now replaces the file under any spelling.
        Execute(kDeleteProfileFile, {name});
        if (Execute(kPublishUpload, {name, LowerCaseASCII(name)}) == 0) {
          message = NotStartedMessage(name);
          LogOperationMessage(kOperation, fmt::format("{}: {}", message, UploadPlace(name)), ESL_Warning);
          throw TRollback{};
        }
        Execute(kDeleteUpload, {LowerCaseASCII(name)});
      }
    });
  } catch (const TRollback&) {
    RemoveUpload(name);
    return message;
  }
  ProfileDetails.Item.ProfileGUID = published.Item.ProfileGUID;
  if (IsPostgreSQL()) return {};

  fs::create_directories(finalFile.parent_path());
  if (::rename(tempFile.c_str(), finalFile.c_str()) != 0) {
    const int error = errno;
    message =
        fmt::format("The profile file cannot be renamed from [{}] to [{}]", tempFile.string(), finalFile.string());
    LogOperationMessage(kOperation, fmt::format("{}: {}", message, std::strerror(error)), ESL_Error);
    RemoveQuietly(tempFile);
    RemoveQuietly(finalFile);
    return message;
  }
  SyncFolder(finalFile.parent_path());
  // The previous file under another spelling of the name is replaced by this one.
  for (const auto& file : FilesAnyCase(finalFile))
    if (file.filename() != finalFile.filename()) RemoveQuietly(file);
  OpenProfiles().Forget(finalFile);
  return {};
}

std::string TDBUsers::DownloadProfile(const std::string& Profilename, std::int64_t PartNum, std::int64_t PartSize) {
  return *DownloadPart(Profilename, PartNum, PartSize, nullptr);
}

std::shared_ptr<const std::string> TDBUsers::DownloadProfileAs(const std::string& Profilename, std::int64_t PartNum,
                                                               std::int64_t PartSize, const TPartEncoder& aEncode) {
  return DownloadPart(Profilename, PartNum, PartSize, &aEncode);
}

std::shared_ptr<const std::string> TDBUsers::DownloadPart(const std::string& Profilename, std::int64_t PartNum,
                                                          std::int64_t PartSize, const TPartEncoder* aEncode) {
  constexpr const char* kOperation = "TDBUsers.DownloadProfile";
  WriteDebugPair(ESL_Debug, kOperation, Profilename);
  const auto none = [&] { return std::make_shared<const std::string>(aEncode ? (*aEncode)({}) : std::string()); };
  if (std::string reason = CheckProfileName(Profilename); !reason.empty()) {
    LogOperationMessage(kOperation, reason);
    return none();
  }
  std::string place = FilePlace(Profilename);
  try {
    std::int64_t offset = 0;
    if (PartNum < 1 || PartSize < 0 || __builtin_mul_overflow(PartSize, PartNum - 1, &offset))
      throw std::invalid_argument(fmt::format("Invalid part {} of size {}", PartNum, PartSize));
    if (auto part = ReadProfilePart(Profilename, PartNum, offset, PartSize, place, aEncode)) return part;
    return none();
  } catch (const std::exception& e) {
    LogOperationMessage(kOperation, fmt::format("Unable to open/read from profile file [{}]: {}", place, e.what()),
                        ESL_Error);
    return none();
  }
}

std::shared_ptr<const std::string> TDBUsers::ReadProfilePart(const std::string& aProfileName, std::int64_t aPartNum,
                                                             std::int64_t aOffset, std::int64_t aPartSize,
                                                             std::string& aPlace, const TPartEncoder* aEncode) {
  if (IsPostgreSQL()) {
    // A value in the database is below 1 GiB: a part that starts further is beyond its end.
    constexpr std::int64_t kMaxPosition = std::numeric_limits<std::int32_t>::max();
    bool found = false;
    std::int64_t size = 0;
    std::vector<std::uint8_t> bytes;
    Query(kReadProfileFilePart,
          {std::min(aOffset, kMaxPosition - 1) + 1, std::min(aPartSize, kMaxPosition), TDBValue(aProfileName)},
          [&](const TStatement& aRow) {
            found = true;
            size = aRow.ColumnInt64(0);
            bytes = aRow.ColumnBlob(1);
          });
    if (!found) RaiseSystemError(ENOENT);
    // Another node may change the file at any time: its parts are not kept here.
    if (PartLength(aPartNum, aOffset, aPartSize, size) == 0) return nullptr;
    std::string part(bytes.begin(), bytes.end());
    return std::make_shared<const std::string>(aEncode ? (*aEncode)(part) : std::move(part));
  }
  fs::path found = ProfileFileName(aProfileName, false);
  TOpenProfiles::TOpened opened;
  try {
    opened = OpenProfiles().Open(ProfileFileName(aProfileName, false), found);
  } catch (...) {
    aPlace = found.string();
    throw;
  }
  aPlace = found.string();
  const std::int64_t count = PartLength(aPartNum, aOffset, aPartSize, opened.size);
  if (count == 0) return nullptr;
  if (aEncode == nullptr) return std::make_shared<const std::string>(ReadPart(*opened.handle, aOffset, count));
  if (auto kept = opened.warm->Find(aOffset, count)) return kept;
  auto text = std::make_shared<const std::string>((*aEncode)(ReadPart(*opened.handle, aOffset, count)));
  opened.warm->Keep(aOffset, count, text);
  return text;
}

std::int64_t TDBUsers::GetProfileSize(const std::string& Profilename) {
  constexpr const char* kOperation = "TDBUsers.GetProfileSize";
  WriteDebugPair(ESL_Debug, kOperation, Profilename);
  if (std::string reason = CheckProfileName(Profilename); !reason.empty()) {
    LogOperationMessage(kOperation, reason);
    return -1;
  }
  std::string place = FilePlace(Profilename);
  try {
    return ProfileFileSize(Profilename, place);
  } catch (const std::exception& e) {
    LogOperationMessage(kOperation, fmt::format("Unable to open profile file [{}] to get size: {}", place, e.what()),
                        ESL_Error);
    return -1;
  }
}

std::int64_t TDBUsers::ProfileFileSize(const std::string& aProfileName, std::string& aPlace) {
  if (IsPostgreSQL()) {
    std::optional<std::int64_t> size;
    Query(kProfileFileSize, {aProfileName}, [&](const TStatement& aRow) { size = aRow.ColumnInt64(0); });
    if (!size) RaiseSystemError(ENOENT);
    return *size;
  }
  fs::path found = ProfileFileName(aProfileName, false);
  std::optional<TFileHandle> handle;
  try {
    handle.emplace(OpenProfileForReading(ProfileFileName(aProfileName, false), found));
  } catch (...) {
    aPlace = found.string();
    throw;
  }
  aPlace = found.string();
  struct stat info {};
  if (::fstat(handle->Fd(), &info) != 0) RaiseSystemError(errno);
  return info.st_size;
}

}  // namespace vlm
