// Writes the data folder of the upgrade test with the stores as they are now:
//   vlm_stores_fixture_writer <empty folder> <text file>
// fills every store of the folder, then writes what the stores read back to the text
// file. The folder and the text are kept in the source tree; the upgrade test reads a
// copy of the folder with later stores and expects the same text.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

#include "service/log/debug_log.h"
#include "service/log/service_paths.h"
#include "tests/service/stores/upgrade_fixture.h"

int main(int argc, char** argv) {
  using namespace vlm;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <empty folder> <text file>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  try {
    std::filesystem::create_directories(folder);
    if (!std::filesystem::is_empty(folder)) throw std::runtime_error("the folder is not empty");
    const std::filesystem::path logs = std::filesystem::temp_directory_path() / "vlm-fixture-writer-log";
    std::filesystem::create_directories(logs);
    SetServiceDataFolder(folder);
    SetDebugLogFolder(logs);
    test::upgrade::ConnectAll();
    test::upgrade::Fill();
    const std::string text = test::upgrade::DumpStatus() + test::upgrade::Dump();
    test::upgrade::DisconnectAll();
    CloseDebugLog();
    std::filesystem::remove_all(logs);
    std::filesystem::remove_all(folder / "uploads");
    std::ofstream(argv[2], std::ios::binary) << text;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
