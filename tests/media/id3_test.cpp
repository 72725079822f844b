#include "media/id3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/logger.h"
#include "support/audio.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::StartsWith;

// --- Tags built byte by byte -------------------------------------------------------------------

std::string Synchsafe(uint32_t v) {
  return {char((v >> 21) & 0x7F), char((v >> 14) & 0x7F), char((v >> 7) & 0x7F), char(v & 0x7F)};
}

std::string BigEndian32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A whole ID3v2 tag; with `footer` (version 4) the footer repeats the header.
std::string Tag(int major, unsigned char flags, const std::string& body, bool footer = false) {
  std::string rest = std::string{char(major), 0, char(flags)} + Synchsafe(static_cast<uint32_t>(body.size()));
  return "ID3" + rest + body + (footer ? "3DI" + rest : "");
}

std::string Frame2(const std::string& id, const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  return id + std::string{char(n >> 16), char(n >> 8), char(n)} + payload;
}
std::string Frame3(const std::string& id, const std::string& payload, unsigned char flags = 0) {
  return id + BigEndian32(static_cast<uint32_t>(payload.size())) + std::string{0, char(flags)} + payload;
}
std::string Frame4(const std::string& id, const std::string& payload, unsigned char flags = 0) {
  return id + Synchsafe(static_cast<uint32_t>(payload.size())) + std::string{0, char(flags)} + payload;
}

std::string V1Tag(const std::string& title) {
  std::string t = "TAG" + title;
  t.resize(128, '\0');
  return t;
}

// Bytes that stand in for MPEG audio where no decoder reads them.
const std::string kAudio = std::string("\xFF\xFB\x90\x64") + std::string(600, 'a');

std::string Latin1(const std::string& s) { return std::string(1, '\0') + s; }

std::vector<std::string> DirEntries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// --- Capture and restore -----------------------------------------------------------------------

TEST(ID3, CapturesBackToBackTagsAndRestoresThemOverTheEncodersOwn) {
  testing::TempDir dir;
  std::string v3 = Tag(3, 0, Frame3("TIT2", Latin1("Song")) + std::string(20, '\0'));
  std::string v4 = Tag(4, 0x10, Frame4("TXXX", Latin1("cue\0001.5")), /*footer=*/true);
  std::string v1 = V1Tag("Song");
  auto tags = CaptureID3(dir.Write("in.mp3", v3 + v4 + kAudio + v1));
  ASSERT_TRUE(tags) << tags.error().message();
  EXPECT_EQ(tags->prefix, v3 + v4);
  EXPECT_EQ(tags->suffix, v1);

  // The encoded output has its own tag and its own v1 tag; the latter is audio to us and kept.
  std::string encoder_tag = Tag(4, 0, Frame4("TSSE", Latin1("Lavf59")));
  std::string out = dir.Write("out.mp3", encoder_tag + kAudio + V1Tag("enc"));
  ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
  ASSERT_TRUE(tags->Restore(out));
  EXPECT_EQ(testing::ReadFile(out), v3 + v4 + kAudio + V1Tag("enc") + v1);
  EXPECT_EQ(std::filesystem::status(out).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));
  EXPECT_EQ(DirEntries(dir.path()), (std::vector<std::string>{"in.mp3", "out.mp3"}));
}

TEST(ID3, FileWithoutTagsCapturesNothingAndRestoreLeavesItAlone) {
  testing::TempDir dir;
  std::string in = dir.Write("plain.mp3", kAudio);
  auto tags = CaptureID3(in);
  ASSERT_TRUE(tags);
  EXPECT_TRUE(tags->Empty());
  EXPECT_TRUE(CaptureID3(dir.Write("tiny.mp3", "ID"))->Empty());

  std::string encoded = Tag(4, 0, Frame4("TSSE", Latin1("Lavf59"))) + kAudio;
  std::string out = dir.Write("out.mp3", encoded);
  EXPECT_TRUE(RestoreID3Metadata(out, "mp3", *tags));
  EXPECT_EQ(testing::ReadFile(out), encoded);
}

