/*
 * Checks how the JSON list of instrumental pieces is read from disk. The result has two layers: an
 * error if the manifest cannot be used, and otherwise an optional list, so that having no manifest
 * stays distinct from having one without pieces. The refusal cases compare the whole message,
 * which makes its wording part of what is tested.
 */
#include "instrumental/manifest.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quelvox {
namespace {

TEST(LoadInstrumentalManifest, ReadsPiecesAndTellsNoneFromEmpty) {
  testing::TempDir dir;
  // An empty path is a success that holds no list, unlike a path to a file that does not exist,
  // which is an error.
  EXPECT_FALSE(LoadInstrumentalManifest("")->has_value());
  auto empty = LoadInstrumentalManifest(dir.Write("e.json", R"({"pieces":[]})"));
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  // The unknown member "extra" is ignored rather than refused.
  auto one = LoadInstrumentalManifest(dir.Write(
      "m.json",
      R"({"pieces":[{"file":"/x/a.wav","pieceStart":10,"pieceEnd":20,"coreStart":10.5,"coreEnd":19.5,"extra":1}]})"));
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((**one)[0], (InstrumentalPiece{"/x/a.wav", 10, 20, 10.5, 19.5}));
}

TEST(LoadInstrumentalManifest, RefusesBadManifests) {
  testing::TempDir dir;
  const std::string bounds =
      "piece 1: expected an absolute file path and 0 <= pieceStart <= coreStart < coreEnd <= pieceEnd";
  // Pieces are numbered from 1 in messages, and one bad piece refuses the manifest even after a
  // good one. A null piece or an empty file name is reported as a missing file, while a value of
  // the wrong type gets its own message. The end of 2e14 keeps the stated order and is still
  // refused, so the size of times is limited too.
  struct Case {
    const char* json;
    std::string error;
  } cases[] = {
      {R"({})", "expected a pieces array"},
      {R"({"pieces":null})", "expected a pieces array"},
      {R"({"pieces":"a.wav"})", "\"pieces\": cannot decode string into an array"},
      {R"({"pieces":{"file":"/a.wav"}})", "\"pieces\": cannot decode object into an array"},
      {R"({"pieces":[null]})", "piece 1: missing file"},
      {R"({"pieces":[7]})", "piece 1: cannot decode number into an object"},
      {R"({"pieces":[{"file":"/a.wav","pieceStart":0,"pieceEnd":2,"coreStart":0,"coreEnd":1},null]})",
       "piece 2: missing file"},
      // Member names count only when spelled exactly.
      {R"({"pieces":[{"File":"/a.wav","pieceStart":0,"pieceEnd":2,"coreStart":0,"coreEnd":1}]})",
       "piece 1: missing file"},
      {R"({"pieces":[{"file":"/a.wav","piecestart":0,"pieceEnd":2,"coreStart":0,"coreEnd":1}]})",
       "piece 1: missing pieceStart"},
      {R"({"pieces":[{"file":"/a.wav","pieceStart":0,"pieceEnd":2,"coreStart":0}]})",
       "piece 1: missing coreEnd"},
      {R"({"pieces":[{"file":"","pieceStart":0,"pieceEnd":2,"coreStart":0,"coreEnd":1}]})",
       "piece 1: missing file"},
      {R"({"pieces":[{"file":"a.wav","pieceStart":0,"pieceEnd":2,"coreStart":0,"coreEnd":1}]})", bounds},
      {R"({"pieces":[{"file":"/a.wav","pieceStart":0,"pieceEnd":2,"coreStart":1,"coreEnd":1}]})", bounds},
      {R"({"pieces":[{"file":"/a.wav","pieceStart":-1,"pieceEnd":2,"coreStart":0,"coreEnd":1}]})", bounds},
      {R"({"pieces":[{"file":"/a.wav","pieceStart":0,"pieceEnd":2e14,"coreStart":0,"coreEnd":1}]})", bounds},
      {R"({"pieces":[{"file":"/a.wav","pieceStart":"0","pieceEnd":2,"coreStart":0,"coreEnd":1}]})",
       "piece 1: \"pieceStart\" must be a number"},
  };
  for (const auto& c : cases) {
    auto r = LoadInstrumentalManifest(dir.Write("m.json", c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
  EXPECT_FALSE(LoadInstrumentalManifest(dir.file("missing.json")));
  EXPECT_FALSE(LoadInstrumentalManifest(dir.Write("bad.json", "{")));
}

}  // namespace
}  // namespace quelvox
