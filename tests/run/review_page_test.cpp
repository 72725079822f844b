#include "run/review_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A page may replace nothing but an earlier page: never the song, its clean copy or a file of the
// user's.
TEST(CheckReviewPageTest, ReplacesOnlyAnEarlierPage) {
  TempDir dir;
  std::string input = dir.Write("song.mp3", "audio");
  std::string output = dir.file("song (clean).mp3");
  dir.Write("earlier.html", std::string(kReviewPageMarker) + "<!DOCTYPE html>");
  dir.Write("notes.html", "<html>my notes</html>");
  dir.Write("short.html", "<!-- quelvox");
  ::mkfifo(dir.file("pipe.html").c_str(), 0600);
  fs::create_symlink("song.mp3", dir.path() / "alias.html");
  const std::string not_a_page = " would overwrite a file that is not a quelvox review page";
  struct Case {
    std::string page, output, error;  // error "" when the page may be written
  } cases[] = {
      {"new.html", output, ""},
      {"earlier.html", output, ""},
      {"song.mp3", output, "--review page \"song.mp3\" would overwrite the input file"},
      {"alias.html", output, "--review page \"alias.html\" would overwrite the input file"},
      {"song (clean).mp3", output,
       "--review page \"song (clean).mp3\" would overwrite the output \"" + output + "\""},
      {"song (clean).mp3", "", ""},  // a dry run writes no clean copy
      {"notes.html", output, "--review page \"notes.html\"" + not_a_page},
      {"short.html", output, "--review page \"short.html\"" + not_a_page},
      {"pipe.html", output, "cannot write pipe.html: it is a named pipe, not a regular file"},
  };
  testing::ScopedCwd cwd(dir.path());
  for (const Case& c : cases) {
    Status st = checkReviewPage(c.page, input, c.output);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.page;
  }
  EXPECT_EQ(testing::ReadFile(dir.file("notes.html")), "<html>my notes</html>");
}

}  // namespace
}  // namespace quelvox
