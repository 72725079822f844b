/*
 * Carries ID3 tags from one audio file to another as raw bytes, and reads the tempo out of them.
 * Capturing takes the chain of ID3v2 tags at the front and a 128-byte ID3v1 tag at the end;
 * restoring writes a new file from the captured front, the target's audio without its own leading
 * tags, and the captured end. PreserveID3Metadata runs on the input and its result is later handed
 * to RestoreID3Metadata with the same format. The tempo search walks the captured front tag by
 * tag, then frame by frame, and gives up quietly where the capture reports errors.
 */
#include "media/id3.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/utf8.h"
#include "words/output_format.h"

namespace quelvox {
namespace {

// The length of an ID3v2 header, and also of the footer that may close a version 4 tag.
constexpr size_t kHeaderBytes = 10;
constexpr size_t kV1Bytes = 128;
// The three flags are bits of the tag header's byte 5.
constexpr unsigned char kFlagUnsync = 0x80;
constexpr unsigned char kFlagExtended = 0x40;
constexpr unsigned char kFlagFooter = 0x10;

// Plain char may be signed, so that 0xFF would compare as -1; bytes go through here before they
// are compared or shifted.
unsigned char byteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Closes the descriptor when it goes out of scope.
class FileDesc {
 public:
  explicit FileDesc(int fd) : fd_(fd) {}
  ~FileDesc() { Close(); }
  // The source is left at -1, so that exactly one object closes the descriptor.
  FileDesc(FileDesc&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDesc& operator=(FileDesc&& o) noexcept {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  int get() const { return fd_; }
  // Sets -1 whatever close returns, so that a second call, or the destructor after it, does
  // nothing and gives 0.
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// An open file with its size and permission bits.
struct OpenFile {
  FileDesc fd{-1};
  std::string path;
  // The size when the file was opened; readers must still expect fewer bytes if the file shrinks
  // later.
  uint64_t size = 0;
  mode_t mode = 0;
};

Result<OpenFile> openForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  // From here on the descriptor has an owner, so the failures below close it.
  OpenFile f{FileDesc(fd), path};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  // Opening a directory read-only succeeds, so it is refused here with the error that reading it
  // would give.
  if (S_ISDIR(st.st_mode)) return Fail(SysError("read", path, EISDIR));
  f.size = static_cast<uint64_t>(st.st_size);
  f.mode = st.st_mode & 07777;
  return f;
}

// Reads up to `n` bytes at `offset`; fewer only at the end of the file.
Result<std::string> readAt(const OpenFile& f, uint64_t offset, size_t n) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    // pread takes its own offset and leaves the descriptor's position alone, so callers can read
    // front and end in any order.
    ssize_t r = ::pread(f.fd.get(), buf.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(SysError("read", f.path, errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}

// The value of four 7-bit bytes, most significant first; nullopt when a byte has its top bit set.
std::optional<uint32_t> synchsafe(std::string_view b) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (byteAt(b, i) & 0x80) return std::nullopt;
    v = (v << 7) | byteAt(b, i);
  }
  return v;
}

// Plain 8-bit bytes, unlike synchsafe: 00 01 02 gives 258. `n` is at most 4, or the top bytes
// would be shifted out.
uint32_t bigEndian(std::string_view b, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | byteAt(b, i);
  return v;
}

bool hasFooter(std::string_view header) {
  // The footer bit counts only in version 4; in another version a tag's length must not grow by
  // it.
  return byteAt(header, 3) == 4 && (byteAt(header, 5) & kFlagFooter);
}

// Returns the tags exactly as they stand, one after another, so the result's size is also the
// offset where the audio begins. No tag gives an empty string, but a damaged one is an error,
// since its end cannot be relied on.
Result<std::string> readPrefix(const OpenFile& f) {
  std::string prefix;
  uint64_t p = 0;
  // `p` never passes f.size, because a tag longer than the rest is refused below, so the unsigned
  // subtraction cannot wrap.
  while (f.size - p >= 3) {
    auto header = readAt(f, p, kHeaderBytes);
    if (!header) return Fail(header.error());
    if (header->size() < 3 || header->compare(0, 3, "ID3") != 0) break;
    if (header->size() < kHeaderBytes) return Fail("truncated ID3 header");
    int version = byteAt(*header, 3), revision = byteAt(*header, 4);
    if (version < 2 || version > 4 || revision == 255) {
      return Fail(fmt::format("unsupported ID3 version {}.{}", version, revision));
    }
    auto size = synchsafe(std::string_view(*header).substr(6));
    if (!size) return Fail("invalid ID3 synchsafe size");
    // The stored size leaves out header and footer: 257 means 267 bytes in the file, or 277 with a
    // footer.
    uint64_t total = *size + kHeaderBytes + (hasFooter(*header) ? kHeaderBytes : 0);
    // The limit holds for the tags together and is tested before the body is read, so that a huge
    // stored size does not lead to a huge buffer.
    if (p + total > kMaxID3PrefixBytes) {
      return Fail(fmt::format("ID3 tags exceed {} bytes", kMaxID3PrefixBytes));
    }
    if (f.size - p < total) return Fail("truncated ID3 body");
    auto tag = readAt(f, p, total);
    if (!tag) return Fail(tag.error());
    if (tag->size() < total) return Fail("truncated ID3 body");
    if (hasFooter(*header)) {
      std::string_view footer = std::string_view(*tag).substr(total - kHeaderBytes);
      // A footer repeats the header's last seven bytes behind "3DI"; a mismatch means that the
      // size led to the wrong place.
      if (footer.substr(0, 3) != "3DI" || footer.substr(3) != std::string_view(*header).substr(3)) {
        return Fail("invalid ID3 footer");
      }
    }
    prefix += *tag;
    p += total;
  }
  return prefix;
}

// A file that is too short or has no "TAG" gives an empty string, not an error.
Result<std::string> readSuffix(const OpenFile& f) {
  if (f.size < kV1Bytes) return std::string();
  auto tail = readAt(f, f.size - kV1Bytes, kV1Bytes);
  if (!tail) return Fail(tail.error());
  if (tail->size() == kV1Bytes && tail->compare(0, 3, "TAG") == 0) return *tail;
  return std::string();
}

// --- Tempo frame -------------------------------------------------------------------------------

// `data` with every 0x00 that follows a 0xFF removed.
std::string undoUnsynchronisation(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    out += data[i];
    // Skips one zero only: FF 00 00 becomes FF 00.
    if (byteAt(data, i) == 0xFF && i + 1 < data.size() && data[i + 1] == 0) ++i;
  }
  return out;
}

// UTF-16 to UTF-8. A leading byte order mark picks the byte order, else `big_endian`; a last odd
// byte is ignored and unpaired surrogates become U+FFFD.
std::string decodeUTF16(std::string_view b, bool big_endian) {
  if (b.size() >= 2 && byteAt(b, 0) == 0xFF && byteAt(b, 1) == 0xFE) {
    big_endian = false, b.remove_prefix(2);
  } else if (b.size() >= 2 && byteAt(b, 0) == 0xFE && byteAt(b, 1) == 0xFF) {
    big_endian = true, b.remove_prefix(2);
  }
  std::vector<uint32_t> units;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    units.push_back(big_endian ? (byteAt(b, i) << 8 | byteAt(b, i + 1))
                               : (byteAt(b, i + 1) << 8 | byteAt(b, i)));
  }
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600.
      AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00));
    } else {
      AppendUTF8(out, u >= 0xD800 && u < 0xE000 ? kInvalidRune : u);
    }
  }
  return out;
}

