/*
 * Finds how much of a capture log is readable and cuts the rest off after saving it. walk_log
 * follows the length fields from offset 0 and tries the key on the first and the last whole frame;
 * repair_tail takes that result, copies the bytes from `keep` to `size` into a new file and
 * truncates the log. The log must not change between the two calls, because the repair works from
 * the walked offsets.
 */
#include "capture/store/tail_repair.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "capture/store/file_io.hpp"
#include "capture/store/unique_fd.hpp"
#include "common/limits.hpp"

namespace tarvo::capture {
namespace {

// Reads exactly `size` bytes at `offset`; 0, or the operating system's error number (EIO for a
// file that ends early).
int read_at(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  // A short read goes on from where it stopped and an interrupted one is tried again. pread leaves
  // the descriptor's own file position alone.
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return EIO;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Whether the whole frame at `offset`, `size` bytes long, opens with `key`.
Result<bool, int> frame_opens(int fd, std::uint64_t offset, std::uint64_t size, const Key& key) {
  std::string frame(size, '\0');
  if (const int err = read_at(fd, offset, frame.data(), frame.size())) return Err{err};
  Nonce nonce;
  std::copy_n(reinterpret_cast<const unsigned char*>(frame.data()) + frame_length_size,
              frame_nonce_size, nonce.begin());
  // walk_log passes sizes of at least frame_header_size + frame_tag_size, which keeps this substr
  // in range.
  return open_sealed(key, nonce, std::string_view(frame).substr(frame_header_size)).has_value();
}

// A window of the file, read ahead so that walking small frames reads each byte once; no larger
// than the file.
class Window {
 public:
  Window(int fd, std::uint64_t file_size)
      : fd_(fd),
        bytes_(static_cast<std::size_t>(
            std::min<std::uint64_t>(limits::capture_scan_window, file_size))) {}

  // The 4-byte length field at `offset` (the caller knows it lies within the file).
  Result<std::uint32_t, int> length_at(std::uint64_t offset, std::uint64_t file_size) {
    // The window restarts at `offset` itself when the field is not wholly inside it, so a field
    // that straddles the window's end is read in one piece. The body of a frame longer than the
    // window is skipped.
    if (offset < start_ || offset + frame_length_size > start_ + filled_) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(bytes_.size(), file_size - offset));
      if (const int err = read_at(fd_, offset, bytes_.data(), want)) return Err{err};
      start_ = offset;
      filled_ = want;
    }
    return read_frame_length(bytes_.data() + (offset - start_));
  }

 private:
  int fd_;
  std::vector<unsigned char> bytes_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace

Result<LogWalk, StoreError> walk_log(int fd, const std::filesystem::path& path, const Key& key) {
  auto failed = [&](int err) { return Err{StoreError::io("check capture log", path, err)}; };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(errno);
  LogWalk walk;
  walk.size = static_cast<std::uint64_t>(st.st_size);

  Window window(fd, walk.size);
  std::uint64_t at = 0;
  std::uint64_t first_size = 0;
  std::uint64_t last_start = 0;
  std::uint64_t last_size = 0;
  // `at` stays within the size, so the subtraction cannot wrap. With 0 bytes left the log ends
  // cleanly; with a few left its last header was cut.
  while (walk.size - at >= frame_header_size) {
    auto length = window.length_at(at, walk.size);
    if (!length) return failed(length.error());
    if (*length < frame_tag_size) break;  // too small to be a sealed frame
    const std::uint64_t size = frame_header_size + std::uint64_t{*length};
    if (size > walk.size - at) break;  // the file ends inside this frame
    if (walk.frames == 0) first_size = size;
    last_start = at;
    last_size = size;
    ++walk.frames;
    at += size;
  }
  // The end of the last whole frame: in a log of 1000 bytes with two frames of 400, `keep` is 800
  // and 200 bytes are damaged.
  walk.keep = at;
  if (walk.frames == 0) return walk;

  auto first = frame_opens(fd, 0, first_size, key);
  if (!first) return failed(first.error());
  // With a foreign key the last frame would fail as well and look like damage, so the walk returns
  // before that test can move `keep`.
  if (!*first) {
    walk.first_opens = false;
    return walk;
  }
  if (walk.frames > 1) {
    auto last = frame_opens(fd, last_start, last_size, key);
    if (!last) return failed(last.error());
    if (!*last) {
      // Moving back to the frame's start puts any partial bytes after it into the same cut.
      walk.keep = last_start;
      --walk.frames;
    }
  }
  return walk;
}

int sync_parent_dir(const std::filesystem::path& file) {
  const auto parent = file.parent_path();
  // A bare name such as "cap.log" has an empty parent and lives in the current directory.
  const std::string dir = parent.empty() ? "." : parent.string();
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

Result<std::optional<TailRepair>, StoreError> repair_tail(int fd, const std::filesystem::path& path,
                                                          const LogWalk& walk) {
  if (walk.keep >= walk.size) return std::optional<TailRepair>{};
  TailRepair repair{walk.keep, walk.size - walk.keep, {}};

  // A new file for the cut bytes: `<log>.torn-<offset>`, or `<log>.torn-<offset>.<n>` when that
  // name is taken.
  const std::string base = path.string() + ".torn-" + std::to_string(repair.offset);
  UniqueFd saved;
  for (unsigned n = 0; !saved.valid(); ++n) {
    repair.saved_to = n == 0 ? base : base + "." + std::to_string(n);
    saved.reset(::open(repair.saved_to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // A taken name moves on to the next suffix; any other error ends the search, as does a taken
    // `.1000`.
    if (!saved.valid() && (errno != EEXIST || n >= 1000)) {
      return Err{StoreError::io("save torn tail", repair.saved_to, errno)};
    }
  }
  // Used while the log is still untouched: dropping the partial copy leaves things as they were
  // before the repair.
  auto save_failed = [&](int err) {
    saved.reset();
    ::unlink(repair.saved_to.c_str());
    return Err{StoreError::io("save torn tail", repair.saved_to, err)};
  };
  std::vector<unsigned char> chunk(limits::capture_scan_window);
  for (std::uint64_t at = repair.offset; at < walk.size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), walk.size - at));
    if (const int err = read_at(fd, at, chunk.data(), n)) return save_failed(err);
    std::size_t written = 0;
    if (const int err = write_all(saved.get(), chunk.data(), n, written)) return save_failed(err);
    at += n;
  }
  // The umask can take bits away from the mode given to open, so the mode is set again here.
  if (::fchmod(saved.get(), 0600) != 0 || ::fsync(saved.get()) != 0) return save_failed(errno);
  if (const int err = sync_parent_dir(repair.saved_to)) return save_failed(err);

  // The copy and its directory entry are on stable storage by now. If the cut fails, the copy
  // stays.
  if (::ftruncate(fd, static_cast<off_t>(repair.offset)) != 0 || ::fdatasync(fd) != 0) {
    return Err{StoreError::io("repair capture log", path, errno)};
  }
  return std::optional<TailRepair>{std::move(repair)};
}

}  // namespace tarvo::capture
