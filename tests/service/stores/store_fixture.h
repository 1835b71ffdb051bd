// A fresh service data folder per test: the stores' files and the debug log go into a
// temporary folder that is removed afterwards. TBackendStoreTest runs a test on each
// store back end: SQLite files in that folder, and a schema of its own in the private
// PostgreSQL cluster (tests/support/pg_cluster.h), skipped when PostgreSQL is missing.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "common/text.h"
#include "model/service_settings.h"
#include "service/log/debug_log.h"
#include "service/log/service_paths.h"
#include "service/stores/db_backend.h"
#include "tests/support/pg_cluster.h"

namespace vlm::test {

class TStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    FFolder = std::filesystem::temp_directory_path() /
              ("vlm-stores-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(FFolder);
    std::filesystem::create_directories(FFolder);
    SetServiceDataFolder(FFolder);
    SetDebugLogFolder(FFolder);
  }

  void TearDown() override {
    CloseDebugLog();
    std::error_code ignored;
    std::filesystem::remove_all(FFolder, ignored);
  }

  std::filesystem::path File(const std::string& aName) const { return FFolder / aName; }

  // The debug log as UTF-8 text.
  std::string DebugLog() const {
    std::string bytes;
    if (FILE* f = std::fopen((FFolder / kDebugLogFileName).c_str(), "rb")) {
      char buffer[65536];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
      std::fclose(f);
    }
    std::u16string units(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
      units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return Utf16ToUtf8(units);
  }

  // How often aText occurs in the debug log.
  int DebugLogCount(const std::string& aText) const {
    const std::string log = DebugLog();
    int count = 0;
    for (size_t pos = log.find(aText); pos != std::string::npos; pos = log.find(aText, pos + 1)) ++count;
    return count;
  }

  std::filesystem::path FFolder;
};

class TBackendStoreTest : public TStoreTest, public ::testing::WithParamInterface<EDBBackend> {
 protected:
  void SetUp() override {
    TStoreTest::SetUp();
    SetSettingsFile(File("settings.ini"));
    if (GetParam() != EDBBackend::PostgreSQL) return;
    if (TPgCluster::Shared() == nullptr) GTEST_SKIP() << "PostgreSQL: " << TPgCluster::UnavailableReason();
    UseFreshStorage();
  }

  bool OnPostgreSql() const { return GetParam() == EDBBackend::PostgreSQL; }

  // Starts a store over as if it had never kept anything: its file goes, or (PostgreSQL)
  // the stores move to a new, empty schema.
  void UseFreshStorage(const std::string& aFileName = {}) {
    if (!OnPostgreSql()) {
      if (!aFileName.empty()) std::filesystem::remove(File(aFileName));
      return;
    }
    const std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    std::string database = "vlm";
    for (char c : suite) database += std::isalnum(static_cast<unsigned char>(c)) ? LowerASCII(c) : '_';
    TServiceSettings::WriteText(kDatabaseSetting, TPgCluster::Shared()->FreshSchema(database));
  }
};

inline std::string BackendName(const ::testing::TestParamInfo<EDBBackend>& aInfo) {
  return aInfo.param == EDBBackend::PostgreSQL ? "PostgreSQL" : "SQLite";
}

// Runs the tests of a TBackendStoreTest suite on both back ends.
#define VLM_ON_BOTH_BACKENDS(Suite)                                                                        \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values(EDBBackend::SQLite, EDBBackend::PostgreSQL), \
                           test::BackendName)

// A second connection to a store's file, as another process would hold it.
class TOtherConnection {
 public:
  explicit TOtherConnection(const std::filesystem::path& aPath) {
    if (sqlite3_open_v2(aPath.c_str(), &FDB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "cannot open " << aPath;
  }
  ~TOtherConnection() { sqlite3_close_v2(FDB); }
  TOtherConnection(const TOtherConnection&) = delete;
  TOtherConnection& operator=(const TOtherConnection&) = delete;

  void Exec(const std::string& aSQL) {
    char* error = nullptr;
    if (sqlite3_exec(FDB, aSQL.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << aSQL << ": " << (error ? error : "?");
      sqlite3_free(error);
    }
  }
  long long Scalar(const std::string& aSQL) {
    sqlite3_stmt* stmt = nullptr;
    long long value = -1;
    if (sqlite3_prepare_v2(FDB, aSQL.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      value = sqlite3_column_int64(stmt, 0);
    else
      ADD_FAILURE() << aSQL << ": " << sqlite3_errmsg(FDB);
    sqlite3_finalize(stmt);
    return value;
  }
  sqlite3* Handle() const { return FDB; }

 private:
  sqlite3* FDB = nullptr;
};

}  // namespace vlm::test
