#pragma once

#include <QString>

namespace vlm {

// The text of a run result code of a history record.
QString RunResultText(int aRunResult);
// The text of a profile type code; aFastBackup names the backup types "Fast Backup".
QString ProfileTypeText(int aProfileType, bool aFastBackup);
// Whether a run result is a failure; with aIncludeUnknown also the codes 0 and 1.
bool IsFailedRunResult(int aRunResult, bool aIncludeUnknown);

}  // namespace vlm