bool isSpaceRune(uint32_t cp) {
  return (cp >= '\t' && cp <= '\r') || cp == ' ' || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The payload's first byte names the text encoding. Encodings 0 and 3 are taken over without
// conversion, which is enough for digits, since these are ASCII in both.
std::optional<double> parseBPMText(std::string_view payload) {
  if (payload.size() < 2) return std::nullopt;
  std::string text;
  switch (payload[0]) {
    case 0:
    case 3:
      text = payload.substr(1);
      break;
    case 1:
      text = decodeUTF16(payload.substr(1), false);
      break;
    case 2:
      text = decodeUTF16(payload.substr(1), true);
      break;
    default:
      return std::nullopt;
  }
  std::string_view s(text);
  // A text frame may hold several values separated by NUL; the first one counts.
  s = s.substr(0, s.find('\0'));
  while (!s.empty()) {  // only the leading run matters, so trailing space needs no trimming
    auto [cp, len] = DecodeUTF8(s);
    if (!isSpaceRune(cp)) break;
    s.remove_prefix(len);
  }
  std::string number;
  for (char c : s) {
    // A decimal comma is read as a point, so "128,5 BPM" gives 128.5.
    if (c == ',') c = '.';
    if (!(c == '.' || (c >= '0' && c <= '9'))) break;
    number += c;
  }
  double bpm = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), bpm);
  // The whole run of digits and points must be one number: "1.2.3" stops after 1.2 and is refused.
  // So are a text without leading digits and a tempo of 0.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || !(bpm > 0)) {
    return std::nullopt;
  }
  return bpm;
}

