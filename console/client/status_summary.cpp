/*
 * Builds the lines of a status list from three service queries: status messages, run history and
 * fleet health. The refresh function turns the last look, stored per host and port, into a time
 * window shared by the first two queries, and hands each result to a function that formats it.
 * Those functions keep no state and pass their lines with a severity to a callback. Each query has
 * its own try block, so one failure does not hide the others.
 */
#include "console/client/status_summary.h"

#include "console/client/console_client.h"
#include "console/client/console_settings.h"
#include "console/client/display_texts.h"

#include <QCoreApplication>
#include <QStringList>

#include <cmath>

namespace vlm {

namespace {

QString Tr(const char* aText) { return QCoreApplication::translate("TfrmMain", aText); }

QString LocalText(TDateTime aLocal) { return QString::fromStdString(FormatLocaleDateTime(aLocal)); }

// Counts the entries to print, leaving out a closing limit marker. With the limit of 10000, a list
// of 10001 whose last message is the marker gives 10000; without the marker it gives 10001. The
// length test comes first, so back() is never called on an empty list.
template <class List, class Message>
int ShownCount(const List& aList, Message aMessage) {
  const int n = aList.Count();
  if (n == kStatusSummaryLimit + 1 && aMessage(aList.Items().back()) == kLimitMarker) return n - 1;
  return n;
}

}  // namespace

TStatusWindow StatusWindowSince(TDateTime aLastLook, TDateTime aNow) {
  if (aLastLook <= 1.0) return TStatusWindow{7, ETL_Days};
  // Times count in days. Rounding to milliseconds comes before the division, which cuts to whole
  // seconds; a floating-point result just under 90 s would otherwise drop to 89. A gap of 90.5 s
  // gives 90500 ms, then 90, then an offset of 91.
  const int64_t ms = std::llround((aNow - aLastLook) * kMsPerDay);
  return TStatusWindow{ms / 1000 + 1, ETL_Seconds};
}

QString StatusLevelText(int aLevel) {
  switch (aLevel) {
    case ESL_Debug:
      return Tr("Debug");
    case ESL_Info:
      return Tr("Info");
    case ESL_Warning:
      return Tr("Warning");
    case ESL_Error:
      return Tr("Error");
    case ESL_Critical:
      return Tr("Critical");
    default:
      return Tr("Unknown");
  }
}

int StatusLevelIcon(int aLevel) {
  switch (aLevel) {
    case ESL_Warning:
      return 1;
    case ESL_Error:
    case ESL_Critical:
      return 2;
    default:
      return 0;
  }
}

void AddStatusLines(const StatusArray& aStatus, TDateTime aLastLook, const TAddConsoleLine& aAdd) {
  if (aStatus.Count() == 0) {
    // At a first look there is no date to name, so an empty list adds nothing at all.
    if (aLastLook > 1.0) {
      aAdd(Tr("There have been no warnings or critical errors since %1").arg(LocalText(aLastLook)), 0);
    }
    return;
  }
  const int shown = ShownCount(aStatus, [](const StatusStructRecord& r) { return r.StatusMessage; });
  for (int i = 0; i < shown; ++i) {
    const StatusStructRecord& r = aStatus.Items()[static_cast<size_t>(i)];
    // One arg() call with several strings fills all places in a single pass, so a "%1" inside a
    // message stays as it is; chained calls would replace it.
    aAdd(QStringLiteral("%1: %2: %3")
             .arg(LocalText(UTCToLocal(r.StatusTime)), StatusLevelText(r.StatusLevel),
                  QString::fromStdString(r.StatusMessage)),
         StatusLevelIcon(r.StatusLevel));
  }
  if (shown > 0) aAdd(QString(), 0);
}

void AddHistoryLines(const HistoryArray& aHistory, TDateTime aLastLook, const TAddConsoleLine& aAdd) {
  if (aHistory.Count() == 0) {
    if (aLastLook > 1.0) aAdd(Tr("There have been no failed profiles run since %1").arg(LocalText(aLastLook)), 0);
    return;
  }
  const int shown = ShownCount(aHistory, [](const HistoryStructRecord& r) { return r.ErrMsg; });
  int succeeded = 0;
  bool added = false;
  for (int i = 0; i < shown; ++i) {
    const HistoryStructRecord& r = aHistory.Items()[static_cast<size_t>(i)];
    if (!IsFailedRunResult(r.RunResult, true)) {
      ++succeeded;
      continue;
    }
    aAdd(QStringLiteral("%1: %2 (%3, %4): %5 (%6): %7")
             .arg(LocalText(UTCToLocal(r.ThreadStartTime)), QString::fromStdString(r.LoginUsername),
                  QString::fromStdString(r.Username), QString::fromStdString(r.ComputerName),
                  QString::fromStdString(r.ProfileName), ProfileTypeText(r.ProfileType, false),
                  RunResultText(r.RunResult)),
         2);
    added = true;
  }
  // At a first look the successes go unmentioned, and if no run failed either, "added" stays false
  // and no separator appears.
  if (succeeded > 0 && aLastLook > 1.0) {
    aAdd(Tr("%1 profiles have been run without error since %2").arg(succeeded).arg(LocalText(aLastLook)), 0);
    added = true;
  }
  if (added) aAdd(QString(), 0);
}

void AddFleetHealthLine(const FleetHealthArray& aHealth, const TAddConsoleLine& aAdd) {
  int pairs = 0;
  int failing = 0;
  int overdue = 0;
  int anomalous = 0;
  for (const FleetHealthStructRecord& r : aHealth.Items()) {
    if (r.Reason == kLimitMarker) continue;  // a capped list's marker is no pair
    ++pairs;
    // A pair in a state other than these three counts only towards the total.
    failing += r.State == "failing" ? 1 : 0;
    overdue += r.State == "overdue" ? 1 : 0;
    anomalous += r.State == "anomalous" ? 1 : 0;
  }
  if (pairs == 0) {
    aAdd(Tr("Fleet health: no runs have been reported yet"), 0);
    return;
  }
  QStringList trouble;
  if (failing > 0) trouble << Tr("%1 failing").arg(failing);
  if (overdue > 0) trouble << Tr("%1 overdue").arg(overdue);
  if (anomalous > 0) trouble << Tr("%1 anomalous").arg(anomalous);
  if (trouble.isEmpty()) {
    aAdd(Tr("Fleet health: all %1 ok").arg(pairs), 0);
    return;
  }
  // With 2 overdue of 40 the line reads "Fleet health: 2 overdue of 40" and has severity 1; a
  // single failing pair raises it to 2.
  aAdd(Tr("Fleet health: %1 of %2").arg(trouble.join(QStringLiteral(", "))).arg(pairs), failing > 0 ? 2 : 1);
}

void RefreshStatusSummary(IConsoleClient& aService, TConsoleSettings& aSettings, TDateTime aNow,
                          const TAddConsoleLine& aAdd) {
  const QString host = QString::fromStdString(aService.ConDetails().Hostname);
  const int port = aService.ConDetails().Port;
  // Read before SetLastStatus replaces it below, because the window and both formatters need the
  // old time.
  const TDateTime lastLook = aSettings.GetLastStatus(host, port);
  const TStatusWindow window = StatusWindowSince(lastLook, aNow);

  aAdd(Tr("Getting status messages..."), 0);
  try {
    const StatusArray status =
        aService.GetStatus(kStatusSummaryLimit, window.Offset, window.Unit, ESL_Warning, ESL_Critical);
    // Not reached when GetStatus throws, so the next refresh starts from the same last look again.
    // The stored time is aNow, where the window was measured from, not the time the reply came.
    aSettings.SetLastStatus(host, port, aNow);
    AddStatusLines(status, lastLook, aAdd);
  } catch (const std::exception& e) {
    aAdd(QString::fromUtf8(e.what()), 2);
  }

  aAdd(Tr("Getting history..."), 0);
  try {
    const HistoryArray history = aService.GetHistory(kStatusSummaryLimit, window.Offset, window.Unit, "", "");
    AddHistoryLines(history, lastLook, aAdd);
  } catch (const std::exception& e) {
    aAdd(QString::fromUtf8(e.what()), 2);
  }

  try {
    AddFleetHealthLine(aService.GetFleetHealth(0), aAdd);
  } catch (const std::exception& e) {
    aAdd(Tr("Fleet health: %1").arg(QString::fromUtf8(e.what())), 2);
  }
}

}  // namespace vlm
