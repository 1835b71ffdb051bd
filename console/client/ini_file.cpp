/*
 * Reads and changes single values of an INI file, converting between QString at the interface and
 * UTF-8 in the document model. Each call parses the whole file afresh, and a write puts the
 * complete text back, so an object holds nothing but the file name.
 */
#include "console/client/ini_file.h"

#include "model/ini_file.h"

#include <QFile>
#include <QSaveFile>

#include <stdexcept>

namespace vlm {

namespace {

std::string Utf8(const QString& aText) { return aText.toStdString(); }

}  // namespace

TIniFile::TIniFile(QString aFilename) : FFilename(std::move(aFilename)) {}

IniDocument TIniFile::Read() const {
  QFile file(FFilename);
  // A file that cannot be opened, such as one not yet created, counts as an empty document, so
  // reads yield their defaults.
  if (!file.open(QIODevice::ReadOnly)) return IniDocument{};
  const QByteArray text = file.readAll();
  return ParseIni(std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

QString TIniFile::ReadString(const QString& aSection, const QString& aKey, const QString& aDefault) const {
  const auto value = Read().Get(Utf8(aSection), Utf8(aKey));
  return value ? QString::fromStdString(*value) : aDefault;
}

bool TIniFile::ValueExists(const QString& aSection, const QString& aKey) const {
  return Read().Has(Utf8(aSection), Utf8(aKey));
}

void TIniFile::WriteString(const QString& aSection, const QString& aKey, const QString& aValue) {
  IniDocument doc = Read();
  doc.Set(Utf8(aSection), Utf8(aKey), Utf8(aValue));
  const std::string text = doc.ToString();

  QSaveFile file(FFilename);
  if (!file.open(QIODevice::WriteOnly)) {
    throw std::runtime_error(QStringLiteral("Cannot write %1: %2").arg(FFilename, file.errorString()).toStdString());
  }
  // Restricts the temporary file before the text goes in, not only after commit() has renamed it
  // into place.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  file.write(text.data(), static_cast<qint64>(text.size()));
  // QSaveFile remembers a failed write(), so commit() reports that too and leaves the old file in
  // place.
  if (!file.commit()) {
    throw std::runtime_error(QStringLiteral("Cannot write %1: %2").arg(FFilename, file.errorString()).toStdString());
  }
}

}  // namespace vlm