TEST(ID3, CaptureErrors) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"version 2.5", "ID3\x05" + std::string(6, '\0') + kAudio, "unsupported ID3 version 5.0"},
      {"revision 255", "ID3\x03\xFF" + std::string(5, '\0') + kAudio, "unsupported ID3 version 3.255"},
      {"short header", std::string("ID3\x03\x00", 5), "truncated ID3 header"},
      {"bad synchsafe", std::string("ID3\x03\x00\x00\x00\x00\x80\x00", 10) + kAudio,
       "invalid ID3 synchsafe size"},
      {"body cut off", Tag(3, 0, std::string(100, 'x')).substr(0, 60), "truncated ID3 body"},
      {"second tag cut off", Tag(3, 0, "x") + Tag(3, 0, std::string(100, 'x')).substr(0, 60),
       "truncated ID3 body"},
      {"too large", "ID3\x03" + std::string(2, '\0') + Synchsafe(33554423) + kAudio,
       "ID3 tags exceed 33554432 bytes"},
      {"footer differs", Tag(4, 0x10, "body", true).replace(17, 1, "\x01") + kAudio, "invalid ID3 footer"},
      {"footer missing", Tag(4, 0x10, "body") + std::string(10, 'z') + kAudio, "invalid ID3 footer"},
      {"v1 inside v2", Tag(3, 0, std::string(50, 'x') + V1Tag("inside")), "overlapping ID3 tags"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    auto tags = CaptureID3(dir.Write("f.mp3", c.content));
    ASSERT_FALSE(tags) << c.name;
    EXPECT_EQ(tags.error().message(), c.want) << c.name;
  }
  EXPECT_THAT(CaptureID3(dir.file("missing.mp3")).error().message(), StartsWith("open "));
}

TEST(ID3, FailedRestoreKeepsTheOutputAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  ID3 tags{Tag(3, 0, Frame3("TIT2", Latin1("x"))), ""};
  std::string only_tag = Tag(3, 0, "x");
  std::string out = dir.Write("out.mp3", only_tag);
  auto s = tags.Restore(out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "output contains no audio after ID3 tags");
  EXPECT_EQ(testing::ReadFile(out), only_tag);

  std::string bad = dir.Write("bad.mp3", "ID3\x07" + std::string(6, '\0') + kAudio);
  Status restored = RestoreID3Metadata(bad, "mp3", tags);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "unsupported ID3 version 7.0");
  EXPECT_EQ(DirEntries(dir.path()), (std::vector<std::string>{"bad.mp3", "out.mp3"}));
}

TEST(ID3, MetadataHelpersActOnlyForMP3) {
  testing::TempDir dir;
  std::string tagged = dir.Write("in.mp3", Tag(3, 0, Frame3("TIT2", Latin1("x"))) + kAudio);
  EXPECT_FALSE(PreserveID3Metadata(tagged, "opus"));
  auto tags = PreserveID3Metadata(tagged, "mp3");
  ASSERT_TRUE(tags);

  std::string out = dir.Write("out.opus", kAudio);
  EXPECT_TRUE(RestoreID3Metadata(out, "opus", tags));
  EXPECT_TRUE(RestoreID3Metadata(out, "mp3", std::nullopt));
  EXPECT_EQ(testing::ReadFile(out), kAudio);

  LogCapture log;
  EXPECT_FALSE(PreserveID3Metadata(dir.Write("bad.mp3", "ID3\x05" + std::string(6, '\0')), "mp3"));
  EXPECT_THAT(log.text(), HasSubstr(" [metadata] WARNING: could not preserve source tags; DJ cues and other "
                                    "embedded metadata may be missing: unsupported ID3 version 5.0\n"));
}

// --- Tempo -------------------------------------------------------------------------------------

