/*
 * Covers how a capture key is loaded from disk or created there, using real files in a scratch
 * directory. load_or_create_key turns a missing file into a new 32-byte key with mode 0600, while
 * an existing file is accepted or refused with its content and mode left as they were;
 * read_key_file only reads. Errors are compared by their full text, and the log line written on
 * creation is captured from stderr.
 */
#include "capture/store/key_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "capture/store/capture_store.hpp"
#include "common/log.hpp"
#include "store_fixture.hpp"

namespace tarvo::capture {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Runs `fn` with INFO events enabled and returns what was logged.
template <class Fn>
std::string logged_while(Fn fn) {
  // INFO has to be on before fn runs, since the creation event is logged at that level. The filter
  // is set back to WARN at the end because init changes it for more than this helper.
  log::init(log::Options{*log::Filter::parse("info"), false});
  ::testing::internal::CaptureStderr();
  fn();
  log::flush();  // lines are written by the logger's own thread
  std::string text = ::testing::internal::GetCapturedStderr();
  log::init(log::Options{*log::Filter::parse("warn"), false});
  return text;
}

TEST(KeyFile, CreatesAKeyOnceThenReadsTheSameKey) {
  ScratchDir dir;
  const auto path = dir / "nested/deeper/tarvo-captures.key";
  std::optional<Key> first;
  // ASSERT macros return from the enclosing function, here the lambda, so the key is passed out
  // through first.
  const std::string log_text = logged_while([&] {
    auto key = CaptureStore::load_or_create_key(path);
    ASSERT_TRUE(key.ok()) << key.error().message();
    first = *key;
  });
  EXPECT_NE(log_text.find("INFO"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("tarvo_gateway::capture::store: generated a capture key path=\"" +
                          path.string() + "\""),
            std::string::npos)
      << log_text;

  const std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 32U);
  EXPECT_EQ(bytes, std::string(first->begin(), first->end()));
  EXPECT_EQ(mode_of(path), 0600U);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "nested/deeper"));

  const std::string second_log = logged_while([&] {
    auto again = CaptureStore::load_or_create_key(path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
  });
  // An empty log shows that the second call took the reading path and created nothing.
  EXPECT_EQ(second_log, "");
  EXPECT_EQ(read_file(path), bytes);
}

TEST(KeyFile, TwoNewKeysDiffer) {
  ScratchDir dir;
  auto a = CaptureStore::load_or_create_key(dir / "a.key");
  auto b = CaptureStore::load_or_create_key(dir / "b.key");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST(KeyFile, NewKeyIsOwnerOnlyWhateverTheUmask) {
  ScratchDir dir;
  // Mask 0277 turns a requested 0600 into 0400, so asking for the mode at creation is not enough.
  // Mask 0 would leave a file made with default permissions open to everyone.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const auto path = dir / ("umask-" + std::to_string(mask) + ".key");
    // The umask belongs to the process. It is restored before the first ASSERT, which could
    // otherwise leave the test with the mask still changed.
    const mode_t old = ::umask(mask);
    auto key = CaptureStore::load_or_create_key(path);
    ::umask(old);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(mode_of(path), 0600U);
  }
}

TEST(KeyFile, AnExistingKeyKeepsItsModeAndContent) {
  ScratchDir dir;
  const auto path = dir / "k.key";
  const std::string bytes(32, '\x07');
  write_file(path, bytes);
  ::chmod(path.c_str(), 0640);
  auto key = CaptureStore::load_or_create_key(path);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(std::string(key->begin(), key->end()), bytes);
  EXPECT_EQ(mode_of(path), 0640U);
}

TEST(KeyFile, AnUnusableKeyFileIsAnErrorAndNeverReplaced) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string content;  // ignored for a directory
    bool directory;
    const char* context;
  };
  // Only exactly 32 bytes count as a key. A trailing line break makes 33 and is refused, not
  // trimmed, and an empty file is not treated as a missing one, so no new key is written over it.
  const std::vector<Case> cases = {
      {"empty", "", false, "check key length"},
      {"31 bytes", std::string(31, 'k'), false, "check key length"},
      {"33 bytes", std::string(33, 'k'), false, "check key length"},
      {"32 bytes and a line break", std::string(32, 'k') + "\n", false, "check key length"},
      {"a directory", "", true, "read key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".key");
    if (c.directory) {
      std::filesystem::create_directory(path);
    } else {
      write_file(path, c.content);
    }
    auto key = CaptureStore::load_or_create_key(path);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), std::string(c.context) + " failed for " + path.string());
    if (c.directory) {
      EXPECT_TRUE(std::filesystem::is_directory(path));
    } else {
      EXPECT_EQ(read_file(path), c.content);
    }
  }
}

TEST(KeyFile, AKeyOthersMayReadOrWriteIsRefusedAndLeftAsItIs) {
  ScratchDir dir;
  const std::string bytes(32, '\x09');
  struct Case {
    mode_t mode;
    bool accepted;
  };
  // What decides is the last octal digit: 0660 passes because group access is allowed, 0604 and
  // 0602 fail because others can read or write.
  for (const Case c :
       {Case{0600, true}, Case{0400, true}, Case{0640, true}, Case{0660, true}, Case{0644, false},
        Case{0604, false}, Case{0602, false}, Case{0666, false}}) {
    SCOPED_TRACE(c.mode);
    const auto path = dir / ("mode-" + std::to_string(c.mode) + ".key");
    write_file(path, bytes);
    ::chmod(path.c_str(), c.mode);
    auto key = CaptureStore::load_or_create_key(path);
    if (c.accepted) {
      ASSERT_TRUE(key.ok()) << key.error().message();
      EXPECT_EQ(std::string(key->begin(), key->end()), bytes);
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().message(), "check key permissions failed for " + path.string());
      EXPECT_EQ(std::get<StoreError::Io>(key.error().form()).context, key_permissions_context);
    }
    // The mode is compared before the chmod below, which resets it so that the content can be read
    // back.
    EXPECT_EQ(mode_of(path), static_cast<unsigned>(c.mode));
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(read_file(path), bytes);
  }
}

TEST(KeyFile, ADirectoryThatCannotBeMadeIsAnError) {
  ScratchDir dir;
  // A regular file stands where a parent directory is needed, so creating plain-file/sub fails.
  // The error names that directory and not the key.
  write_file(dir / "plain-file", "x");
  const auto path = dir / "plain-file/sub/k.key";
  auto key = CaptureStore::load_or_create_key(path);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(),
            "create key dir failed for " + (dir / "plain-file/sub").string());
  const auto& io = std::get<StoreError::Io>(key.error().form());
  EXPECT_TRUE(io.cause);
}

TEST(KeyFile, ReadingNeverCreates) {
  ScratchDir dir;
  auto key = read_key_file(dir / "absent.key");
  // Two results are nested: ok() says that looking for the file did not fail, and the empty value
  // inside says that there is none.
  ASSERT_TRUE(key.ok());
  EXPECT_FALSE(*key);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.key"));
}

}  // namespace
}  // namespace tarvo::capture
