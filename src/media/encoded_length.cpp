#include "media/encoded_length.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "base/scope_guard.h"

namespace quelvox {

namespace {

// Sequential reads through a buffer that keeps the bytes from a given offset at hand.
class fileWindow {
 public:
  fileWindow(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // The `n` bytes at `offset` (offsets never go back), or nullptr when the file ends before them.
  Result<const uint8_t*> At(uint64_t offset, size_t n) {
    if (offset < start_) return Fail("read backwards");
    if (offset + n > start_ + buf_.size()) {
      // Keep what is still needed, then read on until `n` bytes are there or the file ends.
      size_t keep = offset < start_ + buf_.size() ? static_cast<size_t>(start_ + buf_.size() - offset) : 0;
      // With bytes 0 to 65535 buffered, a request for 10 bytes at 65530 keeps the last 6, moves
      // them to the front and reads on from 65536.
      if (keep > 0) std::memmove(buf_.data(), buf_.data() + (buf_.size() - keep), keep);
      buf_.resize(keep);
      // The offset may lie beyond the buffer, as after a large tag; pread takes a position, so the
      // bytes between are never read.
      start_ = offset;
      size_t want = std::max<size_t>(n, kChunk);
      while (buf_.size() < want && !ended_) {
        size_t have = buf_.size();
        buf_.resize(want);
        ssize_t got = ::pread(fd_, buf_.data() + have, want - have, static_cast<off_t>(start_ + have));
        if (got < 0 && errno == EINTR) {
          // Undo the growth, or the next round would count unread bytes as data.
          buf_.resize(have);
          continue;
        }
        if (got < 0) return Fail(SysError("read", path_, errno, ReasonCase::kLower));
        buf_.resize(have + static_cast<size_t>(got));
        ended_ = got == 0;
      }
      if (buf_.size() < n) return static_cast<const uint8_t*>(nullptr);
    }
    // The pointer leads into buf_, so it holds only until the next call, which may move or
    // reallocate the bytes.
    return buf_.data() + (offset - start_);
  }

 private:
  static constexpr size_t kChunk = 1 << 16;
  int fd_;
  std::string path_;
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0;
  bool ended_ = false;
};

// An MPEG audio frame header's length in bytes and samples, or 0 bytes when `h` is none.
struct mpegFrame {
  size_t bytes = 0;
  int samples = 0;
  int rate = 0;
};

mpegFrame mpegFrameOf(const uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return {};
  int version = (h[1] >> 3) & 3;  // 0: MPEG 2.5, 2: MPEG 2, 3: MPEG 1
  // The two layer bits count backwards: 3 is layer I, 1 is layer III, and the reserved 0 comes out
  // as 4.
  int layer = 4 - ((h[1] >> 1) & 3);
  int bitrate_index = h[2] >> 4, rate_index = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
  // Reserved versions, layers and rates, free-format and invalid bit rates have no usable table
  // entry.
  if (version == 1 || layer == 4 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return {};
  static const int kBitrates[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG 1 layer I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG 1 layer II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG 1 layer III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG 2 layer I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG 2 layers II, III
  };
  static const int kRates[3] = {44100, 48000, 32000};
  bool mpeg1 = version == 3;
  int kbps = kBitrates[mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4)][bitrate_index];
  // MPEG 2 halves the base rate and MPEG 2.5 quarters it: 44100 becomes 22050 or 11025.
  int rate = kRates[rate_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  mpegFrame f;
  f.rate = rate;
  if (layer == 1) {
    f.samples = 384;
    f.bytes = static_cast<size_t>((12 * kbps * 1000 / rate + padding) * 4);
  } else {
    f.samples = layer == 3 && !mpeg1 ? 576 : 1152;
    // MPEG 1 layer III at 128 kbit/s and 44100 Hz: 144 * 128000 / 44100 rounds down to 417 bytes,
    // 418 with padding.
    f.bytes = static_cast<size_t>(f.samples / 8 * kbps * 1000 / rate + padding);
  }
  return f;
}

// Where the MPEG audio frames of a file that starts with the 10 bytes `head` begin: after its ID3v2
// tag (and the tag's footer), if any.
uint64_t framesStart(const uint8_t* head) {
  if (std::memcmp(head, "ID3", 3) != 0) return 0;
  uint64_t size = (uint64_t{head[6]} & 0x7F) << 21 | (uint64_t{head[7]} & 0x7F) << 14 |
                  (uint64_t{head[8]} & 0x7F) << 7 | (uint64_t{head[9]} & 0x7F);
  return 10 + size + ((head[5] & 0x10) ? 10 : 0);
}

// With `end`, where the last whole frame ends.
Result<double> mp3Length(fileWindow& file, const std::string& path, uint64_t* end = nullptr) {
  Result<const uint8_t*> head = file.At(0, 10);
  if (!head) return Fail(head.error());
  uint64_t at = *head ? framesStart(*head) : 0;
  double seconds = 0;
  bool any = false;
  for (;;) {
    Result<const uint8_t*> h = file.At(at, 4);
    if (!h) return Fail(h.error());
    if (!*h) break;
    mpegFrame f = mpegFrameOf(*h);
    if (f.bytes < 4) break;
    Result<const uint8_t*> whole = file.At(at, f.bytes);
    if (!whole) return Fail(whole.error());
    if (!*whole) break;  // cut short in this frame
    seconds += static_cast<double>(f.samples) / f.rate;
    any = true;
    at += f.bytes;
  }
  if (!any) return Fail(fmt::format("{}: no audio frames found", path));
  if (end) *end = at;
  return seconds;
}

// With `end`, where the last whole page ends.
Result<double> opusLength(fileWindow& file, const std::string& path, uint64_t* end = nullptr) {
  uint64_t at = 0;
  int64_t pre_skip = -1, last_granule = -1;
  for (;;) {
    Result<const uint8_t*> h = file.At(at, 27);
    if (!h) return Fail(h.error());
    if (!*h || std::memcmp(*h, "OggS", 4) != 0 || (*h)[4] != 0) break;
    int64_t granule = 0;
    std::memcpy(&granule, *h + 6, 8);  // little-endian on every platform this builds for
    size_t segments = (*h)[26];
    Result<const uint8_t*> table = file.At(at, 27 + segments);
    if (!table) return Fail(table.error());
    if (!*table) break;
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += (*table)[27 + i];
    size_t header = 27 + segments;
    Result<const uint8_t*> page = file.At(at, header + body);
    if (!page) return Fail(page.error());
    if (!*page) break;  // cut short in this page
    if (pre_skip < 0) {
      if (body < 19 || std::memcmp(*page + header, "OpusHead", 8) != 0) break;
      pre_skip = (*page)[header + 10] | (*page)[header + 11] << 8;
    } else if (granule != -1) {
      last_granule = granule;
    }
    at += header + body;
  }
  if (pre_skip < 0 || last_granule < 0) return Fail(fmt::format("{}: no audio frames found", path));
  if (end) *end = at;
  return static_cast<double>(std::max<int64_t>(0, last_granule - pre_skip)) / 48000;
}

// The length of the encoder's Info frame (a "Xing", "Info" or "VBRI" header in place of audio)
// that opens an MP3, which ffmpeg reads as the file's description rather than as audio; 0 without one.
double infoFrameSeconds(int fd, const std::string& path) {
  fileWindow file(fd, path);
  Result<const uint8_t*> head = file.At(0, 10);
  if (!head || !*head) return 0;
  uint64_t at = framesStart(*head);
  Result<const uint8_t*> h = file.At(at, 4);
  if (!h || !*h) return 0;
  mpegFrame f = mpegFrameOf(*h);
  if (f.bytes < 40) return 0;
  Result<const uint8_t*> frame = file.At(at, f.bytes);
  if (!frame || !*frame) return 0;
  const uint8_t* p = *frame;
  bool mpeg1 = ((p[1] >> 3) & 3) == 3, mono = (p[3] >> 6) == 3;
  size_t side_info = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  bool xing = 4 + side_info + 4 <= f.bytes && (std::memcmp(p + 4 + side_info, "Xing", 4) == 0 ||
                                               std::memcmp(p + 4 + side_info, "Info", 4) == 0);
  bool vbri = std::memcmp(p + 36, "VBRI", 4) == 0;
  return xing || vbri ? static_cast<double>(f.samples) / f.rate : 0;
}

}  // namespace

Result<double> MeasureEncodedLength(const std::string& path, std::string_view container) {
  if (container != "mp3" && container != "opus")
    return Fail(fmt::format("cannot measure {} files", container));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno, ReasonCase::kLower));
  // The guard closes the descriptor on each return below; fileWindow only borrows it.
  ScopeGuard close_fd([fd] { ::close(fd); });
  fileWindow file(fd, path);
  return container == "mp3" ? mp3Length(file, path) : opusLength(file, path);
}

std::optional<double> MeasureWholeEncodedFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ScopeGuard close_fd([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<uint64_t>(st.st_size);
  fileWindow file(fd, path);
  Result<const uint8_t*> head = file.At(0, 4);
  if (!head || !*head) return std::nullopt;
  const bool ogg = std::memcmp(*head, "OggS", 4) == 0;
  const bool mp3 = std::memcmp(*head, "ID3", 3) == 0 || mpegFrameOf(*head).bytes >= 4;
  if (!ogg && !mp3) return std::nullopt;
  uint64_t end = 0;
  Result<double> seconds = ogg ? opusLength(file, path, &end) : mp3Length(file, path, &end);
  if (!seconds) return std::nullopt;
  if (mp3) *seconds -= infoFrameSeconds(fd, path);
  if (end == size) return *seconds;
  // An ID3v1 tag is the one thing allowed after the last MP3 frame.
  if (mp3 && end + 128 == size) {
    Result<const uint8_t*> tag = file.At(end, 3);
    if (tag && *tag && std::memcmp(*tag, "TAG", 3) == 0) return *seconds;
  }
  return std::nullopt;
}

}  // namespace quelvox
