// The register of remote agent instances "uniqueLYNX.db": one row per instance ID with the
// description the agent sends, an administrator's note, the address it last came from and
// when (UTC, as a Julian day number). IDs compare without regard to letter case.
//
// Agents register or refresh themselves when they verify their credentials; administrators
// list, annotate and remove instances.
//
// With a PostgreSQL database (setting "Database") the register is kept there (table
// UniqueLYNX), and so is the agent installer that the service hands out, so that every
// node hands out the same bytes: table VLMAgentInstaller holds its size, MD5 digest and
// file version (one row at most), VLMAgentInstallerPart its bytes in parts of
// kInstallerPartSize. On SQLite the installer stays a file of the data folder
// (service/functions/lynx_installer.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/records.h"
#include "model/wrappers.h"
#include "service/stores/db_base.h"

namespace vlm {

inline constexpr const char* kUniqueLYNXFileName = "uniqueLYNX.db";

class TDBUniqueLYNX : public TDBBase {
 public:
  TDBUniqueLYNX();

  // Base connect, then the table when asked for or when the file was new.
  std::string Connect(bool aCreateTables) override;

  // Inserts the instance (UniqueID, Description, FromIP) stamped with the current UTC
  // time; the administrator's note stays NULL. Empty on success, else a message; a full
  // disk raises EVLMDiskFull.
  std::string AddUniqueID(const UniqueLYNXStructRecord& Details);
  // Registers a new instance or refreshes a known one, atomically with respect to other
  // registrations (of every node, on PostgreSQL): empty on success (a refresh always
  // counts as success), else the insert's message.
  std::string RegisterUniqueID(const UniqueLYNXStructRecord& Details);
  // Refreshes Description, FromIP and the time of a known instance; true when a row changed.
  bool UpdateUniqueID(const UniqueLYNXStructRecord& Details);
  // Sets the administrator's note. Empty on success, else a message.
  std::string UpdateUserDescr(std::string_view UniqueID, std::string_view UserDescr);
  bool UniqueIDExists(std::string_view UniqueID);
  // True when the statement ran, whether or not a row matched.
  bool DeleteUniqueID(std::string_view UniqueID);
  // All instances in the database's order; LastAccessDate in UTC, a NULL note reads as
  // empty. A failure is logged and raised again.
  UniqueLYNXArray GetUniqueIDs();

  // ---- the agent installer (PostgreSQL only) ----
  static constexpr std::int64_t kInstallerPartSize = 256 * 1024;
  struct TStoredInstaller {
    std::int64_t Size = 0;
    std::string MD5Hash;  // 32 upper-case hexadecimal digits
    std::string Version;  // "1.2.3.4"; empty when the file has no version
  };
  // True when the installer is kept in the database rather than in the data folder.
  bool KeepsInstaller() const noexcept { return IsPostgreSQL(); }
  // Replaces the stored installer by the bytes of aFile, in one transaction (a node that
  // reads meanwhile still reads the previous one whole). Raises on failure.
  void StoreInstaller(const std::filesystem::path& aFile, std::string_view aMD5Hash, std::string_view aVersion);
  // The stored installer; nothing when none is stored. Raises on failure.
  std::optional<TStoredInstaller> StoredInstaller();
  // Up to aCount bytes of the stored installer from aOffset (fewer where it ends). Raises
  // on failure.
  std::string ReadInstaller(std::int64_t aOffset, std::int64_t aCount);
};

namespace DBUniqueLYNX {
// Creates and connects the single store (creating its table); aError receives Connect's
// text. The instance stays in place even on an error.
void DBConnect(std::string& aError);
void DBDisconnect();
// The single instance (null when not connected).
std::shared_ptr<TDBUniqueLYNX> Instance();
}  // namespace DBUniqueLYNX

// The way the rest of the service reaches the single instance.
class TDBUniqueLYNX2 {
 public:
  // Registers a new instance or refreshes a known one, atomically with respect to other
  // registrations: empty on success (a refresh always counts as success), else the
  // insert's message.
  static std::string AddUniqueID(const UniqueLYNXStructRecord& Details);
  static std::string UpdateUserDescr(std::string_view UniqueID, std::string_view UserDescr);
  static bool DeleteUniqueID(std::string_view UniqueID);
  static UniqueLYNXArray GetUniqueIDs();
};

}  // namespace vlm
