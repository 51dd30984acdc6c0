#pragma once
// The check a capture log gets when the store opens it: walk the frames by their lengths from
// the first byte, and mend a tail that a crash, a power loss or a failed write left behind.
//
//   auto walk = walk_log(fd, path, key);     // reads the lengths, opens the first and last frame
//   if (!walk->first_opens) ...              // the key is not this log's: change nothing
//   auto repaired = repair_tail(fd, path, *walk);   // saves the cut bytes, then cuts
//
// The tail is damaged when the file ends inside a frame (a cut header, a body shorter than its
// length, a length too small for a sealed frame) or when the last whole frame does not open with
// the key. Its bytes are first copied to `<log>.torn-<offset>` (mode 0600, never over an existing
// file: a numbered name follows), synced, and only then is the log cut back to `<offset>`, so
// nothing readable is ever lost. Reading the lengths touches each frame's first bytes only; the
// two frames that are opened are read whole.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "capture/store/frame.hpp"
#include "capture/store/store_error.hpp"
#include "common/result.hpp"

namespace tarvo::capture {

struct LogWalk {
  std::uint64_t size = 0;    // the file's size when walked
  std::uint64_t frames = 0;  // whole frames found by their lengths, a failing last one included
  std::uint64_t keep = 0;    // where the readable log ends: `size` when nothing is damaged
  bool first_opens = true;   // false when there is a whole first frame and it does not open
};

// Walks the log open (readable) at `fd`. Errors: Io "check capture log" with `path`.
Result<LogWalk, StoreError> walk_log(int fd, const std::filesystem::path& path, const Key& key);

struct TailRepair {
  std::uint64_t offset = 0;  // where the log now ends
  std::uint64_t bytes = 0;   // how many bytes were cut
  std::filesystem::path saved_to;
};

// When the walk found a damaged tail: copies it to a new `<log>.torn-<offset>` file, syncs that
// file and its directory, cuts the log at `walk.keep` and syncs it; nullopt when nothing was
// damaged. Errors: Io "save torn tail" (the copy), Io "repair capture log" (the cut).
Result<std::optional<TailRepair>, StoreError> repair_tail(int fd, const std::filesystem::path& path,
                                                          const LogWalk& walk);

// fsync of the directory holding `file` (so that a file just created or renamed there is on
// stable storage); 0 or the operating system's error number.
int sync_parent_dir(const std::filesystem::path& file);

}  // namespace tarvo::capture