// The frame's text with compression, encryption, data length and unsynchronisation handled;
// nullopt when it cannot be read.
std::optional<std::string> framePayload(int version, unsigned char flags, std::string_view data) {
  // In version 3 the top two bits mark compression and encryption, neither of which is undone
  // here.
  if (version == 3 && flags > 63) return std::nullopt;
  if (version != 4) return std::string(data);
  if (flags & 0x0C) return std::nullopt;
  // The four bytes in front are the data length and not text; they must go before the encoding
  // byte is looked at.
  if (flags & 0x01) {
    if (data.size() < 4) return std::nullopt;
    data.remove_prefix(4);
  }
  if (flags & 0x02) return undoUnsynchronisation(data);
  return std::string(data);
}

// Walks the frames until one holds a readable tempo. A zero byte where a frame name should start
// is padding and ends the walk. A tempo frame that cannot be read is passed over, but a bad size
// ends the search, as the next frame cannot be found without it.
std::optional<double> bpmFrames(int version, std::string_view area) {
  // Version 2 has three-byte names and sizes and no flags; versions 3 and 4 use four bytes each
  // plus two of flags.
  const size_t header = version == 2 ? 6 : 10;
  const std::string_view want = version == 2 ? "TBP" : "TBPM";
  size_t pos = 0;
  while (area.size() - pos >= header && area[pos] != 0) {
    std::string_view h = area.substr(pos, header);
    std::optional<uint32_t> size;
    if (version == 2) {
      size = bigEndian(h.substr(3), 3);
    } else if (version == 3) {
      size = bigEndian(h.substr(4), 4);
    } else {
      size = synchsafe(h.substr(4));
    }
    // This check also keeps `pos` within the area, so that the subtractions here and in the loop
    // condition do not wrap.
    if (!size || *size > area.size() - pos - header) return std::nullopt;
    if (h.substr(0, want.size()) == want) {
      unsigned char flags = version == 2 ? 0 : byteAt(h, 9);
      auto payload = framePayload(version, flags, area.substr(pos + header, *size));
      if (auto bpm = payload ? parseBPMText(*payload) : std::nullopt) return bpm;
    }
    pos += header + *size;
  }
  return std::nullopt;
}

std::optional<double> bpmInTag(int version, unsigned char flags, std::string_view body) {
  std::string unsynced;
  // Versions 2 and 3 are undone over the whole body, version 4 frame by frame in framePayload;
  // doing both would remove real zeros. `unsynced` owns the bytes that `body` then points to, so
  // it must live until the frames are read.
  if ((flags & kFlagUnsync) && version != 4) body = unsynced = undoUnsynchronisation(body);
  if (version == 2) return bpmFrames(2, body);
  if (version != 3 && version != 4) return std::nullopt;
  if ((flags & kFlagExtended) && body.size() > 3) {
    std::optional<uint64_t> skip;
    if (version == 3) {
      // Version 3 does not count the size field itself, version 4 does: a stored 6 skips 10 bytes
      // in the former and 6 in the latter. The sum is made in 64 bits so that it cannot overflow.
      skip = uint64_t{bigEndian(body, 4)} + 4;
    } else if (auto s = synchsafe(body)) {
      skip = *s;
    }
    if (!skip || *skip > body.size()) return std::nullopt;
    body.remove_prefix(*skip);
  }
  return bpmFrames(version, body);
}

