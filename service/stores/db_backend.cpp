/*
 * Picks the database back end from the service's setting and rewrites SQL kept in SQLite's form
 * for PostgreSQL. The setting's text is trimmed and tried as SQLite first, then as a PostgreSQL
 * URI, and a text that fits neither raises. The rewriting works on the text without parsing SQL:
 * statements are scanned for parameters, and column definitions are replaced word by word. No
 * state is kept between calls.
 */
#include "service/stores/db_backend.h"

#include <fmt/format.h>

#include <cctype>
#include <stdexcept>
#include <vector>

#include "common/text.h"
#include "model/service_settings.h"

namespace vlm {

std::optional<std::string> PostgreSqlURI(std::string_view aValue) {
  const std::string_view value = Trim(aValue);
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (value.size() >= scheme.size() && SameTextASCII(value.substr(0, scheme.size()), scheme))
      return std::string(value);
  }
  return std::nullopt;
}

TDatabaseChoice ParseDatabaseSetting(std::string_view aValue) {
  const std::string_view value = Trim(aValue);
  if (value.empty() || SameTextASCII(value, "sqlite")) return {};
  if (auto uri = PostgreSqlURI(value)) return {EDBBackend::PostgreSQL, std::move(*uri)};
  throw std::runtime_error(fmt::format("The setting {} of [{}] must be empty, \"sqlite\" or {}", kDatabaseSetting,
                                       kSettingsSection, kPostgreSqlURIForm));
}

TDatabaseChoice ConfiguredDatabase() {
  return ParseDatabaseSetting(TServiceSettings::ReadText(kDatabaseSetting).value_or(""));
}

TPostgreSqlText PostgreSqlStatementText(std::string_view aSQL) {
  std::string_view trimmed = aSQL;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  // Trailing semicolons go as well, so that "BEGIN IMMEDIATE;" is recognised too. The trimmed text
  // serves this comparison alone; the scan below copies aSQL with its blanks and semicolons.
  while (!trimmed.empty() && (std::isspace(static_cast<unsigned char>(trimmed.back())) || trimmed.back() == ';'))
    trimmed.remove_suffix(1);
  if (SameTextASCII(trimmed, "BEGIN IMMEDIATE")) return {"BEGIN", 0};

  std::string text;
  text.reserve(aSQL.size() + 16);
  int parameter = 0;
  for (std::size_t i = 0; i < aSQL.size(); ++i) {
    const char c = aSQL[i];
    if (c == '\'' || c == '"') {
      // A quoted text or name, with its doubled quotes, is copied as it stands.
      const std::size_t end = aSQL.find(c, i + 1);
      // A doubled quote needs no case of its own: 'it''s' is copied as 'it' and then 's', which
      // gives the same text. Without a closing quote the rest of the statement is copied.
      const std::size_t stop = end == std::string_view::npos ? aSQL.size() : end + 1;
      text.append(aSQL.substr(i, stop - i));
      // The loop's own ++i then lands on the first character after the quoted part.
      i = stop - 1;
    } else if (c == '-' && i + 1 < aSQL.size() && aSQL[i + 1] == '-') {
      const std::size_t end = aSQL.find('\n', i);
      const std::size_t stop = end == std::string_view::npos ? aSQL.size() : end + 1;
      text.append(aSQL.substr(i, stop - i));
      i = stop - 1;
    } else if (c == '/' && i + 1 < aSQL.size() && aSQL[i + 1] == '*') {
      const std::size_t end = aSQL.find("*/", i + 2);
      const std::size_t stop = end == std::string_view::npos ? aSQL.size() : end + 2;
      text.append(aSQL.substr(i, stop - i));
      i = stop - 1;
    } else if (c == '?') {
      // Numbers start at 1 in order of appearance, so "a = ? AND b = ?" becomes "a = $1 AND b =
      // $2" and the values keep their order.
      text += fmt::format("${}", ++parameter);
    } else {
      text += c;
    }
  }
  return {std::move(text), parameter};
}

namespace {

// The definition's words, split at blanks.
std::vector<std::string> Words(std::string_view aText) {
  std::vector<std::string> words;
  std::string word;
  for (char c : aText) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

}  // namespace

std::string PostgreSqlColumnDefinition(std::string_view aDefinition) {
  const std::vector<std::string> words = Words(aDefinition);
  std::vector<std::string> result;
  bool caseless = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The pair is dropped whatever the type, but it changes the type of TEXT alone: "TEXT COLLATE
    // NOCASE NOT NULL" becomes "CITEXT NOT NULL".
    if (i + 1 < words.size() && SameTextASCII(words[i], "COLLATE") && SameTextASCII(words[i + 1], "NOCASE")) {
      caseless = true;
      ++i;
      continue;
    }
    result.push_back(words[i]);
  }
  if (!result.empty()) {
    // The first word is taken for the type; the constraints after it keep their order, and a type
    // not listed here stays as written.
    std::string& type = result.front();
    if (SameTextASCII(type, "INTEGER") || SameTextASCII(type, "INT"))
      type = "BIGINT";
    else if (SameTextASCII(type, "DOUBLE") || SameTextASCII(type, "REAL") || SameTextASCII(type, "FLOAT"))
      type = "DOUBLE PRECISION";
    else if (SameTextASCII(type, "BLOB"))
      type = "BYTEA";
    else if (caseless && SameTextASCII(type, "TEXT"))
      type = "CITEXT";
  }
  std::string definition;
  for (const std::string& word : result) definition += (definition.empty() ? "" : " ") + word;
  return definition;
}

std::string PostgreSqlColumnName(std::string_view aName) {
  std::string name(aName);
  for (char& c : name) c = LowerASCII(c);
  return name;
}

}  // namespace vlm
