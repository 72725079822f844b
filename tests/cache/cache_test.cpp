/*
 * Runs the transcript cache against real files in a temporary home, saving entries with SaveCache
 * and reading them back with LoadCacheWithHash. A lookup ends in one of three ways: the whole
 * entry, the entry with its transcript but without its detection results, or nothing. The tests
 * change one thing at a time, such as the audio, a list path, a list hash or the stored text, and
 * check which of the three follows. The rest covers the error texts of a failed save and several
 * threads saving to one cache file.
 */
#include "cache/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cache/fingerprint.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TempHome;

class CacheTest : public ::testing::Test {
 protected:
  // The input has to exist on disk, since saving hashes its bytes and fails when it cannot open
  // the file.
  void SetUp() override { input_ = inputs_.Write("music/song.mp3", "ID3 audio bytes"); }

  // The entry the pipeline would save after a database detection.
  CacheEntry Entry(const std::string& input) const {
    // input_hash and cached_at stay unset here, because SaveCache fills them in.
    CacheEntry e;
    e.input_path = input;
    e.words = {Word{"hello", 0, 0.4, 0.9}, Word{"damn", 0.4, 0.8, 0.95}};
    e.flagged = {Word{"damn", 0.4, 0.8, 0.95, "mute"}};
    e.profanity = "/lists/bad.txt";
    e.allowlist = "/lists/allow.txt";
    e.confidence_threshold = 0.5;
    e.detection_done = true;
    e.bad_words_hash = "hash-1";
    e.detection_mode = "database";
    e.ai_status = "disabled";
    return e;
  }

  // The defaults match what Entry() stores, so a test passes only the argument it wants to differ.
  std::optional<CacheEntry> Load(const std::string& input, const std::string& bad_words_hash = "hash-1",
                                 double threshold = 0.5, const std::string& allowlist = "/lists/allow.txt") {
    return LoadCacheWithHash(input, "/lists/bad.txt", allowlist, bad_words_hash, threshold);
  }

  TempHome home_;
  TempDir inputs_;
  std::string input_;
};

TEST_F(CacheTest, LivesUnderHomeNamedAfterBaseName) {
  EXPECT_EQ(CacheDir(), (home_.path() / ".quelvox/cached_files").string());
  EXPECT_EQ(CachePath("/music/song.mp3"),
            (home_.path() / ".quelvox/cached_files/song.mp3.quelvox.json").string());
  EXPECT_EQ(CachePath("song.mp3"), CachePath("/other/song.mp3"));
  // A name the file system could not hold with the ending is shortened, and stays its own.
  std::string cjk;
  // Each character takes three bytes, so the name is 80 * 3 + 4 = 244 bytes. The 13 bytes of
  // ".quelvox.json" would make it 257, over the limit of 255, though it has only 84 characters.
  for (int i = 0; i < 80; ++i) cjk += "\u66f2";
  for (const std::string& name : {std::string(250, 'a') + ".mp3", cjk + ".mp3"}) {
    std::string file = std::filesystem::path(CachePath("/m/" + name)).filename().string();
    EXPECT_LE(file.size(), 255u);
    EXPECT_TRUE(file.ends_with(".quelvox.json"));
    EXPECT_NE(file, std::filesystem::path(CachePath("/m/x" + name)).filename().string());
  }
}

TEST_F(CacheTest, SavedEntryLoadsBackWithHashTimeAndPath) {
  // Saving with this clock makes cached_at predictable, so the loaded entry can be compared as a
  // whole.
  testing::FakeClock clock;
  ASSERT_TRUE(SaveCache(Entry(input_), clock));

  auto loaded = Load(input_);
  ASSERT_TRUE(loaded);
  CacheEntry want = Entry(input_);
  want.input_hash = *FileHash(input_);
  want.cached_at = clock.Now();
  EXPECT_EQ(*loaded, want);

  std::string text = ReadFile(CachePath(input_));
  EXPECT_THAT(text, StartsWith("{\n  \"cached_at\": \"2026-05-28T"));
  // The path is not stored, yet the loaded entry equals `want`, which has one: loading takes it
  // from its own argument.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("input_path")));
  EXPECT_EQ(fs::status(CachePath(input_)).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(CacheDir()).permissions() & fs::perms(0700), fs::perms(0700));
}

TEST_F(CacheTest, StaleOrForeignEntriesAreNotFound) {
  ASSERT_TRUE(SaveCache(Entry(input_)));
  // The two thresholds differ by 0.00000001, which a comparison with a tolerance would let
  // through.
  EXPECT_FALSE(Load(input_, "hash-1", 0.50000001)) << "threshold compared exactly";
  EXPECT_FALSE(Load(input_, "hash-1", 0.5, "/lists/other.txt")) << "allowlist path";
  EXPECT_FALSE(LoadCacheWithHash(input_, "", "/lists/allow.txt", "hash-1", 0.5)) << "profanity path";
  // The refused lookups above did not remove the entry, so the matching one still finds it.
  EXPECT_TRUE(Load(input_)) << "the list contents are not compared";

  // Both inputs map to the same cache file, so only the hash of the audio tells them apart.
  std::string same_name = inputs_.Write("elsewhere/song.mp3", "other audio");
  EXPECT_FALSE(Load(same_name)) << "another input with the same base name";

  // The new content is as long as the old, so the size alone would not show the change.
  inputs_.Write("music/song.mp3", "ID3 audio bytez");
  EXPECT_FALSE(Load(input_)) << "one byte of the audio changed";

  EXPECT_FALSE(Load(inputs_.file("music/gone.mp3")));
}