TEST(ID3, ReadBPMFollowsFrameRules) {
  const std::string utf16le_bom = "\x01\xFF\xFE" + std::string("1\0002\0008\0", 6);
  const std::string utf16be = "\x02" + std::string("\0001\0002\0008", 6);
  const std::string utf16be_bom = "\x01\xFE\xFF" + std::string("\0001\0002\0008", 6);
  struct Case {
    const char* name;
    std::string prefix;
    std::optional<double> want;
  } cases[] = {
      {"plain", Tag(3, 0, Frame3("TBPM", Latin1("120"))), 120},
      {"decimal", Tag(3, 0, Frame3("TBPM", Latin1("120.5"))), 120.5},
      {"unit after number", Tag(3, 0, Frame3("TBPM", Latin1(" 128 BPM"))), 128},
      {"decimal comma", Tag(3, 0, Frame3("TBPM", Latin1("98,6"))), 98.6},
      {"cut at NUL",
       Tag(3, 0,
           Frame3("TBPM", "\x03" + std::string("90\0"
                                               "5",
                                               4))),
       90},
      {"UTF-16 with BOM", Tag(3, 0, Frame3("TBPM", utf16le_bom)), 128},
      {"UTF-16 BE BOM", Tag(3, 0, Frame3("TBPM", utf16be_bom)), 128},
      {"UTF-16 BE default", Tag(3, 0, Frame3("TBPM", utf16be)), 128},
      {"unknown encoding",
       Tag(3, 0,
           Frame3("TBPM",
                  "\x04"
                  "120")),
       std::nullopt},
      {"zero", Tag(3, 0, Frame3("TBPM", Latin1("0"))), std::nullopt},
      {"later frames searched",
       Tag(3, 0,
           Frame3("TBPM", "") + Frame3("TBPM", Latin1("fast")) + Frame3("TIT2", Latin1("x")) +
               Frame3("TBPM", Latin1("99"))),
       99},
      {"padding ends the walk", Tag(3, 0, std::string(10, '\0') + Frame3("TBPM", Latin1("99"))),
       std::nullopt},
      {"frame past the tag", Tag(3, 0, Frame3("TBPM", Latin1("99")).substr(0, 12)), std::nullopt},
      {"v2.3 compressed skipped", Tag(3, 0, Frame3("TBPM", Latin1("1"), 0x80) + Frame3("TBPM", Latin1("77"))),
       77},
      {"v2.3 encrypted only", Tag(3, 0, Frame3("TBPM", Latin1("1"), 0x40)), std::nullopt},
      {"v2.4 encrypted skipped", Tag(4, 0, Frame4("TBPM", Latin1("1"), 0x04) + Frame4("TBPM", Latin1("88"))),
       88},
      {"v2.4 compressed only", Tag(4, 0, Frame4("TBPM", Latin1("1"), 0x08)), std::nullopt},
      {"v2.4 data length", Tag(4, 0, Frame4("TBPM", Synchsafe(4) + Latin1("140"), 0x01)), 140},
      {"v2.4 frame unsync",
       Tag(4, 0, Frame4("TBPM", std::string("\x01\xFF\x00\xFE", 4) + std::string("1\0002\0008\0", 6), 0x02)),
       128},
      // Tag-level unsynchronisation: the frame size counts the bytes after the zeros are dropped.
      {"v2.3 tag unsync",
       Tag(3, 0x80,
           "TBPM" + BigEndian32(9) + std::string(2, '\0') + std::string("\x01\xFF\x00\xFE", 4) +
               std::string("1\0002\0008\0", 6)),
       128},
      {"v2.2 TBP", Tag(2, 0, Frame2("TT2", Latin1("x")) + Frame2("TBP", Latin1("126"))), 126},
      {"v2.3 extended header",
       Tag(3, 0x40, BigEndian32(6) + std::string(6, '\0') + Frame3("TBPM", Latin1("111"))), 111},
      {"v2.4 extended header",
       Tag(4, 0x40, Synchsafe(6) + std::string(2, '\x01') + Frame4("TBPM", Latin1("112"))), 112},
      {"extended header too big", Tag(3, 0x40, BigEndian32(60) + Frame3("TBPM", Latin1("111"))),
       std::nullopt},
      {"second tag",
       Tag(4, 0x10, Frame4("TIT2", Latin1("x")), true) + Tag(3, 0, Frame3("TBPM", Latin1("101"))), 101},
      {"no tags", "", std::nullopt},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(ReadBPM(dir.Write("t.mp3", c.prefix + kAudio)), c.want) << c.name;
  }
  EXPECT_EQ(ReadBPM(dir.file("missing.mp3")), std::nullopt);
  EXPECT_EQ(ReadBPM(dir.Write("bad.mp3", "ID3\x05" + std::string(6, '\0') + kAudio)), std::nullopt);
}

// --- A real encode -----------------------------------------------------------------------------

TEST(ID3, CoverArtSurvivesAnFFmpegReencode) {
  testing::TempDir dir;
  std::string raw = dir.file("raw.mp3");
  testing::MakeSine(raw, 1);

  std::string picture = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 3000; ++i) picture += static_cast<char>((i * 37) & 0xFF);
  std::string apic = Latin1("image/png") + '\0' + "\x03" + "cover" + '\0' + picture;
  std::string tag = Tag(3, 0, Frame3("APIC", apic) + Frame3("TBPM", Latin1("124")) + std::string(64, '\0'));
  std::string v1 = V1Tag("Sine");
  std::string input = dir.Write("in.mp3", tag + testing::ReadFile(raw) + v1);

  std::string output = dir.file("out.mp3");
  testing::RunFFmpeg({"-y", "-i", input, "-map", "0:a", "-map_metadata", "-1", "-c:a", "libmp3lame", "-b:a",
                      "320k", output});
  ASSERT_EQ(testing::ReadFile(output).find(picture), std::string::npos);

  auto tags = PreserveID3Metadata(input, "mp3");
  ASSERT_TRUE(tags);
  ASSERT_TRUE(RestoreID3Metadata(output, "mp3", tags));

  std::string restored = testing::ReadFile(output);
  // The input holds our tag and, behind it, the one ffmpeg wrote when making the fixture.
  ASSERT_THAT(tags->prefix, StartsWith(tag));
  ASSERT_THAT(restored, StartsWith(tags->prefix));
  EXPECT_EQ(static_cast<unsigned char>(restored[tags->prefix.size()]),
            0xFF);  // the encoder's own tag is gone
  EXPECT_NE(restored.find(apic), std::string::npos);
  EXPECT_EQ(restored.substr(restored.size() - 128), v1);
  EXPECT_EQ(ReadBPM(output), 124);
  auto info = testing::ProbeStream(output);
  EXPECT_EQ(info.codec, "mp3");
  EXPECT_NEAR(info.duration, 1.0, 0.2);
}

}  // namespace
}  // namespace quelvox
