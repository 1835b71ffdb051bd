#pragma once

#include <QString>

#include "model/run_results.h"

namespace vlm {

// The text of a run result code of a history record.
QString RunResultText(int aRunResult);
// The text of a profile type code; aFastBackup names the backup types "Fast Backup".
QString ProfileTypeText(int aProfileType, bool aFastBackup);

}  // namespace vlm
