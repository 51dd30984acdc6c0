#pragma once
// The capture key file: exactly 32 raw bytes (no encoding, no line break), mode 0600. The
// gateway refuses an existing key that others may read or write (check_key_permissions).
// A file that exists but cannot be read, or holds any other number of bytes, is an error and is
// never replaced: every frame written under the old key would become unreadable.

#include <filesystem>
#include <optional>

#include "capture/store/frame.hpp"
#include "capture/store/store_error.hpp"
#include "common/result.hpp"

namespace tarvo::capture {

// The key held by the file at `path`; nullopt when no file exists there. Errors: Io "read key"
// (the file cannot be read) and Io "check key length" (it does not hold exactly 32 bytes).
Result<std::optional<Key>, StoreError> read_key_file(const std::filesystem::path& path);

// Whether the key file at `path` is kept from other users: Io "check key permissions" (EACCES as
// the cause) when others (neither the owner nor the group) may read or write it, Io "read key"
// when it cannot be examined. The file's mode is left as it is: the fix is the operator's.
Result<Done, StoreError> check_key_permissions(const std::filesystem::path& path);

// Draws a new key from libsodium's random source, creates the file's directory when needed and
// writes the key to a new file of mode 0600; an existing file is never overwritten. Errors: Io
// "create key dir", "write key", "restrict permissions". On an error after the file was created,
// the half-made file is removed again.
Result<Key, StoreError> create_key_file(const std::filesystem::path& path);

}  // namespace tarvo::capture
