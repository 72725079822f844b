// Downloading one served piece into the preparation's directory.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "instrumental/remote.h"
#include "instrumental/remote_wire.h"

namespace quelvox {
namespace {

// Whether `url` is an absolute address with an allowed scheme, a host and no user information.
bool acceptableURL(std::string_view url, bool allow_http) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = AsciiLower(url.substr(0, sep));
  if (scheme != "https" && !(allow_http && scheme == "http")) return false;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !host.empty();
}

// The announced Content-Length, or -1 when there is none that reads as a number.
int64_t announcedLength(const HttpHeaders& headers) {
  std::string value = headers.Get("Content-Length");
  std::string_view text = TrimSpace(value);
  int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : -1;
}

}  // namespace

Result<DownloadedPiece> downloadInstrumental(const Context& ctx, const HttpClient& client,
                                             const std::string& url, const std::string& dir, int64_t limit,
                                             bool allow_http) {
  if (limit <= 0 || !acceptableURL(url, allow_http)) return Fail("invalid instrumental download");
  HttpRequest req;
  req.url = url;
  // One byte over the limit tells an answer at the limit from a longer one.
  req.max_body_bytes = limit + 1;
  req.truncate_at_cap = true;
  auto res = instrumental_wire::WithoutRedirects(client).Do(ctx, req);
  if (!res) return Fail(res.error());
  if (res->status != 200 || announcedLength(res->headers) > limit) {
    return Fail("instrumental download unavailable or too large");
  }
  const Error bad_size("invalid instrumental download size or stream");
  const auto size = static_cast<int64_t>(res->body.size());
  if (size == 0 || size > limit) return Fail(bad_size);

  std::string path = dir + "/piece-XXXXXX.wav";
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return Fail(bad_size);
  bool written = WriteAll(fd, res->body, path).has_value();
  if (::close(fd) != 0 || !written) {
    ::unlink(path.c_str());
    return Fail(bad_size);
  }
  return DownloadedPiece{path, size};
}

}  // namespace quelvox
