/*
 * Gives the store tests their files, keys and log walks. ScratchDir owns a directory for the life
 * of a test, the file helpers work on paths such as those inside it, and walk_bytes runs a
 * FrameReader to its end and sorts what it yields into a Walk.
 */
#pragma once
// Helpers shared by the capture store tests: a scratch directory, whole-file reads, and a walk
// of a log into its frames and faults.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "capture/store/frame_reader.hpp"

namespace tarvo::capture::testing {

class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp writes the chosen name over the XXXXXX, so it needs a buffer it can change, and
    // path_ is set after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    // The error_code overload does not throw on a failed removal, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // 0xFFFF cannot be a real result, since the mask below leaves at most 0xFFF.
  if (::stat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

struct Walk {
  std::vector<Frame> frames;
  std::vector<FrameFault> faults;
};

inline Walk walk_bytes(const std::string& bytes, const Key& key) {
  std::istringstream in(bytes);
  FrameReader reader(in, key);
  Walk walk;
  for (auto item = reader.next(); !std::holds_alternative<FrameReader::End>(item);
       item = reader.next()) {
    if (auto* frame = std::get_if<Frame>(&item)) {
      walk.frames.push_back(std::move(*frame));
    } else {
      // Resync is not asked for here. std::get throws if an item is neither a Frame nor a
      // FrameFault, so a Skip would fail the test.
      walk.faults.push_back(std::get<FrameFault>(item));
    }
  }
  return walk;
}

inline Walk walk_file(const std::filesystem::path& path, const Key& key) {
  return walk_bytes(read_file(path), key);
}

inline Key test_key(unsigned char seed) {
  Key key;
  // For seeds up to 38 nothing wraps: seed 1 gives 1, 8, 15, up to 218. Two different seeds differ
  // in every byte.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(seed + i * 7);
  return key;
}

}  // namespace tarvo::capture::testing
