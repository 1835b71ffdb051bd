// The records that cross the wire between the service, the console and the outside
// callers. Field names are the JSON member names; declaration order is the order of
// every table that lists them. Each record is described once with Boost.Describe and
// that description drives the JSON form, the SQL binding and the grid columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "common/datetime.h"
#include "model/base_wrappers.h"

namespace vlm {

enum EStatusLevels : int32_t { ESL_Debug = 0, ESL_Info = 1, ESL_Warning = 2, ESL_Error = 3, ESL_Critical = 4 };
BOOST_DESCRIBE_ENUM(EStatusLevels, ESL_Debug, ESL_Info, ESL_Warning, ESL_Error, ESL_Critical)

enum ETimeLevel : int32_t { ETL_Seconds = 0, ETL_Minutes = 1, ETL_Hours = 2, ETL_Days = 3 };
BOOST_DESCRIBE_ENUM(ETimeLevel, ETL_Seconds, ETL_Minutes, ETL_Hours, ETL_Days)

// The message (StatusMessage of a status entry, ErrMsg of a history row) of the extra
// last entry of a listing cut at its limit.
inline constexpr const char* kLimitMarker = "$VLMS$LIMIT$MARKER";

enum EUploadStatus : int32_t { EUSFirstPart = 0, EUSFirstAndOnlyPart = 1, EUSPart = 2, EUSLastPart = 3, EUSAbort = 4 };
BOOST_DESCRIBE_ENUM(EUploadStatus, EUSFirstPart, EUSFirstAndOnlyPart, EUSPart, EUSLastPart, EUSAbort)

// One report of one run of a backup profile on a managed computer (58 fields). Split
// into a described base and a described derived part because a description holds at
// most 52 members; walk it with mod_inherited, which keeps the declaration order.
struct HistoryStructRecordA {
  std::string LoginUsername;
  std::string ProfileName;
  int32_t ProfileVersion = 0;
  std::string RunAsPartOfGroup;
  std::string ComputerName;
  std::string Username;
  TDateTime ThreadStartTime = 0;
  TDateTime ProfileStartTime = 0;
  TDateTime GroupStartTime = 0;
  bool Restore = false;
  int32_t ProfileType = 0;
  int32_t BackupType = 0;
  int32_t RunResult = 0;
  int32_t AbortReason = 0;
  std::string ErrMsg;
  int32_t FilesScannedCnt = 0;
  int32_t AllFilesChangedCnt = 0;
  int32_t HashChangedCnt = 0;
  int32_t FilesDestOnlyCnt = 0;
  int32_t FilesSrcOnlyCnt = 0;
  int32_t DateTimeCnt = 0;
  int32_t SizeCnt = 0;
  int32_t AttribCnt = 0;
  int32_t CaseCnt = 0;
  int32_t AllDirsChangedCnt = 0;
  int32_t DirsDestOnlyCnt = 0;
  int32_t DirsSrcOnlyCnt = 0;
  int32_t NoChangeCnt = 0;
  int32_t SkippedCnt = 0;
  int32_t PromptedCnt = 0;
  int32_t RenamedSrcCnt = 0;
  int32_t RenamedDestCnt = 0;
  int32_t DeletedSrcCnt = 0;
  int32_t DeletedDestCnt = 0;
  int32_t CopiedToDestCnt = 0;
  int32_t CopiedToSrcCnt = 0;
  int32_t MovedToDestCnt = 0;
  int32_t MovedToSrcCnt = 0;
  int32_t DateSrcCnt = 0;
  int32_t DateDestCnt = 0;
  int32_t AttribSrcCnt = 0;
  int32_t AttribDestCnt = 0;
  int32_t RestoredSrcVersionCnt = 0;
  int32_t RestoredDestVersionCnt = 0;
  int64_t BytesCopiedToSrc = 0;
  int64_t BytesCopiedToDest = 0;
  int64_t BytesDeletedFromSrc = 0;
  int64_t BytesDeletedFromDest = 0;
  int64_t BytesReplacedOnSrc = 0;
  int64_t BytesReplacedOnDest = 0;