TEST_F(CacheTest, UnreadableCacheFilesAreNotFound) {
  ASSERT_TRUE(SaveCache(Entry(input_)));
  std::string hash = *FileHash(input_);
  // The texts go from an empty file and JSON cut off in the middle to a field of the wrong type.
  // The explicit length 2 keeps the leading NUL byte, at which a plain C string would end.
  for (std::string text :
       {std::string(""), std::string("{\"input_hash\":\"") + hash, std::string("null"),
        "{\"input_hash\":\"" + hash + "\",\"words\":\"oops\"}", std::string("\x00\xff", 2)}) {
    SCOPED_TRACE(text);
    std::ofstream(CachePath(input_), std::ios::binary | std::ios::trunc) << text;
    EXPECT_FALSE(Load(input_, ""));
  }
  // A directory in the file's place must count as not found too, rather than raise an error.
  fs::remove(CachePath(input_));
  fs::create_directory(CachePath(input_));
  EXPECT_FALSE(Load(input_, ""));
}

// An edited allowlist (same path, other words) redoes the detection, never the transcription.
TEST_F(CacheTest, EditedAllowlistKeepsTranscriptButVoidsDetection) {
  CacheEntry saved = Entry(input_);
  saved.allowlist_hash = "allow-1";
  ASSERT_TRUE(SaveCache(saved));
  // The first pair names its type because the element type of the list is deduced from it. An
  // empty hash voids the detection here, whereas an empty bad-words hash leaves it alone.
  for (const auto& [given, voided] : {std::pair{"allow-1", false}, {"allow-2", true}, {"", true}}) {
    SCOPED_TRACE(given);
    auto loaded = LoadCacheWithHash(input_, "/lists/bad.txt", "/lists/allow.txt", "hash-1", 0.5, given);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->words, saved.words);
    EXPECT_EQ(loaded->detection_done, !voided);
    EXPECT_EQ(loaded->flagged.empty(), voided);
  }
}

// Detection results are kept when the hashes agree or when the caller gives none. An entry saved
// without a hash counts as different from a given one. Voiding clears the flagged words and
// ai_status but leaves detection_mode.
TEST_F(CacheTest, ChangedBadWordsKeepTranscriptButVoidDetection) {
  CacheEntry unhashed = Entry(input_);
  unhashed.bad_words_hash.clear();
  struct Case {
    const char* name;
    CacheEntry saved;
    std::string given_hash;
    bool voided;
  } cases[] = {
      {"same hash", Entry(input_), "hash-1", false},
      {"other hash", Entry(input_), "hash-2", true},
      {"entry without hash", unhashed, "hash-1", true},
      {"no hash given", Entry(input_), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SaveCache(c.saved));
    auto loaded = Load(input_, c.given_hash);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->words, c.saved.words);
    EXPECT_EQ(loaded->detection_done, !c.voided);
    EXPECT_EQ(loaded->flagged.empty(), c.voided);
    EXPECT_EQ(loaded->ai_status.empty(), c.voided);
    EXPECT_EQ(loaded->detection_mode, "database");
  }
}

TEST_F(CacheTest, SaveReportsWhatFailed) {
  CacheEntry no_path = Entry("");
  EXPECT_EQ(SaveCache(no_path).error().message(), "SaveCache: entry.InputPath is not set");

  auto missing = SaveCache(Entry(inputs_.file("missing.mp3")));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("failed to hash input: open "));

  fs::create_directories(CacheDir());
  // A file cannot be renamed onto a directory, so the save gets as far as its last step and fails
  // there.
  fs::create_directory(CachePath(input_));
  fs::create_directory(CachePath(input_) + "/keep");
  auto blocked = SaveCache(Entry(input_));
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), StartsWith("failed to write cache file: rename "));

  // With a regular file named .quelvox, no directory can be made below it.
  fs::remove_all(home_.path() / ".quelvox");
  std::ofstream(home_.path() / ".quelvox") << "a file, not a folder";
  auto no_dir = SaveCache(Entry(input_));
  ASSERT_FALSE(no_dir);
  EXPECT_THAT(no_dir.error().message(), StartsWith("failed to create cache directory: mkdir "));
}

TEST_F(CacheTest, ConcurrentSavesOfOneCacheFileLeaveAWholeEntry) {
  // Two inputs with the same base name share one cache file.
  std::string other = inputs_.Write("elsewhere/song.mp3", "other audio");
  CacheEntry big = Entry(other);
  // 2000 words make this entry far larger than the other, so a mix of the two would show in the
  // words.
  big.words.assign(2000, Word{"padding", 1, 2, 0.5});
  std::atomic<bool> stop{false};
  // A plain int is enough: only the reader thread changes it, and it is read here after that
  // thread has been joined.
  int torn = 0;
  std::thread reader([&] {
    while (!stop) {
      auto a = Load(input_);
      auto b = Load(other);
      // Finding nothing is normal while the other input's entry is in place. Only an entry that
      // was found with the wrong words counts as torn.
      if ((a && a->words != Entry(input_).words) || (b && b->words.size() != 2000)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // Writers 1 and 3 save the big entry, 0 and 2 the small one, 100 saves in all.
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(SaveCache(w % 2 ? big : Entry(input_)));
    });
  }
  // The writers are joined before `stop` is set, so the reader keeps loading for as long as
  // anything is being written.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  // The last save wins, so one of the two inputs must find its entry.
  EXPECT_TRUE(Load(input_) || Load(other));
  EXPECT_EQ(std::distance(fs::directory_iterator(CacheDir()), fs::directory_iterator()), 1)
      << "no temporary files left behind";
}

}  // namespace
}  // namespace quelvox
