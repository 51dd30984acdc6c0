#pragma once
// Small file helpers of the capture store: the parent directory of a file, and whole writes.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "capture/store/store_error.hpp"

namespace tarvo::capture {

// Creates the non-empty parent directory of `file` and its missing ancestors (mode 0777 as the
// umask reduces it); on failure, Io `context` with that directory.
std::optional<StoreError> create_parent_dir(const std::filesystem::path& file,
                                            std::string_view context);

// Writes all `size` bytes, retrying short writes and interruptions; `done` counts the bytes
// written, also on failure. Returns 0, or the operating system's error number.
int write_all(int fd, const void* data, std::size_t size, std::size_t& done);

}  // namespace tarvo::capture
