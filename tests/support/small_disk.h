// A real, small filesystem for the tests of a full disk: a tmpfs of a few MiB mounted on
// a temporary folder of its own (this needs the right to mount, as root has), unmounted
// and removed again at the end.
#pragma once

#include "tests/support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace vlm::test {

class SmallDisk {
 public:
  explicit SmallDisk(std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // False when the filesystem could not be mounted; Failure() then says why.
  bool Mounted() const { return FMounted; }
  const std::string& Failure() const { return FFailure; }
  // The root of the filesystem.
  std::filesystem::path Path() const { return FDir / "disk"; }
  // Bytes that a new file could still take.
  std::uint64_t Available() const;
  // Writes aFile until the disk refuses more; returns how many bytes it took.
  std::uint64_t Fill(const std::filesystem::path& aFile) const;

 private:
  TempDir FDir;
  bool FMounted = false;
  std::string FFailure;
};

}  // namespace vlm::test
