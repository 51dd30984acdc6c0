/*
 * Appends captures to a log file as sealed frames. append redacts a capture, builds its JSON
 * record and seals that with the key before it takes the lock to write, so this slower work does
 * not hold up other writers. The writer, the dirty flag and the torn mark are shared behind that
 * one lock. open and reopen check an existing log against the key and repair its tail, whereas a
 * write that finds no writer just opens or creates the file. sync pushes written frames to disk.
 */
#include "capture/store/capture_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "capture/redact/redact_json.hpp"
#include "capture/store/file_io.hpp"
#include "capture/store/key_file.hpp"
#include "capture/store/request_text.hpp"
#include "capture/store/tail_repair.hpp"
#include "common/json_body.hpp"
#include "common/log.hpp"

namespace tarvo::capture {
namespace {
constexpr std::string_view log_target = "tarvo_gateway::capture::store";
}  // namespace

CaptureStore::CaptureStore(std::filesystem::path path, const Key& key)
    : path_(std::move(path)), key_(key) {}

CaptureStore::~CaptureStore() {
  // sodium_memzero is not optimised away, as a plain memset before the end of an object's life may
  // be.
  sodium_memzero(key_.data(), key_.size());
}

Result<Key, StoreError> CaptureStore::load_or_create_key(const std::filesystem::path& key_path) {
  auto existing = read_key_file(key_path);
  if (!existing) return Err{std::move(existing).error()};
  if (*existing) {
    if (auto guarded = check_key_permissions(key_path); !guarded) {
      // The key has already been read when the permission check fails, so this copy is wiped
      // before the error returns.
      sodium_memzero((*existing)->data(), (*existing)->size());
      return Err{std::move(guarded).error()};
    }
    return **existing;
  }
  auto created = create_key_file(key_path);
  if (!created) return Err{std::move(created).error()};
  // The new key is handed out only once its directory entry is synced; otherwise a crash could
  // lose the key file while frames sealed with it remain.
  if (const int err = sync_parent_dir(key_path))
    return Err{StoreError::io("write key", key_path, err)};
  log::info(log_target, "generated a capture key", {{"path", key_path.string()}});
  return *created;
}

Result<Done, StoreError> CaptureStore::open_writer(const std::filesystem::path& path,
                                                   Writer& writer) {
  if (writer) return Done{};
  if (auto failed = create_parent_dir(path, "create capture dir")) return Err{std::move(*failed)};
  // O_EXCL first, to know whether the file is new: a new file's directory entry is synced.
  bool created = true;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid() && errno == EEXIST) {
    created = false;
    // Without O_CREAT, a file that vanishes between the two opens gives an error instead of a new
    // file whose directory entry is never synced.
    fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  }
  if (!fd.valid()) return Err{StoreError::io("open capture log", path, errno)};
  // The mode given to open counts only for a new file, so an existing log with wider permissions
  // is narrowed here.
  if (::fchmod(fd.get(), 0600) != 0) {
    return Err{StoreError::io("restrict permissions", path, errno)};
  }
  if (created) {
    if (const int err = sync_parent_dir(path))
      return Err{StoreError::io("open capture log", path, err)};
  }
  // Set last, so that a failed step leaves `writer` empty and the next call starts over.
  writer = std::move(fd);
  return Done{};
}

Result<Done, StoreError> CaptureStore::open() {
  auto log = log_.lock();
  if (log->writer) return Done{};
  return open_checked(log->writer);
}

Result<Done, StoreError> CaptureStore::reopen() {
  auto log = log_.lock();
  log->writer.reset();
  // The mark and the dirty flag describe the file just closed; the path may now lead to another
  // one, where cutting at the old offset would destroy good frames.
  log->torn_at.reset();
  log->dirty = false;
  if (auto opened = open_checked(log->writer); !opened) return opened;
  log::info(log_target, "capture log reopened", {{"path", path_.string()}});
  return Done{};
}

