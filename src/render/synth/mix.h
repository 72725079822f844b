#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "base/error.h"

namespace quelvox {

// Where the synthesised stream goes, in order: `write` takes the next frames (stereo,
// interleaved) and fails with the sink's error.
using frameSink = std::function<Status(const float* frames, size_t count)>;

// Mixes pieces of sound into one stream written in order to a sink. A piece may only be added at
// or after the frames written so far; `Flush` writes up to a frame that no piece still to come
// starts before. Finished pieces wait until the write reaches them, so memory holds only what is
// waiting, not the stream; a piece added with a recipe is made only when the write reaches it.
class orderedMix {
 public:
  // Makes the samples of a piece (stereo frames), when it starts to play.
  using recipe = std::function<std::vector<float>()>;

  explicit orderedMix(frameSink sink) : sink_(std::move(sink)) {}

  void Add(int64_t start, std::vector<float> stereo) {
    if (stereo.empty()) return;
    end_ = std::max(end_, start + static_cast<int64_t>(stereo.size() / 2));
    waiting_.emplace(start, waitingPiece{std::move(stereo), {}});
  }

  // Adds a piece of `frames` frames at `start` whose samples `make` gives when the write reaches
  // it: many pieces made from a few sources wait without their samples.
  void AddLater(int64_t start, int64_t frames, recipe make) {
    if (frames <= 0) return;
    end_ = std::max(end_, start + frames);
    waiting_.emplace(start, waitingPiece{{}, std::move(make)});
  }

  // The end of the last piece added.
  int64_t End() const { return end_; }
  // The frames written so far.
  int64_t Written() const { return written_; }

  // Writes frames up to `to` (at least kBlock of them, unless `all`).
  Status Flush(int64_t to, bool all = false) {
    constexpr int64_t kBlock = 8192;
    while (to - written_ >= (all ? 1 : kBlock)) {
      int64_t upto = std::min(to, written_ + kBlock);
      buf_.assign(static_cast<size_t>(upto - written_) * 2, 0.0f);
      // Pieces reaching into this block, from those started earlier and those waiting.
      while (!waiting_.empty() && waiting_.begin()->first < upto) {
        auto node = waiting_.extract(waiting_.begin());
        waitingPiece& w = node.mapped();
        playing_.push_back({node.key(), w.make ? w.make() : std::move(w.samples)});
      }
      for (const piece& p : playing_) {
        int64_t from = std::max(p.start, written_);
        int64_t stop = std::min(p.start + static_cast<int64_t>(p.samples.size() / 2), upto);
        for (int64_t f = from; f < stop; ++f) {
          size_t in = static_cast<size_t>(f - p.start) * 2, out = static_cast<size_t>(f - written_) * 2;
          buf_[out] += p.samples[in];
          buf_[out + 1] += p.samples[in + 1];
        }
      }
      std::erase_if(playing_, [&](const piece& p) {
        return p.start + static_cast<int64_t>(p.samples.size() / 2) <= upto;
      });
      if (Status st = sink_(buf_.data(), buf_.size() / 2); !st) return st;
      written_ = upto;
    }
    return {};
  }

 private:
  struct piece {
    int64_t start;
    std::vector<float> samples;
  };
  struct waitingPiece {
    std::vector<float> samples;  // or, when `make` is set, none yet
    recipe make;
  };
  frameSink sink_;
  std::multimap<int64_t, waitingPiece> waiting_;
  std::vector<piece> playing_;
  std::vector<float> buf_;
  int64_t written_ = 0;
  int64_t end_ = 0;
};

}  // namespace quelvox