  friend bool operator==(const HistoryStructRecordA&, const HistoryStructRecordA&) = default;
};
BOOST_DESCRIBE_STRUCT(HistoryStructRecordA, (),
                      (LoginUsername, ProfileName, ProfileVersion, RunAsPartOfGroup, ComputerName, Username,
                       ThreadStartTime, ProfileStartTime, GroupStartTime, Restore, ProfileType, BackupType, RunResult,
                       AbortReason, ErrMsg, FilesScannedCnt, AllFilesChangedCnt, HashChangedCnt, FilesDestOnlyCnt,
                       FilesSrcOnlyCnt, DateTimeCnt, SizeCnt, AttribCnt, CaseCnt, AllDirsChangedCnt, DirsDestOnlyCnt,
                       DirsSrcOnlyCnt, NoChangeCnt, SkippedCnt, PromptedCnt, RenamedSrcCnt, RenamedDestCnt,
                       DeletedSrcCnt, DeletedDestCnt, CopiedToDestCnt, CopiedToSrcCnt, MovedToDestCnt, MovedToSrcCnt,
                       DateSrcCnt, DateDestCnt, AttribSrcCnt, AttribDestCnt, RestoredSrcVersionCnt,
                       RestoredDestVersionCnt, BytesCopiedToSrc, BytesCopiedToDest, BytesDeletedFromSrc,
                       BytesDeletedFromDest, BytesReplacedOnSrc, BytesReplacedOnDest))

struct HistoryStructRecord : HistoryStructRecordA {
  int32_t CompressErrCnt = 0;
  int32_t CopyErrCnt = 0;
  int32_t HashErrCnt = 0;
  int32_t NonCritErrCnt = 0;
  int64_t PreFreeSrc = 0;
  int64_t PreFreeDest = 0;
  int32_t CloudType = 0;
  std::string CloudContainer;

