/*
 * Checks how decoded audio pieces are spliced into an ffmpeg filter graph by comparing the
 * generated text literally. Windows given in song seconds become sample spans, which the graph
 * cuts from their pieces, delays to their place in the song and mixes with the original effect
 * output, itself turned down over the same spans. The span merging and the ducking expression also
 * have tests of their own. ffmpeg is not run here, so a changed label, filter order or number
 * format must be mirrored in the expected strings.
 */
#include "instrumental/splice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelvox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int kRate = 44100;

// Times are seconds in the song. The gap from start to word_start limits the ramp in, and the gap
// from word_end to end limits the ramp out; neither exceeds 1323 samples, 30 ms at kRate.
instrumentalWindow window(double start, double end, double word_start, double word_end) {
  return {{start, end}, word_start, word_end};
}

// The piece begins at 10 s, so the window start of 11.75 s is song sample 518175 but piece sample
// 1.75 * 44100 = 77175. The first sets the delay and the ducking, the second the trim. After
// trimming, the piece's own ramps count from 0 to its length, 39690.
TEST(InstrumentalGraph, WrapsTheEffectGraphSampleExactly) {
  std::vector<InstrumentalPiece> pieces{{"/p.wav", 10, 20, 10.5, 19.5}};
  std::vector<decodedPiece> decoded{{"/tmp/p.pcm", 441000, {window(11.75, 12.65, 12.0, 12.5)}}};
  SplicedGraph g = instrumentalGraph("[0:a]anull[out]", {"-i", "song.wav"}, 1, kRate, true, pieces, decoded);
  EXPECT_EQ(
      g.graph,
      "[0:a]anull[instEffectOutput];"
      "[1:a]anull[instInput0];"
      "[instInput0]atrim=start_sample=77175:end_sample=116865,asetpts=N/SR/TB,"
      "aeval='val(ch)*(min(clip((n-(0))/1323,0,1),clip(((39690)-n)/1323,0,1)))':c=stereo,"
      "adelay=518175S|518175S[instPiece0];"
      "[instEffectOutput]aformat=sample_fmts=dbl:sample_rates=44100:channel_layouts=stereo,"
      "asetpts=N/SR/TB,"
      "aeval='val(ch)*(1-(min(clip((n-(518175))/1323,0,1),clip(((557865)-n)/1323,0,1))))':c=stereo[instDuck];"
      "[instDuck][instPiece0]amix=inputs=2:duration=first:normalize=0[instMixed];"
      "[instMixed]aformat=channel_layouts=stereo[out]");
  EXPECT_THAT(g.input_args,
              ElementsAre("-i", "song.wav", "-f", "f32le", "-ar", "44100", "-ac", "2", "-i", "/tmp/p.pcm"));
  EXPECT_THAT(g.used_pieces, ElementsAre(0));
}

TEST(InstrumentalGraph, NothingToSpliceLeavesGraphAndInputsAlone) {
  std::vector<InstrumentalPiece> pieces{{"/p.wav", 0, 20, 0, 20}, {"/q.wav", 0, 20, 0, 20}};
  // The second piece's only window lies wholly inside the first's span and is dropped by the merge;
  // a window without length gives no span at all.
  std::vector<decodedPiece> none{{"", 0, {window(5, 5, 5, 5)}}, {}};
  SplicedGraph g = instrumentalGraph("[0:a]anull[out]", {"-i", "a"}, 1, kRate, true, pieces, none);
  // The output label stays [out] as well; it is renamed to [instEffectOutput] only when there is
  // something to mix after it.
  EXPECT_EQ(g.graph, "[0:a]anull[out]");
  EXPECT_THAT(g.input_args, ElementsAre("-i", "a"));
  EXPECT_TRUE(g.used_pieces.empty());
}

TEST(InstrumentalSpans, MergeCutAndRamps) {
  const int64_t r = kRate;
  struct Case {
    const char* name;
    std::vector<decodedPiece> decoded;
    // Each span holds the piece index, start sample, end sample, ramp in and ramp out. The end is
    // exclusive, which lets touching spans share a number.
    std::vector<pieceSpan> want;
  } cases[] = {
      {"overlapping windows of one piece become one span",
       {{"a", 0, {window(11.75, 12.65, 12.0, 12.5), window(12.35, 13.15, 12.6, 13.0)}}},
       {{0, 518175, 579915, 1323, 1323}}},
      {"touching windows of one piece too; equal starts keep the shorter ramp",
       {{"a", 0, {window(1, 2, 1.01, 1.9), window(1, 2, 1.5, 1.99), window(2, 3, 2.5, 3)}}},
       {{0, r, 3 * r, 441, 0}}},
      {"a later piece's overlapping window starts where the earlier span ends",
       {{"a", 0, {window(11.75, 12.65, 12.0, 12.5)}}, {"b", 0, {window(12.35, 13.15, 12.6, 13.0)}}},
       {{0, 518175, 557865, 1323, 1323}, {1, 557865, 579915, 1323, 1323}}},
      {"a window inside an earlier span of another piece is dropped",
       {{"a", 0, {window(1, 3, 1.5, 2.5)}}, {"b", 0, {window(1.5, 2.5, 1.75, 2.25)}}},
       {{0, r, 3 * r, 1323, 1323}}},
      {"a word near its window's edge shortens the ramp; one at the edge makes it hard",
       {{"a", 0, {window(5, 6, 5.01, 6)}}, {"b", 0, {window(1, 2, 1, 1.99)}}},
       {{1, r, 2 * r, 0, 441}, {0, 5 * r, 6 * r, 441, 0}}},
  };
  // Spans come out by start time, not by piece index: in the last case piece 1 at 1 s precedes
  // piece 0 at 5 s. There the word starts 0.01 s into piece 0's window, giving a ramp of 441
  // samples instead of 1323.
  for (const Case& c : cases) {
    EXPECT_EQ(instrumentalSpans(c.decoded, kRate), c.want) << c.name;
  }
}

