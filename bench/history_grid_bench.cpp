// The history window's grid with 10,000 runs: putting the records into the model and
// sorting them by a text, a time, a count and a byte-total column, as a click on a
// header does; and exporting 19,000 sorted runs with every column to a file.
#include "common/datetime.h"
#include "console/widgets/export_data.h"
#include "console/widgets/history_grid.h"
#include "console/windows/history_window.h"

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

namespace {

std::vector<vlm::HistoryStructRecord> Runs(int aCount) {
  std::vector<vlm::HistoryStructRecord> runs(static_cast<size_t>(aCount));
  const vlm::TDateTime start = vlm::NowUTC() - 10;
  for (int i = 0; i < aCount; ++i) {
    vlm::HistoryStructRecord& r = runs[static_cast<size_t>(i)];
    // A spread of values that is not already in order.
    const int k = (i * 7919) % aCount;
    r.LoginUsername = "agent" + std::to_string(k % 50);
    r.ProfileName = "Profile " + std::to_string(k % 300);
    r.ComputerName = "PC-" + std::to_string(k % 800);
    r.Username = "user" + std::to_string(k % 120);
    r.ThreadStartTime = start + k / 1000.0;
    r.ProfileStartTime = r.ThreadStartTime + 0.0001;
    r.ProfileType = 3 + k % 5;
    r.BackupType = 1 + k % 3;
    r.RunResult = 12 + k % 4;
    r.AbortReason = k % 17;
    r.CloudType = k % 24;
    r.FilesScannedCnt = k * 13;
    r.AllFilesChangedCnt = k % 1000;
    r.BytesCopiedToDest = static_cast<int64_t>(k) * 1'000'003;
    r.PreFreeDest = static_cast<int64_t>(aCount - k) * 7'777'777;
  }
  return runs;
}

// Fill and sort by one column; the cells of that column are worked out by the sort.
void BM_HistoryFillAndSort(benchmark::State& aState) {
  const std::vector<vlm::HistoryStructRecord> runs = Runs(10000);
  vlm::THistoryGridModel probe;
  const int column = probe.ColumnOf(
      QString::fromLatin1(std::array{"ProfileName", "ThreadStartTime", "FilesScannedCnt", "BytesCopiedToDest",
                                     "RunResult"}[static_cast<size_t>(aState.range(0))]));
  for (auto _ : aState) {
    vlm::THistoryGridModel model;
    vlm::TGridSortProxy proxy;
    proxy.setSourceModel(&model);
    vlm::FillHistoryGrid(model, runs, {});
    proxy.sort(column, Qt::AscendingOrder);
    benchmark::DoNotOptimize(proxy.mapToSource(proxy.index(0, 0)).row());
  }
  aState.SetLabel(probe.headerData(column, Qt::Horizontal).toString().toStdString());
  aState.SetItemsProcessed(aState.iterations() * static_cast<int64_t>(runs.size()));
}
BENCHMARK(BM_HistoryFillAndSort)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// A second sort of the loaded grid (the other direction), with the column's cells kept.
void BM_HistoryResort(benchmark::State& aState) {
  vlm::THistoryGridModel model;
  vlm::TGridSortProxy proxy;
  proxy.setSourceModel(&model);
  vlm::FillHistoryGrid(model, Runs(10000), {});
  const int column = model.ColumnOf(QStringLiteral("BytesCopiedToDest"));
  proxy.sort(column, Qt::AscendingOrder);
  bool ascending = false;
  for (auto _ : aState) {
    proxy.sort(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    ascending = !ascending;
    benchmark::DoNotOptimize(proxy.mapToSource(proxy.index(0, 0)).row());
  }
}
BENCHMARK(BM_HistoryResort)->Unit(benchmark::kMillisecond);

// The export of a loaded, sorted grid: every column of every row, as the export dialog
// writes it.
void BM_HistoryExport(benchmark::State& aState) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "bench";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  vlm::THistoryGridModel model;
  vlm::FillHistoryGrid(model, Runs(19000), {});
  vlm::TGridView view;
  view.SetGridModel(&model);
  view.sortByColumn(model.ColumnOf(QStringLiteral("ThreadStartTime")), Qt::DescendingOrder);
  const QList<bool> columns(model.columnCount(), true);
  QTemporaryDir folder;
  const QString file = folder.filePath(QStringLiteral("history.txt"));
  for (auto _ : aState) {
    benchmark::DoNotOptimize(vlm::WriteExportFile(file, view.RowSource(), columns, 0, 0, true));
  }
  aState.SetItemsProcessed(aState.iterations() * 19000);
}
BENCHMARK(BM_HistoryExport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
