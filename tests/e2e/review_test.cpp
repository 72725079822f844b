// The review page through the built binary, and the page itself in a real headless browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/context.h"
#include "media/process.h"
#include "support/audio.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace quelvox::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The browser test is skipped when nothing exists at this path; the other tests don't need it.
constexpr char kChromium[] = "/usr/bin/chromium";

// The tests follow the review page from creation to use: Review has the binary write it from a
// fixed transcript, Chromium loads it and returns what the browser prints, and WordsFileOf
// extracts the words file the page offers. That text can be handed back to the binary through Run,
// which closes the circle from page to rendered audio.
class ReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With 4 s of audio, positions on the page's timeline are round numbers: a word at 1.0 s sits
    // at 25%. The word "</script>" is there because, written raw into a script element, it would
    // end that element early.
    MakeSine(dir_.file("song.wav"), 4, 440, 44100, 2, 0.5);
    dir_.Write("t.json", R"({"words":[{"word":"hello","start":0.3,"end":0.7},)"
                         R"({"word":"damn","start":1.0,"end":1.5},)"
                         R"({"word":"</script>","start":2.0,"end":2.4},)"
                         R"({"word":"world","start":3.0,"end":3.5}]})");
    dir_.Write("bad.txt", "damn\n");
  }
  RunResult Run(std::vector<std::string> args) {
    RunOptions opts;
    opts.env["HOME"] = home_.path().string();
    opts.cwd = dir_.path().string();
    return RunQuelvox(args, opts);
  }
  RunResult Review(const std::string& page, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"clean",           "song.wav", "--transcript", "t.json",
                                     "--badwords-file", "bad.txt",  "--review",     page};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  // Runs headless Chromium on `page` with `flags`; returns its standard output.
  std::string Chromium(const std::string& page, std::vector<std::string> flags) {
    // Chromium refuses to start as root with its sandbox on, hence --no-sandbox. The profile goes
    // into the test's own home directory, so no state of an installed browser is read or changed.
    std::vector<std::string> args = {"--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + home_.path().string() + "/chromium"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("file://" + page);
    ToolRun run = runCommand(Context::Background(), kChromium, args);
    // This cannot be an ASSERT, which works only in functions returning void; after a failure the
    // output is still returned.
    EXPECT_TRUE(run.ok()) << run.stderr_text;
    return run.stdout_text;
  }
  // The words file the page offers, as the dumped DOM shows it.
  static std::string WordsFileOf(const std::string& dom) {
    std::smatch m;
    // The group stops at the first "<", which is enough because a dumped DOM writes that character
    // in text as an entity. A page without the element gives an empty string.
    if (!std::regex_search(dom, m, std::regex(R"(<pre id="words-file">([^<]*)</pre>)"))) return "";
    std::string text = m[1];
    // "&amp;" must be decoded last. The text "&amp;lt;" stands for a literal "&lt;"; with "&amp;"
    // first, it would be decoded twice and end as "<".
    for (auto [from, to] : {std::pair{"&quot;", "\""}, {"&gt;", ">"}, {"&lt;", "<"}, {"&amp;", "&"}}) {
      // The search goes on one character after the replacement, so a new "&" is not read again:
      // "&amp;amp;" becomes "&amp;" and stays so.
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
        text.replace(at, std::string(from).size(), to);
    }
    return text;
  }

  TempDir home_, dir_;
};

TEST_F(ReviewTest, WrittenWithTheDryRunAndWithTheRender) {
  auto dry = Review("page.html", {"--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_THAT(dry.err, HasSubstr("review page: page.html"));
  std::string page = ReadFile(dir_.file("page.html"));
  // The page refers to the audio by a path relative to itself, and the name of the words file is
  // built from the input's stem.
  EXPECT_THAT(page, HasSubstr(R"("audio":"song.wav","wordsFile":"song.words.json","effect":"mute")"));
  EXPECT_THAT(page, HasSubstr(R"({"word":"damn","start":1,"end":1.5,"confidence":0,"action":"mute"})"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("song (clean).mp3")));

  // The normal run writes the page in a folder of its own, pointing back at the input, and renders.
  std::filesystem::create_directory(dir_.file("pages"));
  // The folder is made beforehand because a page in a missing folder is refused. From inside it,
  // the audio is one level up.
  auto full = Review("pages/song.html", {"--json"});
  ASSERT_EQ(full.exit_code, 0) << full.err;
  EXPECT_THAT(ReadFile(dir_.file("pages/song.html")), HasSubstr(R"("audio":"../song.wav")"));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("song (clean).mp3")));
  EXPECT_THAT(full.err, Not(HasSubstr("review page:"))) << "no text lines under --json";
}