  friend bool operator==(const HistoryStructRecord&, const HistoryStructRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(HistoryStructRecord, (HistoryStructRecordA),
                      (CompressErrCnt, CopyErrCnt, HashErrCnt, NonCritErrCnt, PreFreeSrc, PreFreeDest, CloudType,
                       CloudContainer))

struct UserStructRecord {
  std::string Username;
  std::string Description;
  std::string MD5Password;
  std::string ClearPassword;
  std::string Roles;
  std::string SecurityProfile;
  TDateTime LastLogin = 0;
  std::string LastAddress;
  friend bool operator==(const UserStructRecord&, const UserStructRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(UserStructRecord, (),
                      (Username, Description, MD5Password, ClearPassword, Roles, SecurityProfile, LastLogin,
                       LastAddress))

struct ConfigStructRecord {
  int32_t MaxThreads = 0;
  int32_t MaxSessions = 0;
  int32_t Port = 0;
  int32_t DeleteOlderThanDays = 0;
  int32_t DeleteStartTimeSecs = 0;
  int32_t DeleteEndTimeSecs = 0;
  TDateTime LastDBPruneTime = 0;
  bool DoDBBackup = false;
  int32_t BackupStartTimeSecs = 0;
  int32_t BackupEndTimeSecs = 0;
  TDateTime LastDBBackupTime = 0;
  friend bool operator==(const ConfigStructRecord&, const ConfigStructRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(ConfigStructRecord, (),
                      (MaxThreads, MaxSessions, Port, DeleteOlderThanDays, DeleteStartTimeSecs, DeleteEndTimeSecs,
                       LastDBPruneTime, DoDBBackup, BackupStartTimeSecs, BackupEndTimeSecs, LastDBBackupTime))

struct StatusStructRecord {
  TDateTime StatusTime = 0;
  std::string StatusMessage;
  EStatusLevels StatusLevel = ESL_Debug;
  friend bool operator==(const StatusStructRecord&, const StatusStructRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(StatusStructRecord, (), (StatusTime, StatusMessage, StatusLevel))

struct SecurityStructRecord {
  std::string ProfileName;
  std::string Description;
  bool AllAccess = false;
  bool CanCreateProfiles = false;
  bool CanDeleteProfiles = false;
  bool CanModifyProfiles = false;
  bool CanExportProfiles = false;
  bool CanImportProfiles = false;
  bool CanRenameProfiles = false;
  bool CanModifyGlobalSettings = false;
  bool CanModifyLoginSettings = false;
  bool CanRunProfilesManually = false;
  bool CanRunProfilesToRestore = false;
  friend bool operator==(const SecurityStructRecord&, const SecurityStructRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(SecurityStructRecord, (),
                      (ProfileName, Description, AllAccess, CanCreateProfiles, CanDeleteProfiles, CanModifyProfiles,
                       CanExportProfiles, CanImportProfiles, CanRenameProfiles, CanModifyGlobalSettings,
                       CanModifyLoginSettings, CanRunProfilesManually, CanRunProfilesToRestore))

struct ProfileStructRecord {
  std::string ProfileName;
  int32_t ProfileVersion = 0;
  std::string ProfileGUID;
  bool ImportSchedule = false;
  bool DeleteProfile = false;
  std::string ProfileDesc;
  friend bool operator==(const ProfileStructRecord&, const ProfileStructRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(ProfileStructRecord, (),
                      (ProfileName, ProfileVersion, ProfileGUID, ImportSchedule, DeleteProfile, ProfileDesc))

struct GroupStructRecord {
  std::string Name;
  std::string Description;
  friend bool operator==(const GroupStructRecord&, const GroupStructRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(GroupStructRecord, (), (Name, Description))

struct HostnameStructRecord {
  std::string Hostname;
  bool Allowed = false;
  friend bool operator==(const HostnameStructRecord&, const HostnameStructRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(HostnameStructRecord, (), (Hostname, Allowed))

struct IPAddressStructRecord {
  std::string IPAddress;
  bool Allowed = false;
  friend bool operator==(const IPAddressStructRecord&, const IPAddressStructRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(IPAddressStructRecord, (), (IPAddress, Allowed))

struct UniqueLYNXStructRecord {
  std::string UniqueID;
  std::string Description;
  std::string UserDescription;
  std::string FromIP;
  TDateTime LastAccessDate = 0;
  friend bool operator==(const UniqueLYNXStructRecord&, const UniqueLYNXStructRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(UniqueLYNXStructRecord, (), (UniqueID, Description, UserDescription, FromIP, LastAccessDate))

struct SessionStructRecord {
  std::string SessionID;
  std::string Username;
  std::string IPAddress;
  std::string Roles;
  friend bool operator==(const SessionStructRecord&, const SessionStructRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(SessionStructRecord, (), (SessionID, Username, IPAddress, Roles))

struct LoginResultRecord {
  bool IsAdmin = false;
  SecurityStructRecord Security;
  bool Success = false;
  friend bool operator==(const LoginResultRecord&, const LoginResultRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(LoginResultRecord, (), (IsAdmin, Security, Success))

// The two lists that a LoginExResultRecord may hold (the other named lists are in
// model/wrappers.h).
class ProfileArray : public TBaseClassObject<ProfileStructRecord> {};
class StringsArray : public TBaseClassObject<std::string> {};

struct LoginExResultRecord {
  bool IsAdmin = false;
  SecurityStructRecord Security;
  std::optional<ProfileArray> ManagedProfiles;  // absent: travels in ManagedProfilesStr
  std::optional<StringsArray> UsersProfiles;    // absent: travels in UsersProfilesStr
  bool Success = false;
  std::string ManagedProfilesStr;
  std::string UsersProfilesStr;
  friend bool operator==(const LoginExResultRecord&, const LoginExResultRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(LoginExResultRecord, (),
                      (IsAdmin, Security, ManagedProfiles, UsersProfiles, Success, ManagedProfilesStr,
                       UsersProfilesStr))

struct UploadProfileResultRecord {
  ProfileStructRecord ProfileDetails;
  std::string Result;
  friend bool operator==(const UploadProfileResultRecord&, const UploadProfileResultRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(UploadProfileResultRecord, (), (ProfileDetails, Result))

struct VersionRecord {
  int32_t Major = 0;
  int32_t Minor = 0;
  int32_t Release = 0;
  int32_t Build = 0;
  friend bool operator==(const VersionRecord&, const VersionRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(VersionRecord, (), (Major, Minor, Release, Build))

struct NewLYNXVersionRecord {
  std::string NewVersion;
  std::string InfoMsg;
  friend bool operator==(const NewLYNXVersionRecord&, const NewLYNXVersionRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(NewLYNXVersionRecord, (), (NewVersion, InfoMsg))

// One entry of the audit trail: a call that changes something, or a login, as the
// service answered it. AuditTime is UTC; Outcome is "success", "failed" or the error
// text the caller received (the limit marker on the extra last entry of a capped list).
struct AuditStructRecord {
  TDateTime AuditTime = 0;
  std::string Username;
  std::string IPAddress;
  std::string FunctionName;
  std::string Argument;
  std::string Outcome;
  friend bool operator==(const AuditStructRecord&, const AuditStructRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(AuditStructRecord, (), (AuditTime, Username, IPAddress, FunctionName, Argument, Outcome))

// The health of one computer and profile pair as the service learns it from the run
// history. State is "ok", "learning", "anomalous", "overdue" or "failing"; the times are
// UTC (0: none yet); Reason says in words why the pair is in its state (the limit
// marker on the extra last entry of a capped list).
struct FleetHealthStructRecord {
  std::string ComputerName;
  std::string ProfileName;
  std::string State;
  int32_t ExpectedIntervalMins = 0;
  TDateTime LastRunTime = 0;
  TDateTime LastSuccessTime = 0;
  int32_t FailedInARow = 0;
  int32_t RunsSeen = 0;
  int32_t LastRunResult = 0;
  std::string Reason;
  friend bool operator==(const FleetHealthStructRecord&, const FleetHealthStructRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(FleetHealthStructRecord, (),
                      (ComputerName, ProfileName, State, ExpectedIntervalMins, LastRunTime, LastSuccessTime,
                       FailedInARow, RunsSeen, LastRunResult, Reason))

}  // namespace vlm
