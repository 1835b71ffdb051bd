// Room kept back on the disk of the data folder for the deletes that free space.
//
// On a full disk even a delete needs a little room: SQLite writes the changed pages to
// the write-ahead log before they reach the database file. The service therefore keeps
// a file of kDiskReserveBytes ("space.reserve") in the data folder. A delete that fails
// because the disk is full removes the file and goes on in small steps
// (TDBBase::DeleteWhere), so an administrator can still delete run history and status
// messages to make room. The file is made again
// when the disk has room for it and as much again (at start and at every maintenance
// tick), so it never takes the last free bytes.
#pragma once

#include <cstdint>

namespace vlm {

inline constexpr const char* kDiskReserveFileName = "space.reserve";
// Enough for the pages the write-ahead log may still hold for the database file (up to
// SQLite's automatic checkpoint at 1000 pages of 4 KiB) and for the first steps of a delete.
inline constexpr std::uint64_t kDiskReserveBytes = 8 * 1024 * 1024;

class TDiskReserve {
 public:
  // Makes the file when it is missing and the disk has room for it twice over; true
  // when the file is there afterwards. Never raises.
  static bool Ensure();
  // Removes the file; true when it was there. Never raises.
  static bool Release();
};

}  // namespace vlm