Result<Done, StoreError> CaptureStore::open_checked(Writer& writer) {
  // An existing log is walked before anything changes, so that a log this key does not open is
  // left exactly as it was.
  UniqueFd existing(::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (!existing.valid()) {
    // No log yet (or a parent that is not a directory): open_writer creates it, or says what
    // is wrong with the path.
    if (errno != ENOENT && errno != ENOTDIR) {
      return Err{StoreError::io("open capture log", path_, errno)};
    }
    return open_writer(path_, writer);
  }
  auto walk = walk_log(existing.get(), path_, key_);
  if (!walk) return Err{std::move(walk).error()};
  // Must come before the repair, which may change the file: a log sealed with another key is
  // refused untouched.
  if (!walk->first_opens) return Err{StoreError::io(foreign_key_context, path_, EKEYREJECTED)};
  auto repaired = repair_tail(existing.get(), path_, *walk);
  if (!repaired) return Err{std::move(repaired).error()};
  if (*repaired) {
    const TailRepair& r = **repaired;
    log::warn(log_target, "capture log tail repaired",
              {{"path", path_.string()},
               {"offset", static_cast<unsigned long long>(r.offset)},
               {"bytes", static_cast<unsigned long long>(r.bytes)},
               {"saved_to", r.saved_to.string()}});
  }
  if (::fchmod(existing.get(), 0600) != 0) {
    return Err{StoreError::io("restrict permissions", path_, errno)};
  }
  writer = std::move(existing);
  return Done{};
}

Result<Done, StoreError> CaptureStore::sync() {
  UniqueFd fd;
  {
    auto log = log_.lock();
    if (!log->dirty || !log->writer) return Done{};
    // The duplicate keeps the file open for the sync even if reopen or a failed write closes the
    // writer meanwhile.
    fd.reset(::dup(log->writer->get()));
    if (!fd.valid()) return Err{StoreError::io("sync capture log", path_, errno)};
    // Cleared before the sync, not after, so that a frame written while the sync runs sets the
    // flag again and is not forgotten.
    log->dirty = false;
  }
  // Outside the lock: writes go on while the disk catches up.
  if (::fdatasync(fd.get()) != 0) {
    // Saved first, since taking the lock may overwrite errno. The flag is set again so that the
    // next sync retries.
    const int err = errno;
    log_.lock()->dirty = true;
    return Err{StoreError::io("sync capture log", path_, err)};
  }
  return Done{};
}

Result<Report, StoreError> CaptureStore::append(Capture capture) {
  auto sealed = seal(std::move(capture));
  if (!sealed) return Err{std::move(sealed).error()};
  if (auto written = write_frames(sealed->frame); !written) return Err{std::move(written).error()};
  return sealed->report;
}

// Redacts messages, response and tools in turn, and the first refusal drops the whole capture.
// Touches no log state, so it runs without the lock.
Result<CaptureStore::Sealed, StoreError> CaptureStore::seal(Capture capture) const {
  // The request's side, from its bytes when the capture carries them: written in one pass when
  // that can be done, else read from the parsed document as below.
  std::optional<RequestText> request;
  if (!capture.request_body.empty()) {
    request = request_text(capture.request_body);
    if (request) {
      capture.response_format = request->response_format;
    } else {
      auto parsed = parse_json_body(capture.request_body);
      // A body that does not parse does not fail the capture: it is recorded with default request
      // fields.
      RequestFields fields = parsed.ok() ? request_fields(std::move(parsed).value()) : RequestFields{};
      capture.messages = std::move(fields.messages);
      capture.tools = std::move(fields.tools);
      capture.response_format = std::move(fields.response_format);
    }
    // The swap frees the body's memory, which clear() need not do. Nothing kept from the body may
    // point into it after this.
    std::string().swap(capture.request_body);
  }

  Report report;
  if (request) {
    report = std::move(request->report);
  } else {
    auto messages = redact_json(std::move(capture.messages));
    if (!messages) return Err{StoreError::Refused{messages.error()}};
    capture.messages = std::move(messages->value);
    report = std::move(messages->report);
  }
  auto response = redact_changed(capture.response);
  if (!response) return Err{StoreError::Refused{response.error()}};
  if (*response) {
    capture.response = std::move((*response)->text);
    report += (*response)->report;
  }
  if (!request) {
    auto tools = redact_json(std::move(capture.tools));
    if (!tools) return Err{StoreError::Refused{tools.error()}};
    capture.tools = std::move(tools->value);
    report += tools->report;
  }
  // The record carries its own report, so this has to follow the last redaction and precede
  // to_json.
  capture.redacted = report;

  std::string record;
  try {
    record = capture.to_json(request ? &*request : nullptr);
  } catch (const nlohmann::json::exception&) {
    return Err{StoreError::step("serialise")};
  }
  auto frame = seal_frame(key_, record);
  if (!frame) return Err{std::move(frame).error()};
  return Sealed{std::move(*frame), report};
}

Result<Done, StoreError> CaptureStore::write_frames(std::string_view frames) {
  auto log = log_.lock();
  if (auto opened = open_writer(path_, log->writer); !opened) return opened;
  if (!log->writer) return Err{StoreError::step("open")};
  const int fd = log->writer->get();
  auto failed = [&](int err) { return Err{StoreError::io(path_, {err, std::system_category()})}; };

  // An earlier partial write could not be cut off. Nothing new is written until it is: on failure
  // the mark stays and the next call tries again. With a mark of 1000, a file of 1030 bytes is cut
  // to 1000, and one of 400 is left alone.
  if (log->torn_at) {
    // Never grow the file: a log shorter than the mark was replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(errno);
    if (st.st_size > *log->torn_at && ::ftruncate(fd, *log->torn_at) != 0) return failed(errno);
    log->torn_at.reset();
  }
  std::size_t done = 0;
  if (const int err = write_all(fd, frames.data(), frames.size(), done)) {
    // Cut the partial write off again so that the log still walks frame by frame. Every write
    // appends, and only this writer (under the lock) writes, so the first frame began `done`
    // bytes before the end.
    if (done > 0) {
      // For example, if 30 bytes of a frame reached a log of 1000, the end is 1030 and the cut
      // goes back to 1000.
      const off_t end = ::lseek(fd, 0, SEEK_END);
      const off_t start = end - static_cast<off_t>(done);
      if (end < 0 || ::ftruncate(fd, start) != 0) {
        log->torn_at = end < 0 ? std::nullopt : std::optional<off_t>(start);
        // With the writer dropped, the next write opens the path afresh and cuts at the mark
        // before it appends.
        log->writer.reset();
      }
    }
    return failed(err);
  }
  log->dirty = true;
  std::uint64_t count = 0;
  // Counts the frames by stepping from header to header: each step skips one header and the length
  // it states. The loop condition keeps the length read inside the buffer.
  for (std::size_t at = 0; at + frame_length_size <= frames.size(); ++count) {
    at += frame_header_size +
          read_frame_length(reinterpret_cast<const unsigned char*>(frames.data() + at));
  }
  frames_written_.fetch_add(count, std::memory_order_relaxed);
  return Done{};
}

}  // namespace tarvo::capture
