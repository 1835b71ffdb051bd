// Which database the stores keep their data in, and the SQL that differs between the two
// back ends where it can be derived instead of written twice.
//
// The setting "Database" of [VLMServiceV2]: empty or "sqlite" keeps every store in its
// own SQLite file in the data folder; a PostgreSQL connection URI ("postgresql://..." or
// "postgres://...", libpq's form: host, port, database, user, and options such as
// sslmode) keeps the stores that run there in that database. Anything else is refused
// when the stores connect.
//
// SQL kept once for both back ends is written in SQLite's form with "?" parameters;
// PostgreSqlStatementText turns it into PostgreSQL's ($1, $2, ...). SQL that differs in
// more than that is kept side by side in the store (TDBBase::SQLFor).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vlm {

enum class EDBBackend { SQLite, PostgreSQL };

inline constexpr std::string_view kDatabaseSetting = "Database";

struct TDatabaseChoice {
  EDBBackend Backend = EDBBackend::SQLite;
  std::string ConnectionURI;  // PostgreSQL only
};

// The accepted form of a PostgreSQL connection, as the messages name it.
inline constexpr std::string_view kPostgreSqlURIForm = "a PostgreSQL connection URI (postgresql://...)";

// The URI without the blanks around it when aValue is a PostgreSQL connection URI (its
// scheme "postgresql://" or "postgres://" in any letter case), else nothing.
std::optional<std::string> PostgreSqlURI(std::string_view aValue);

// The choice a value of the setting makes; raises std::runtime_error naming the
// accepted forms (never the value: it may hold a password).
TDatabaseChoice ParseDatabaseSetting(std::string_view aValue);
// The choice of the settings file (read anew at every call).
TDatabaseChoice ConfiguredDatabase();

// A statement in SQLite's form as PostgreSQL takes it: each "?" outside quotes and
// comments becomes $1, $2, ... in order, and "BEGIN IMMEDIATE" becomes "BEGIN" (a
// PostgreSQL transaction takes its row locks as it writes).
struct TPostgreSqlText {
  std::string Text;
  int Parameters = 0;  // how many "?" there were
};
TPostgreSqlText PostgreSqlStatementText(std::string_view aSQL);

// A column definition of a described table in PostgreSQL's words: INTEGER is BIGINT (a
// SQLite integer has 64 bits), DOUBLE is DOUBLE PRECISION, BLOB is BYTEA, and a text
// compared without regard to case (TEXT COLLATE NOCASE) is CITEXT. Constraints stay.
std::string PostgreSqlColumnDefinition(std::string_view aDefinition);

// A column's name as a quoted CREATE TABLE of PostgreSQL gives it: folded to lower case,
// as PostgreSQL folds the unquoted names of every other statement.
std::string PostgreSqlColumnName(std::string_view aName);

}  // namespace vlm
