#include "capture/store/key_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "capture/store/file_io.hpp"
#include "capture/store/unique_fd.hpp"

namespace tarvo::capture {

Result<std::optional<Key>, StoreError> read_key_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // No file (or a parent that is not a directory): a new key is due, and its directory
    // creation reports what is wrong with the path.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Key>{};
    return Err{StoreError::io("read key", path, errno)};
  }
  // One byte more than a key, to tell a longer file from an exact one.
  std::array<unsigned char, key_size + 1> buffer{};
  std::size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      sodium_memzero(buffer.data(), buffer.size());
      return Err{StoreError::io("read key", path, err)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != key_size) {
    sodium_memzero(buffer.data(), buffer.size());
    return Err{StoreError::io("check key length", path, EINVAL)};
  }
  Key key;
  std::copy_n(buffer.begin(), key_size, key.begin());
  sodium_memzero(buffer.data(), buffer.size());
  return std::optional<Key>{key};
}

Result<Done, StoreError> check_key_permissions(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err{StoreError::io("read key", path, errno)};
  if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    return Err{StoreError::io(key_permissions_context, path, EACCES)};
  }
  return Done{};
}

Result<Key, StoreError> create_key_file(const std::filesystem::path& path) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  Key key;
  randombytes_buf(key.data(), key.size());

  if (auto failed = create_parent_dir(path, "create key dir")) return Err{std::move(*failed)};
  // O_EXCL: a key that appeared meanwhile is kept, never overwritten.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return Err{StoreError::io("write key", path, errno)};
  auto fail = [&](std::string_view context, int err) {
    fd.reset();
    ::unlink(path.c_str());
    return Err{StoreError::io(context, path, err)};
  };
  std::size_t written = 0;
  if (int err = write_all(fd.get(), key.data(), key.size(), written)) return fail("write key", err);
  if (::fsync(fd.get()) != 0) return fail("write key", errno);
  if (::fchmod(fd.get(), 0600) != 0) return fail("restrict permissions", errno);
  return key;
}

}  // namespace tarvo::capture