TEST_F(ReviewTest, Refusals) {
  // The words file is valid, so its case below can fail only because of the combination of flags.
  dir_.Write("w.json", R"([{"word":"a","start":0.5,"end":1.0}])");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"clean", "song.wav", "song.wav", "--review", "p.html"}, "--review requires exactly one input file"},
      {{"clean", "song.wav", "--review", "./song.wav", "--dry-run"}, "would overwrite the input file"},
      {{"clean", "song.wav", "--review", "p.html", "--words-file", "w.json"},
       "--review cannot be combined with --words-file"},
      {{"clean", "song.wav", "--transcript", "t.json", "--dry-run", "--review", "missing/p.html"},
       "cannot write review page \"missing/p.html\""},
  };
  // The "./song.wav" case spells the input differently, so the overwrite check has to compare
  // files, not the typed text.
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
  // A page written over the input would leave no PCM stream to probe.
  EXPECT_EQ(ProbeStream(dir_.file("song.wav")).codec, "pcm_s16le") << "the input is untouched";
}

TEST_F(ReviewTest, PageInHeadlessChromiumRoundTripsThroughTheWordsFile) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
  ASSERT_EQ(Review("page.html", {"--dry-run"}).exit_code, 0);
  std::string page = dir_.file("page.html");

  // The dump is taken after the page's scripts have run, so elements they create are included.
  std::string dom = Chromium(page, {"--dump-dom"});
  // The flagged word's band sits where the word is on the 4 s timeline; the others are ticks.
  EXPECT_THAT(dom, HasSubstr(R"(id="band-1" data-start="1" data-end="1.5" style="left:25%;)"));
  EXPECT_THAT(dom, Not(HasSubstr(R"(id="band-0")")));
  EXPECT_THAT(dom, HasSubstr("&lt;/script&gt;")) << "the word is shown as text";
  std::string offered = WordsFileOf(dom);
  EXPECT_THAT(offered, HasSubstr(R"("word": "damn")"));
  // "world" is not on the bad-words list, so it is absent until it is ticked below.
  EXPECT_THAT(offered, Not(HasSubstr("world")));

  // A click in the transcript view ticks "world" as well.
  std::string clicked = ReadFile(page);
  // rfind takes the last closing tag, in case the same text occurs earlier in the page, and 7 is
  // the length of "</body>". The added script thus comes after the page's own content, so the
  // element it clicks already exists. Words are counted from 0, which makes "world" word-3.
  clicked.replace(clicked.rfind("</body>"), 7,
                  "<script>document.querySelector('#word-3 input').click();</script></body>");
  dir_.Write("clicked.html", clicked);
  std::string after = WordsFileOf(Chromium(dir_.file("clicked.html"), {"--dump-dom"}));
  EXPECT_THAT(after, HasSubstr(R"("word": "world")"));
  // The edited list is saved under the name the page proposes, as a user would do.
  dir_.Write("song.words.json", after);

  // Neither a transcript nor a bad-words list is passed, so what is muted comes from the page's
  // file alone.
  auto render = Run({"clean", "song.wav", "--words-file", "song.words.json"});
  ASSERT_EQ(render.exit_code, 0) << render.err;
  auto pcm = DecodePCM(dir_.file("song (clean).mp3"));
  EXPECT_LT(DBFS(RMS(pcm, 1.05, 1.45, 44100)), -60);  // damn
  EXPECT_LT(DBFS(RMS(pcm, 3.05, 3.45, 44100)), -60);  // world
  // This window is the "</script>" word, which was never ticked, so the tone must still be there.
  EXPECT_GT(DBFS(RMS(pcm, 2.0, 2.4, 44100)), -12);    // kept

  std::string shot = dir_.file("shot.png");
  Chromium(page, {"--screenshot=" + shot, "--window-size=1200,900", "--hide-scrollbars"});
  // The size is a rough sign that something was drawn, since PNG packs a nearly blank image into
  // very little.
  EXPECT_GT(std::filesystem::file_size(shot), 10000u);
}

}  // namespace
}  // namespace quelvox::testing
