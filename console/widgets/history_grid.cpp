/*
 * Turns history records into grid cells: code tables supply texts, counts and byte totals become
 * numbers in the locale's format, and the remaining fields keep the base model's rendering. The
 * constructor walks the record's fields once and gives columns their headers and, where needed, a
 * function from record to cell. RecordCell fetches a whole column through the base class on first
 * use and then answers from that cache, which is emptied when a model reset begins. data() lays
 * the marks of a failed run over what the base class returns.
 */
#include "console/widgets/history_grid.h"

#include "console/client/display_texts.h"
#include "console/widgets/grid_marks.h"
#include "model/records.h"

#include <QCoreApplication>
#include <QHash>
#include <QLocale>

#include <array>
#include <cstdint>
#include <type_traits>

namespace vlm {

namespace {

QString Tr(const char* aText) { return QCoreApplication::translate("THistory", aText); }

QString Unknown(int aCode) { return Tr("Unknown (%1)").arg(aCode); }

// Texts of a code table by code; a code not listed shows Unknown (code).
template <size_t N>
QString CodeText(const std::array<const char*, N>& aTexts, int aFirst, int aCode) {
  // The lower bound is tested first, so the subtraction that follows cannot go negative. With the
  // backup types, which start at 1, code 3 gives index 2, "Differential", while 0 and 4 fall
  // outside and show "Unknown (0)" and "Unknown (4)".
  if (aCode < aFirst || aCode - aFirst >= static_cast<int>(N)) return Unknown(aCode);
  return Tr(aTexts[static_cast<size_t>(aCode - aFirst)]);
}

// The position in the table is the code, counted from 0: code 0 is "User" and code 16 is the last
// entry. An entry put in the middle would shift the text of every code after it, so new reasons
// belong at the end.
constexpr std::array<const char*, 17> kAbortReasons = {
    QT_TRANSLATE_NOOP("THistory", "User"),
    QT_TRANSLATE_NOOP("THistory", "Time-up"),
    QT_TRANSLATE_NOOP("THistory", "Program Closed"),
    QT_TRANSLATE_NOOP("THistory", "All Profiles Stopped"),
    QT_TRANSLATE_NOOP("THistory", "Windows Shutdown"),
    QT_TRANSLATE_NOOP("THistory", "Group Stopped"),
    QT_TRANSLATE_NOOP("THistory", "Script"),
    QT_TRANSLATE_NOOP("THistory", "Too many files would be deleted"),
    QT_TRANSLATE_NOOP("THistory", "Burn Failure"),
    QT_TRANSLATE_NOOP("THistory", "Already Running"),
    QT_TRANSLATE_NOOP("THistory", "User (Other Process)"),
    QT_TRANSLATE_NOOP("THistory", "Low Disk Space"),
    QT_TRANSLATE_NOOP("THistory", "Too many files would be updated"),
    QT_TRANSLATE_NOOP("THistory", "User (Velmora Monitor)"),
    QT_TRANSLATE_NOOP("THistory", "User (Velmora Monitor - Other Process)"),
    QT_TRANSLATE_NOOP("THistory", "Too many files would be copied/deleted"),
    QT_TRANSLATE_NOOP("THistory", "Not running in the correct elevation state"),
};

constexpr std::array<const char*, 3> kBackupTypes = {
    QT_TRANSLATE_NOOP("THistory", "Full"),
    QT_TRANSLATE_NOOP("THistory", "Incremental"),
    QT_TRANSLATE_NOOP("THistory", "Differential"),
};

// Cloud types 1 to 23.
constexpr std::array<const char*, 23> kCloudTypes = {
    "S3",
    "Azure",
    QT_TRANSLATE_NOOP("THistory", "Dropbox (Legacy)"),
    "GDrive",
    QT_TRANSLATE_NOOP("THistory", "OneDrive (Legacy)"),
    "Box",
    QT_TRANSLATE_NOOP("THistory", "CloudDrive (Legacy)"),
    "SugarSync",
    "Office 365",
    "Rackspace",
    "Backblaze",
    "Dropbox",
    "OneDrive",
    QT_TRANSLATE_NOOP("THistory", "OneDrive Business"),
    "SharePoint",
    QT_TRANSLATE_NOOP("THistory", "Google Storage"),
    "hubiC",
    "WebDAV",
    "Egnyte",
    "ShareFile",
    "pCloud",
    QT_TRANSLATE_NOOP("THistory", "OneDrive Business"),
    "SharePoint",
};

// The console's column headers by field name.
const QHash<QString, const char*>& Headers() {
  // Built on the first call and shared by later ones. The values are untranslated literals; the
  // constructor translates them when it sets up the columns, so a language change does not reach a
  // model that already exists. The keys must match the field descriptors' names exactly, including
  // case.
  static const QHash<QString, const char*> headers = {
      {"LoginUsername", QT_TRANSLATE_NOOP("THistory", "Login Username")},
      {"ProfileName", QT_TRANSLATE_NOOP("THistory", "Profile")},
      {"ProfileVersion", QT_TRANSLATE_NOOP("THistory", "Profile Version")},
      {"RunAsPartOfGroup", QT_TRANSLATE_NOOP("THistory", "Part of Group?")},
      {"ComputerName", QT_TRANSLATE_NOOP("THistory", "Computer Name")},
      {"Username", QT_TRANSLATE_NOOP("THistory", "Username")},
      {"ThreadStartTime", QT_TRANSLATE_NOOP("THistory", "Thread Start Time")},
      {"ProfileStartTime", QT_TRANSLATE_NOOP("THistory", "Profile Start Time")},
      {"GroupStartTime", QT_TRANSLATE_NOOP("THistory", "Group Start Time")},
      {"Restore", QT_TRANSLATE_NOOP("THistory", "Restore?")},
      {"ProfileType", QT_TRANSLATE_NOOP("THistory", "Profile Type")},
      {"BackupType", QT_TRANSLATE_NOOP("THistory", "Backup Type")},
      {"RunResult", QT_TRANSLATE_NOOP("THistory", "Run Result")},
      {"AbortReason", QT_TRANSLATE_NOOP("THistory", "Abort Reason")},
      {"ErrMsg", QT_TRANSLATE_NOOP("THistory", "Error Message")},
      {"FilesScannedCnt", QT_TRANSLATE_NOOP("THistory", "Files Scanned")},
      {"AllFilesChangedCnt", QT_TRANSLATE_NOOP("THistory", "Files Changed")},
      {"HashChangedCnt", QT_TRANSLATE_NOOP("THistory", "Hash Changed")},
      {"FilesDestOnlyCnt", QT_TRANSLATE_NOOP("THistory", "Files Destination Only")},
      {"FilesSrcOnlyCnt", QT_TRANSLATE_NOOP("THistory", "Files Source Only")},
      {"DateTimeCnt", QT_TRANSLATE_NOOP("THistory", "Files Date and Time Difference")},
      {"SizeCnt", QT_TRANSLATE_NOOP("THistory", "Files Size Difference")},
      {"AttribCnt", QT_TRANSLATE_NOOP("THistory", "Files Attribute Difference")},
      {"CaseCnt", QT_TRANSLATE_NOOP("THistory", "Case Difference")},
      {"AllDirsChangedCnt", QT_TRANSLATE_NOOP("THistory", "Directories Changed")},
      {"DirsDestOnlyCnt", QT_TRANSLATE_NOOP("THistory", "Directories Destination Only")},
      {"DirsSrcOnlyCnt", QT_TRANSLATE_NOOP("THistory", "Directories Source Only")},
      {"NoChangeCnt", QT_TRANSLATE_NOOP("THistory", "Files Unchanged")},
      {"SkippedCnt", QT_TRANSLATE_NOOP("THistory", "Files Skipped")},
      {"PromptedCnt", QT_TRANSLATE_NOOP("THistory", "Prompts")},
      {"RenamedSrcCnt", QT_TRANSLATE_NOOP("THistory", "Source Renamed")},
      {"RenamedDestCnt", QT_TRANSLATE_NOOP("THistory", "Destination Renamed")},
      {"DeletedSrcCnt", QT_TRANSLATE_NOOP("THistory", "Source Deleted")},
      {"DeletedDestCnt", QT_TRANSLATE_NOOP("THistory", "Destination Deleted")},
      {"CopiedToDestCnt", QT_TRANSLATE_NOOP("THistory", "Copied to Destination")},
      {"CopiedToSrcCnt", QT_TRANSLATE_NOOP("THistory", "Copied to Source")},
      {"MovedToDestCnt", QT_TRANSLATE_NOOP("THistory", "Moved to Destination")},
      {"MovedToSrcCnt", QT_TRANSLATE_NOOP("THistory", "Moved to Source")},
      {"DateSrcCnt", QT_TRANSLATE_NOOP("THistory", "Source File Date Changed")},
      {"DateDestCnt", QT_TRANSLATE_NOOP("THistory", "Destination File Date Changed")},
      {"AttribSrcCnt", QT_TRANSLATE_NOOP("THistory", "Source File Attribs Changed")},
      {"AttribDestCnt", QT_TRANSLATE_NOOP("THistory", "Destination File Attribs Changed")},
      {"RestoredSrcVersionCnt", QT_TRANSLATE_NOOP("THistory", "Source Versions Restored")},
      {"RestoredDestVersionCnt", QT_TRANSLATE_NOOP("THistory", "Destination Versions Restored")},
      {"BytesCopiedToSrc", QT_TRANSLATE_NOOP("THistory", "Bytes Copied to Source")},
      {"BytesCopiedToDest", QT_TRANSLATE_NOOP("THistory", "Bytes Copied to Destination")},
      {"BytesDeletedFromSrc", QT_TRANSLATE_NOOP("THistory", "Bytes Deleted from Source")},
      {"BytesDeletedFromDest", QT_TRANSLATE_NOOP("THistory", "Bytes Deleted from Destination")},
      {"BytesReplacedOnSrc", QT_TRANSLATE_NOOP("THistory", "Bytes Replaced on Source")},
      {"BytesReplacedOnDest", QT_TRANSLATE_NOOP("THistory", "Bytes Replaced on Destination")},
      {"CompressErrCnt", QT_TRANSLATE_NOOP("THistory", "Compression Errors")},
      {"CopyErrCnt", QT_TRANSLATE_NOOP("THistory", "Copy Errors")},
      {"HashErrCnt", QT_TRANSLATE_NOOP("THistory", "Hashing Errors")},
      {"NonCritErrCnt", QT_TRANSLATE_NOOP("THistory", "Warnings")},
      {"PreFreeSrc", QT_TRANSLATE_NOOP("THistory", "Bytes Free on Source")},
      {"PreFreeDest", QT_TRANSLATE_NOOP("THistory", "Bytes Free on Destination")},
      {"CloudType", QT_TRANSLATE_NOOP("THistory", "Cloud Type")},
      {"CloudContainer", QT_TRANSLATE_NOOP("THistory", "Cloud Container")},
  };
  return headers;
}

constexpr Qt::Alignment kRight = Qt::AlignRight | Qt::AlignVCenter;

// Fills the text alone. That is enough for the columns using it, which sort by text and not by a
// value kept with the cell.
TGridCell TextCell(const QString& aText) { return TGridCell{aText, {}, {}}; }

}  // namespace

QString AbortReasonText(int aAbortReason) { return CodeText(kAbortReasons, 0, aAbortReason); }

QString BackupTypeText(int aBackupType) { return CodeText(kBackupTypes, 1, aBackupType); }

// Types 14 and 22 share one text, as do 15 and 23, so the grid does not tell them apart, neither
// on show nor when sorting. Type 0 lies before the table and shows "Unknown (0)".
QString CloudTypeText(int aCloudType) { return CodeText(kCloudTypes, 1, aCloudType); }

// Decides whether the AbortReason column shows anything. The check matters because reason 0 is a
// real entry, "User": without it, a run that was not aborted but holds 0 in that field would read
// as stopped by the user.
bool RunResultHasAbortReason(int aRunResult) {
  switch (aRunResult) {
    case 6:
    case 9:
    case 12:
    case 23:
    case 24:
      return true;
    default:
      return false;
  }
}

// In an English locale 1234567 becomes "1,234,567", while 0 and -1 both become "0".
QString HistoryNumberText(qint64 aValue) { return aValue < 1 ? QStringLiteral("0") : QLocale().toString(aValue); }

THistoryGridModel::THistoryGridModel(QObject* aParent) : TRecordGridModel<HistoryStructRecord>(aParent) {
  using R = HistoryStructRecord;
  // The lambda is run for the record's fields, each with its own descriptor type, so the field's
  // type F is known at compile time while its name is compared at run time. The tests by name come
  // before the tests by type: a code held in an int32_t would otherwise be formatted as a count.
  // Columns are looked up by field name, so the base class must have them in place before this
  // runs.
  ForEachFieldDescriptor<R>([&](auto D) {
    using F = std::remove_cvref_t<decltype(std::declval<const R&>().*D.pointer)>;
    const QString name = QString::fromLatin1(D.name);
    // A field without an entry in the table shows its raw field name, so a field added to the
    // record still gets a usable header.
    const char* headerText = Headers().value(name, nullptr);
    const QString header = headerText ? Tr(headerText) : name;
    // Copied into a local so that the cell functions below can capture it by value; they run long
    // after this descriptor is gone.
    const auto pointer = D.pointer;
    if (name == QLatin1String("ProfileType")) {
      SetColumn(name, header, TGridSort::TextNoCase,
                [](const R& r) { return TextCell(ProfileTypeText(r.ProfileType, false)); });
    } else if (name == QLatin1String("BackupType")) {
      SetColumn(name, header, TGridSort::TextNoCase, [](const R& r) { return TextCell(BackupTypeText(r.BackupType)); });
    } else if (name == QLatin1String("RunResult")) {
      SetColumn(name, header, TGridSort::TextNoCase, [](const R& r) { return TextCell(RunResultText(r.RunResult)); });
    } else if (name == QLatin1String("AbortReason")) {
      // An empty text, not "Unknown", stands for a run without a reason, so these rows sort
      // together.
      SetColumn(name, header, TGridSort::TextNoCase, [](const R& r) {
        return TextCell(RunResultHasAbortReason(r.RunResult) ? AbortReasonText(r.AbortReason) : QString());
      });
    } else if (name == QLatin1String("CloudType")) {
      SetColumn(name, header, TGridSort::TextNoCase, [](const R& r) { return TextCell(CloudTypeText(r.CloudType)); });
    } else if (name == QLatin1String("ProfileVersion")) {
      // Only the header is replaced. Caught by name so that a version number is not treated as a
      // count and given thousands separators.
      SetHeader(ColumnOf(name), header);
    } else if constexpr (std::is_same_v<F, int32_t>) {
      // Counts: formatted, sorted by the number kept with the cell.
      SetColumn(
          name, header, TGridSort::Object,
          [pointer](const R& r) {
            // Widened to qint64 so that both integer branches keep the same kind of sort value.
            // The value goes in unclamped: -1 and 0 look alike in the grid but remain different as
            // sort keys.
            const qint64 v = r.*pointer;
            return TGridCell{HistoryNumberText(v), v, {}};
          },
          kRight);
    } else if constexpr (std::is_same_v<F, int64_t>) {
      // Byte totals: shown readable, sorted by their value; the cell's text (the
      // exact number) is what the tooltip tells and the export writes.
      SetColumn(
          name, header, TGridSort::Object,
          [pointer](const R& r) {
            const qint64 v = r.*pointer;
            return TGridCell{HistoryNumberText(v), v, {}};
          },
          kRight);
      SetFormat(ColumnOf(name), TGridFormat::Bytes);
    } else {
      (void)pointer;
      SetHeader(ColumnOf(name), header);
    }
  });
  // Looked up once here, since data() compares against it for cells of failed runs and a search by
  // name each time would slow down painting.
  FRunResultColumn = ColumnOf(QStringLiteral("RunResult"));
  // The cache goes before the records are replaced, so a cell asked for after the reset is worked
  // out from the new ones. This is the one place that empties it: code that changes records
  // without a model reset would leave the old texts on show.
  connect(this, &QAbstractItemModel::modelAboutToBeReset, this, [this] { FColumnCells.clear(); });
}

// Reads the record directly, so the caller must pass a row that exists.
bool THistoryGridModel::IsFailedRun(int aRow) const { return IsFailedRunResult(Record(aRow).RunResult, false); }

QVariant THistoryGridModel::data(const QModelIndex& aIndex, int aRole) const {
  // The index and row tests must stay in front of IsFailedRun, which reads the record without a
  // check of its own. An invalid index goes straight to the base class.
  if (aIndex.isValid() && aIndex.row() < rowCount() && IsFailedRun(aIndex.row())) {
    // Every failed run is passed as an error, which gives the Run Result cell the critical icon
    // and bold type. An invalid result means that TroubleMark has nothing for this cell and role,
    // and the base class answers.
    const QVariant mark = TroubleMark(aIndex.column(), FRunResultColumn, aRole, ESL_Error);
    if (mark.isValid()) return mark;
  }
  return TRecordGridModel<HistoryStructRecord>::data(aIndex, aRole);
}

// Fills the cache for a whole column on the first request. In a list of 10,000 runs, sorting by a
// count formats 10,000 cells once, and the many comparisons that follow only read them. The cache
// is mutable because this method is const; no lock guards it, so calls must stay on one thread.
TGridCell THistoryGridModel::RecordCell(int aRow, int aColumn) const {
  const size_t column = static_cast<size_t>(aColumn);
  // After a reset the outer vector is empty; it gets one slot per column again, and each slot
  // stays unset until its column is asked for. An optional tells a column not yet built from one
  // built for zero rows.
  if (FColumnCells.size() < static_cast<size_t>(columnCount())) FColumnCells.resize(static_cast<size_t>(columnCount()));
  std::optional<std::vector<TGridCell>>& cells = FColumnCells[column];
  if (!cells) {
    const int rows = rowCount();
    cells.emplace();
    cells->reserve(static_cast<size_t>(rows));
    // The call names the base class on purpose: a plain RecordCell would come back to this
    // override and recurse without end.
    for (int r = 0; r < rows; ++r) cells->push_back(TRecordGridModel<HistoryStructRecord>::RecordCell(r, aColumn));
  }
  // Handed out as a copy, so the caller's cell outlives a later clearing of the cache. The row is
  // not checked and must be below the row count the column was built with.
  return (*cells)[static_cast<size_t>(aRow)];
}

}  // namespace vlm