TEST(InstrumentalGraph, SeveralPiecesRunsAndTheLegacyMix) {
  std::vector<InstrumentalPiece> pieces{
      {"/a.wav", 10, 20, 10, 20}, {"/unused.wav", 0, 9, 0, 9}, {"/b.wav", 12, 30, 12, 30}};
  std::vector<decodedPiece> decoded{
      {"/tmp/a.pcm", 441000, {window(11.75, 12.65, 12.0, 12.5), window(15, 16, 15.25, 15.75)}},
      {"", 0, {}},
      {"/tmp/b.pcm", 441000, {window(12.35, 13.15, 12.6, 13.0)}},
  };
  // Two inputs exist already, so the used pieces become inputs 2 and 3. The unused piece gets no
  // input, hence ffmpeg input numbers and piece indexes drift apart.
  SplicedGraph g =
      instrumentalGraph("[0:a]x[out];[1:a]y[z]", {"-i", "s", "-stream_loop", "-1", "-i", "scratch"}, 2, kRate,
                        false, pieces, decoded);
  EXPECT_THAT(g.used_pieces, ElementsAre(0, 2));
  EXPECT_THAT(g.input_args, ElementsAre("-i", "s", "-stream_loop", "-1", "-i", "scratch", "-f", "f32le",
                                        "-ar", "44100", "-ac", "2", "-i", "/tmp/a.pcm", "-f", "f32le", "-ar",
                                        "44100", "-ac", "2", "-i", "/tmp/b.pcm"));
  // Spans in song order: a [11.75, 12.65], b cut to [12.65, 13.15], a [15, 16].
  EXPECT_THAT(g.graph, HasSubstr("[0:a]x[instEffectOutput];[1:a]y[z];[2:a]asplit=2[instInput0][instInput2];"
                                 "[3:a]anull[instInput1];"));
  // One run for the touching spans: the junction has no ramp, each cut uses the run's envelope.
  EXPECT_THAT(g.graph, HasSubstr("[instInput0]atrim=start_sample=77175:end_sample=116865,asetpts=N/SR/TB,"
                                 "aeval='val(ch)*(min(clip((n-(0))/1323,0,1),clip(((61740)-n)/1323,0,1)))'"));
  // Piece b starts at 12 s and is cut to begin at 12.65 s, so it trims from 0.65 * 44100 = 28665.
  // Its run began 39690 samples earlier, which makes the ramp start negative and leaves full
  // volume at the junction.
  EXPECT_THAT(g.graph,
              HasSubstr("[instInput1]atrim=start_sample=28665:end_sample=50715,asetpts=N/SR/TB,"
                        "aeval='val(ch)*(min(clip((n-(-39690))/1323,0,1),clip(((22050)-n)/1323,0,1)))'"
                        ":c=stereo,adelay=557865S|557865S[instPiece1]"));
  EXPECT_THAT(g.graph, HasSubstr("aeval='val(ch)*(1-(if(lt(n,661500),"
                                 "min(clip((n-(518175))/1323,0,1),clip(((579915)-n)/1323,0,1)),"
                                 "min(clip((n-(661500))/1323,0,1),clip(((705600)-n)/1323,0,1)))))'"));
  // Without normalize=0, amix divides by its input count, so volume=4 restores the level of the
  // four inputs. Padding the pieces keeps them from ending early and changing that divisor;
  // duration=first still stops the mix with the song.
  EXPECT_THAT(g.graph,
              HasSubstr("[instPiece0]apad[instMixPad0];[instPiece1]apad[instMixPad1];"
                        "[instPiece2]apad[instMixPad2];[instDuck][instMixPad0][instMixPad1][instMixPad2]"
                        "amix=inputs=4:duration=first,volume=4[instMixed];"
                        "[instMixed]aformat=channel_layouts=stereo[out]"));
  // The first match sits in the last five characters, so the original [out] in the middle of the
  // graph was renamed and the label occurs once.
  EXPECT_EQ(g.graph.find("[out]"), g.graph.size() - 5);
}

TEST(DuckWeight, BalancedTreeOverEnvelopes) {
  // A zero ramp becomes a plain gte or lt test, avoiding a division by zero. At n=21 the second
  // envelope gives min(1/2, 1) = 0.5; at n=15, between envelopes, the first branch gives 0, so
  // nothing is ducked.
  std::vector<sampleEnvelope> envs{{0, 10, 0, 0}, {20, 30, 2, 0}, {40, 50, 0, 3}};
  EXPECT_EQ(duckWeight(envs),
            "if(lt(n,20),min(gte(n,0),lt(n,10)),"
            "if(lt(n,40),min(clip((n-(20))/2,0,1),lt(n,30)),min(gte(n,40),clip(((50)-n)/3,0,1))))");
}

}  // namespace
}  // namespace quelvox
