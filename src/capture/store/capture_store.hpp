#pragma once
// The capture store: the append-only, encrypted capture log and the key that seals it.
//
// Start-up:
//   auto key = CaptureStore::load_or_create_key(key_path);         // or print the error, exit 2
//   auto store = std::make_shared<CaptureStore>(log_path, *key);
//   auto opened = store->open();    // takes the store's mutex, CaptureStore::open_writer
// Then, on a blocking worker per finished exchange (never on the request path):
//   auto report = store->append(std::move(capture));
// or, for several captures with one write (what the capture pipeline does):
//   auto sealed = store->seal(std::move(capture));   // per capture, no lock
//   store->write_frames(frames);                      // the frames of several, one after another
//
// append redacts, serialises and seals outside the mutex; only the write of the finished frame
// is serialised, so frames never interleave. A write that fails part-way cuts the log back to
// where that frame began, so the log can always be walked frame by frame; if even that fails,
// the writer is dropped, and the next append reopens the log and makes the cut before writing.
// The key is never logged or shown.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "capture/store/capture.hpp"
#include "capture/store/frame.hpp"
#include "capture/store/store_error.hpp"
#include "capture/store/unique_fd.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"

namespace tarvo::capture {

class CaptureStore {
 public:
  // The log opened for appending; absent until opened (or after a write that could not be undone).
  using Writer = std::optional<UniqueFd>;

  // A store for the log at `path`, sealing under `key`, with no writer yet.
  CaptureStore(std::filesystem::path path, const Key& key);
  ~CaptureStore();
  CaptureStore(const CaptureStore&) = delete;
  CaptureStore& operator=(const CaptureStore&) = delete;

  // The key in the file at `key_path`, or a new one written there (mode 0600, its directory
  // created; logs INFO "generated a capture key"). A file that exists but cannot be read or does
  // not hold exactly 32 bytes, or that others (not the owner, not the group) may read or write,
  // is an error and is left untouched.
  static Result<Key, StoreError> load_or_create_key(const std::filesystem::path& key_path);

  // Makes sure `writer` holds the log at `path` opened for appending: creates the directory and
  // the file (mode 0600, its directory entry synced) when missing and sets the mode to 0600 also
  // for an existing log. The caller holds the store's mutex.
  static Result<Done, StoreError> open_writer(const std::filesystem::path& path, Writer& writer);

  // Opens this store's log under its mutex (start-up does this once). An existing log is walked
  // first (tail_repair.hpp): a damaged tail is saved to `<log>.torn-<offset>` and cut off, with
  // WARN "capture log tail repaired" (path, offset, bytes, saved_to); a log whose first frame
  // does not open with the key is an Io error with `foreign_key_context` and is left unchanged.
  Result<Done, StoreError> open();

  // For rotation: after the write in progress, closes the log and opens its path again as open()
  // does (a log renamed away is created anew); the key stays. Logs INFO "capture log reopened".
  Result<Done, StoreError> reopen();

  // Puts what was written since the last sync on stable storage (fdatasync); the lock is not
  // held while the disk works. Nothing to do when nothing was written.
  Result<Done, StoreError> sync();

  // Redacts, serialises, seals and appends one capture; the combined redaction report, or why
  // nothing was written. Blocking file I/O: call it on a blocking worker. Throws only when the
  // operating system's random source fails.
  Result<Report, StoreError> append(Capture capture);

  // One capture redacted, serialised and sealed, not yet written.
  struct Sealed {
    std::string frame;
    Report report;
  };

  // The first half of append: redaction, serialisation and sealing, without the lock or any I/O.
  Result<Sealed, StoreError> seal(Capture capture) const;

  // The second half: appends `frames`, whole frames back to back, with one write under the
  // mutex. A write that fails part-way is cut back to where the first of them began, so either
  // all of them are in the log or none is.
  Result<Done, StoreError> write_frames(std::string_view frames);

  // Frames written to the log since the store was made.
  [[nodiscard]] std::uint64_t frames_written() const {
    return frames_written_.load(std::memory_order_relaxed);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  // The log's writer and, after a partial write that could not be cut off at once, where the
  // torn frame began: the next append cuts there first and writes nothing until that succeeds.
  struct Log {
    Writer writer;
    std::optional<off_t> torn_at;
    bool dirty = false;  // written since the last sync
  };

  Result<Done, StoreError> open_checked(Writer& writer);

  std::filesystem::path path_;
  Key key_;
  Guarded<Log> log_;
  std::atomic<std::uint64_t> frames_written_{0};
};

}  // namespace tarvo::capture
