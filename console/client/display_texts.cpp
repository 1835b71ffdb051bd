/*
 * Turns numeric run result and profile type codes into translated display texts. Two constant
 * tables pair the codes with English source texts; the functions search them from the top and
 * translate the hit at call time, so the tables do not depend on the language. A code without a
 * row gets a fallback text instead of an error. Backup types also depend on a flag, so they are
 * handled in code before the table is searched.
 */
#include "console/client/display_texts.h"

#include <QCoreApplication>

#include <array>

namespace vlm {

namespace {

struct TCodeText {
  int Code;
  const char* Text;
};

// QT_TRANSLATE_NOOP leaves the literal as it is and only marks it for Qt's translation tools,
// under a context that must equal the one passed to translate() below. The array size is fixed, so
// a new row fails to compile until the count is raised.
constexpr std::array<TCodeText, 33> kRunResults = {{
    {0, ""},
    {3, QT_TRANSLATE_NOOP("RunResult", "Imported")},
    {4, QT_TRANSLATE_NOOP("RunResult", "Running")},
    {5, QT_TRANSLATE_NOOP("RunResult", "Internal Error")},
    {6, QT_TRANSLATE_NOOP("RunResult", "Simulation Aborted")},
    {7, QT_TRANSLATE_NOOP("RunResult", "Simulation Failed")},
    {8, QT_TRANSLATE_NOOP("RunResult", "Simulation Successful")},
    {9, QT_TRANSLATE_NOOP("RunResult", "Restore Aborted")},
    {10, QT_TRANSLATE_NOOP("RunResult", "Restore Failed")},
    {11, QT_TRANSLATE_NOOP("RunResult", "Restore Successful")},
    {12, QT_TRANSLATE_NOOP("RunResult", "Aborted")},
    {13, QT_TRANSLATE_NOOP("RunResult", "Failure")},
    {14, QT_TRANSLATE_NOOP("RunResult", "Success")},
    {15, QT_TRANSLATE_NOOP("RunResult", "Network Failure")},
    {16, QT_TRANSLATE_NOOP("RunResult", "Scan Failure")},
    {17, QT_TRANSLATE_NOOP("RunResult", "Compare Failure")},
    {18, QT_TRANSLATE_NOOP("RunResult", "Run Before Failed")},
    {19, QT_TRANSLATE_NOOP("RunResult", "Disabled")},
    {20, QT_TRANSLATE_NOOP("RunResult", "Drive Failure/Warning")},
    {21, QT_TRANSLATE_NOOP("RunResult", "Email Log Failed")},
    {22, QT_TRANSLATE_NOOP("RunResult", "Snapshot Failed")},
    {23, QT_TRANSLATE_NOOP("RunResult", "Timelimit Reached")},
    {24, QT_TRANSLATE_NOOP("RunResult", "Too many files would be deleted")},
    {25, QT_TRANSLATE_NOOP("RunResult", "Burn failure")},
    {26, QT_TRANSLATE_NOOP("RunResult", "Verification Failed")},
    {27, QT_TRANSLATE_NOOP("RunResult", "Integrity Check Aborted")},
    {28, QT_TRANSLATE_NOOP("RunResult", "Integrity Check Failed")},
    {29, QT_TRANSLATE_NOOP("RunResult", "Integrity Check Success")},
    {30, QT_TRANSLATE_NOOP("RunResult", "Too many files would be updated")},
    {31, QT_TRANSLATE_NOOP("RunResult", "Ransomware Protection")},
    {32, QT_TRANSLATE_NOOP("RunResult", "Aborted (Remote)")},
    {33, QT_TRANSLATE_NOOP("RunResult", "Too many files would be copied/moved")},
    {34, QT_TRANSLATE_NOOP("RunResult", "Incorrect Elevation")},
}};

// Codes 3 and 4 are absent because ProfileTypeText answers them before it searches here; rows for
// them would never be reached.
constexpr std::array<TCodeText, 8> kProfileTypes = {{
    {0, QT_TRANSLATE_NOOP("ProfileType", "Error")},
    {2, QT_TRANSLATE_NOOP("ProfileType", "Custom")},
    {5, QT_TRANSLATE_NOOP("ProfileType", "Basic Sync")},
    {6, QT_TRANSLATE_NOOP("ProfileType", "Sync")},
    {7, QT_TRANSLATE_NOOP("ProfileType", "Group")},
    {8, QT_TRANSLATE_NOOP("ProfileType", "Mirror")},
    {9, QT_TRANSLATE_NOOP("ProfileType", "Mirror")},
    {10, QT_TRANSLATE_NOOP("ProfileType", "Group (Queue)")},
}};

}  // namespace

// Codes 1 and 2 have no row, so they come out as "Unknown Error", as does a code above 34; code 0
// has a row and does not.
QString RunResultText(int aRunResult) {
  for (const TCodeText& t : kRunResults) {
    if (t.Code == aRunResult) return QCoreApplication::translate("RunResult", t.Text);
  }
  return QCoreApplication::translate("RunResult", "Unknown Error");
}

QString ProfileTypeText(int aProfileType, bool aFastBackup) {
  if (aProfileType == 3 || aProfileType == 4) {
    return aFastBackup ? QCoreApplication::translate("ProfileType", "Fast Backup")
                       : QCoreApplication::translate("ProfileType", "Backup");
  }
  for (const TCodeText& t : kProfileTypes) {
    if (t.Code == aProfileType) return QCoreApplication::translate("ProfileType", t.Text);
  }
  return QCoreApplication::translate("ProfileType", "Unknown");
}

}  // namespace vlm