std::optional<double> bpmFromID3v2(std::string_view prefix) {
  while (prefix.size() >= kHeaderBytes && prefix.substr(0, 3) == "ID3") {
    auto size = synchsafe(prefix.substr(6));
    if (!size || prefix.size() - kHeaderBytes < *size) return std::nullopt;
    if (auto bpm = bpmInTag(byteAt(prefix, 3), byteAt(prefix, 5), prefix.substr(kHeaderBytes, *size)))
      return bpm;
    size_t total = *size + kHeaderBytes + (hasFooter(prefix) ? kHeaderBytes : 0);
    // The size test above covers the body but not the footer, and remove_prefix must not go past
    // the end.
    prefix.remove_prefix(std::min(total, prefix.size()));
  }
  return std::nullopt;
}

// --- Restore -----------------------------------------------------------------------------------

Status copyRange(const OpenFile& from, uint64_t offset, int to, const std::string& to_path) {
  constexpr size_t kChunk = 1 << 20;
  while (offset < from.size) {
    auto chunk = readAt(from, offset, static_cast<size_t>(std::min<uint64_t>(kChunk, from.size - offset)));
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) return Fail(fmt::format("read {}: file shrank while copying", from.path));
    if (Status s = WriteAll(to, *chunk, to_path); !s) return s;
    offset += chunk->size();
  }
  return {};
}

}  // namespace

Result<ID3> CaptureID3(const std::string& path) {
  auto f = openForReading(path);
  if (!f) return Fail(f.error());
  ID3 tags;
  auto prefix = readPrefix(*f);
  if (!prefix) return Fail(prefix.error());
  auto suffix = readSuffix(*f);
  if (!suffix) return Fail(suffix.error());
  // In a small file the last 128 bytes may lie inside the front tag. With 300 tag bytes in a file
  // of 400, the end tag would start at 272, and 28 bytes would be captured twice.
  if (f->size < prefix->size() + suffix->size()) return Fail("overlapping ID3 tags");
  tags.prefix = std::move(*prefix);
  tags.suffix = std::move(*suffix);
  return tags;
}

Status ID3::Restore(const std::string& path) const {
  if (Empty()) return {};
  auto f = openForReading(path);
  if (!f) return Fail(f.error());
  auto own = readPrefix(*f);
  if (!own) return Fail(own.error());
  // Refuses a file of tags alone before anything is written.
  if (own->size() >= f->size) return Fail("output contains no audio after ID3 tags");

  // Reads from `f` while it writes, so `f` must stay open until WriteFileAtomic returns. The first
  // failing step skips the rest and its status is returned.
  auto fill = [&](int fd, const std::string& tmp) -> Status {
    Status s = WriteAll(fd, prefix, tmp);
    if (s) s = copyRange(*f, own->size(), fd, tmp);
    if (s) s = WriteAll(fd, suffix, tmp);
    return s;
  };
  return WriteFileAtomic(path, fill, AtomicWriteOptions{.mode = f->mode});
}

std::optional<ID3> PreserveID3Metadata(const std::string& input, std::string_view format) {
  if (!OutputFormatOf(format).keeps_id3) return std::nullopt;
  auto tags = CaptureID3(input);
  // Lost tags are worth a warning but do not stop the caller: the nullopt makes RestoreID3Metadata
  // succeed without touching the output.
  if (!tags) {
    LogLine(
        "[metadata] WARNING: could not preserve source tags; DJ cues and other embedded metadata may be "
        "missing: " +
        tags.error().message());
    return std::nullopt;
  }
  return std::move(*tags);
}

Status RestoreID3Metadata(const std::string& output, std::string_view format,
                          const std::optional<ID3>& tags) {
  if (!OutputFormatOf(format).keeps_id3 || !tags || tags->Empty()) return {};
  return tags->Restore(output);
}

// An unreadable file, a damaged tag and a missing tempo look the same to the caller. The ID3v1 end
// is not searched.
std::optional<double> ReadBPM(const std::string& path) {
  auto tags = CaptureID3(path);
  if (!tags) return std::nullopt;
  return bpmFromID3v2(tags->prefix);
}

}  // namespace quelvox
