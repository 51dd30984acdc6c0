/*
 * Gives the store's files a directory to live in and pushes a buffer through write(2) to the end,
 * handing failures back as values.
 */
#include "capture/store/file_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace tarvo::capture {

std::optional<StoreError> create_parent_dir(const std::filesystem::path& file,
                                            std::string_view context) {
  const auto dir = file.parent_path();
  // A bare file name has no parent, so there is nothing to create.
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return StoreError::Io{dir, context, ec};
  return std::nullopt;
}

int write_all(int fd, const void* data, std::size_t size, std::size_t& done) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // Zero bytes taken leaves errno unset; without this return the loop could spin forever.
      return EIO;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace tarvo::capture
