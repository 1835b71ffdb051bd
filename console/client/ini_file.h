#pragma once

#include <QString>

namespace vlm {

class IniDocument;

// An INI file that is read from disk on every access and written through on every
// change, so that several objects on the same file always agree and nothing waits in
// a cache. The text follows the model's INI document rules (model/ini_file.h). Each
// write replaces the file atomically and leaves it readable by its owner only.
class TIniFile {
 public:
  explicit TIniFile(QString aFilename);

  const QString& Filename() const { return FFilename; }

  // The value, or aDefault when the section or key is missing.
  QString ReadString(const QString& aSection, const QString& aKey, const QString& aDefault) const;
  bool ValueExists(const QString& aSection, const QString& aKey) const;
  // Throws std::runtime_error when the file cannot be written.
  void WriteString(const QString& aSection, const QString& aKey, const QString& aValue);

 private:
  IniDocument Read() const;

  QString FFilename;
};

}  // namespace vlm
