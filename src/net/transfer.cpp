#include "net/transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "net/curl_init.h"

namespace quelvox::net_internal {

namespace {

// How long one wait for socket activity may last before the context is checked again. A cancel
// also wakes the wait at once; this only bounds a missed wake-up.
constexpr int kPollMillis = 50;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct FileDeleter {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileDeleter>;

// What the callbacks fill in while the transfer runs.
struct Sink {
  const Context* ctx = nullptr;
  int64_t cap = 0;
  bool truncate = false;
  bool over_cap = false;
  bool headers_done = false;
  bool answer_started = false;  // a byte of an answer has arrived
  const TransferProgress* on_upload = nullptr;
  curl_off_t uploaded = -1;  // the last count told to on_upload
  HttpResponse response;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->cap > 0 && sink->response.body.size() + len > static_cast<size_t>(sink->cap)) {
    sink->response.body.append(data, static_cast<size_t>(sink->cap) - sink->response.body.size());
    sink->over_cap = true;
    return 0;  // stops the transfer
  }
  sink->response.body.append(data, len);
  return len;
}

// Called once per header line of every answer, interim and redirect answers included; a status
// line starts a new answer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  sink->answer_started = true;
  if (line.rfind("HTTP/", 0) == 0) {
    sink->response.headers = HttpHeaders();
    sink->response.body.clear();
    sink->headers_done = false;
    auto sp = line.find(' ');
    sink->response.status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (TrimSpace(line).empty()) {
    // Interim 1xx answers are followed by the real one.
    if (sink->response.status >= 200) sink->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    sink->response.headers.Add(std::string(TrimSpace(line.substr(0, colon))),
                               std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t upload_now) {
  auto* sink = static_cast<Sink*>(user);
  // libcurl calls this often while idle too; only a change of the count is news.
  if (sink->on_upload && *sink->on_upload && upload_total > 0 && upload_now != sink->uploaded) {
    sink->uploaded = upload_now;
    (*sink->on_upload)(upload_now, upload_total);
  }
  return sink->ctx->Done() ? 1 : 0;
}

// A file streamed as a multipart part, and why reading it failed.
struct PartFile {
  FilePtr file;
  std::string path;
  std::string read_error;  // "read <path>: <why>", set when a read failed
};

size_t ReadPart(char* buf, size_t size, size_t n, void* arg) {
  auto* part = static_cast<PartFile*>(arg);
  size_t got = fread(buf, 1, size * n, part->file.get());
  if (got == 0 && ferror(part->file.get())) {
    // libcurl reports an abort like a cancel; the error kept here tells them apart.
    part->read_error = SysError("read", part->path, errno, ReasonCase::kLower).message();
    return CURL_READFUNC_ABORT;
  }
  return got;
}

int SeekPart(void* arg, curl_off_t offset, int origin) {
  return fseeko(static_cast<PartFile*>(arg)->file.get(), offset, origin) == 0 ? CURL_SEEKFUNC_OK
                                                                              : CURL_SEEKFUNC_FAIL;
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Builds the form; opened files are kept in `files` until the transfer ends.
curl_mime* BuildForm(CURL* easy, const std::vector<MultipartPart>& parts,
                     std::vector<std::unique_ptr<PartFile>>& files, std::string& err) {
  curl_mime* mime = curl_mime_init(easy);
  for (const auto& p : parts) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, p.name.c_str());
    if (p.file_path.empty()) {
      curl_mime_data(part, p.value.data(), p.value.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
    } else {
      auto f =
          std::make_unique<PartFile>(PartFile{FilePtr(fopen(p.file_path.c_str(), "rb")), p.file_path, ""});
      struct stat st {};
      if (!f->file || fstat(fileno(f->file.get()), &st) != 0) {
        err = SysError("open", p.file_path, errno, ReasonCase::kLower).message();
        curl_mime_free(mime);
        return nullptr;
      }
      curl_mime_data_cb(part, st.st_size, ReadPart, SeekPart, nullptr, f.get());
      files.push_back(std::move(f));
      curl_mime_filename(part, (p.filename.empty() ? BaseName(p.file_path) : p.filename).c_str());
      if (p.content_type.empty()) curl_mime_type(part, "application/octet-stream");
    }
    if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
  }
  return mime;
}

curl_slist* BuildHeaders(const HttpRequest& req) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers.fields()) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // No 100-continue round trip before a large body, and no made-up Content-Type for a raw body.
  list = curl_slist_append(list, "Expect:");
  if (req.multipart.empty() && !req.headers.Has("Content-Type"))
    list = curl_slist_append(list, "Content-Type:");
  return list;
}

void SetMethodAndBody(CURL* easy, const HttpRequest& req, curl_mime* form) {
  const std::string& m = req.method;
  bool sends_body = form != nullptr || !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (form) {
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, form);
  } else if (sends_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  if (m != "GET" && m != "HEAD" && !(m == "POST" && sends_body)) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

void SetOptions(CURL* easy, const HttpClient::Options& o, const HttpRequest& req, Sink* sink, char* errbuf) {
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, o.user_agent.c_str());
  // Redirects under kSameOrigin are followed by HttpClient::Do, which checks each one first.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, o.redirects == RedirectRule::kAny ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
  if (o.timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  if (o.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, sink);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, sink);
}

// Lets a context's OnDone callback wake the poll loop, also when it fires on another thread
// while the loop is being torn down.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard<std::mutex> lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard<std::mutex> lock(mu);
    multi = nullptr;
  }
};

// The low-speed limit of HttpClient::Options, kept per phase: only sending the request and reading
// the answer count; the server's silence in between is its working time.
class StallWatch {
 public:
  explicit StallWatch(const HttpClient::Options& o) : limit_(o.low_speed_limit), span_(o.low_speed_time) {}

  // Looks at the transfer once; returns what stalled ("sending the request", "reading the
  // answer") when the last spell of low_speed_time moved fewer bytes than the limit allows.
  std::optional<std::string> Check(CURL* easy, bool answer_started) {
    if (span_.count() <= 0) return std::nullopt;
    curl_off_t sent = 0, upload_size = -1, received = 0, pretransfer = 0;
    long header_bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &upload_size);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes);
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // Connecting has its own limit; a body of unknown size gives no way to tell when it is sent.
    bool sending = !answer_started && pretransfer > 0 && upload_size > 0 && sent < upload_size;
    Phase phase = answer_started ? kReading : sending ? kSending : kWaiting;
    int64_t moved = static_cast<int64_t>(sent + received) + header_bytes;
    auto now = std::chrono::steady_clock::now();
    if (phase == kWaiting || phase != phase_) {
      Restart(phase, now, moved);
      return std::nullopt;
    }
    auto spell = now - since_;
    if (spell < span_) return std::nullopt;
    double seconds = std::chrono::duration<double>(spell).count();
    if (static_cast<double>(moved - moved_since_) >= static_cast<double>(limit_) * seconds) {
      Restart(phase, now, moved);
      return std::nullopt;
    }
    return fmt::format("transfer stalled while {}: under {} bytes/s for {} ms",
                       phase == kSending ? "sending the request" : "reading the answer", limit_,
                       span_.count());
  }

 private:
  enum Phase { kWaiting, kSending, kReading };

  void Restart(Phase phase, std::chrono::steady_clock::time_point now, int64_t moved) {
    phase_ = phase;
    since_ = now;
    moved_since_ = moved;
  }

  int64_t limit_;
  std::chrono::milliseconds span_;
  Phase phase_ = kWaiting;
  std::chrono::steady_clock::time_point since_;
  int64_t moved_since_ = 0;
};

// How Drive ended.
struct DriveResult {
  std::optional<CURLcode> code;  // nullopt: the context ended first, or the transfer stalled
  std::string stalled;           // why it stalled, else ""
};

// Drives the transfer until it completes, stalls or the context ends.
DriveResult Drive(const Context& ctx, CURL* easy, const HttpClient::Options& options, const Sink& sink) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  auto token = ctx.OnDone([waker] { waker->Wake(); });
  curl_multi_add_handle(multi.get(), easy);
  StallWatch watch(options);
  std::optional<CURLcode> result;
  std::string stalled;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    if (result || running == 0 || ctx.Done()) break;
    if (auto why = watch.Check(easy, sink.answer_started)) {
      stalled = std::move(*why);
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
  }
  waker->Detach();
  token.reset();
  curl_multi_remove_handle(multi.get(), easy);
  if (!stalled.empty()) return {std::nullopt, std::move(stalled)};
  if (result && *result == CURLE_ABORTED_BY_CALLBACK) return {};
  if (!result && ctx.Done()) return {};
  return {result.value_or(CURLE_FAILED_INIT), ""};
}

std::string Describe(CURL* easy, CURLcode code, const char* errbuf) {
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  bool socket_error = code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR;
  if (socket_error && os_errno != 0) {
    std::string why = ErrnoText(static_cast<int>(os_errno));
    if (detail.find(why) == std::string::npos) detail += " (" + why + ")";
  }
  return detail;
}

}  // namespace

TransferOutcome RunTransfer(const Context& ctx, const HttpClient::Options& options, const HttpRequest& req) {
  EnsureCurlInit();
  TransferOutcome out;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    out.detail = "cannot create a libcurl handle";
    return out;
  }
  Sink sink;
  sink.ctx = &ctx;
  sink.cap = req.max_body_bytes;
  sink.truncate = req.truncate_at_cap;
  sink.on_upload = &req.on_upload;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::vector<std::unique_ptr<PartFile>> files;  // outlive the form, which reads from them
  std::unique_ptr<curl_mime, MimeDeleter> form;
  if (!req.multipart.empty()) {
    form.reset(BuildForm(easy.get(), req.multipart, files, out.detail));
    if (!form) return out;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(BuildHeaders(req));
  SetOptions(easy.get(), options, req, &sink, errbuf);
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  SetMethodAndBody(easy.get(), req, form.get());

  DriveResult driven = Drive(ctx, easy.get(), options, sink);
  std::optional<CURLcode> code = driven.code;
  out.headers_done = sink.headers_done;
  out.response = std::move(sink.response);
  auto unread =
      std::find_if(files.begin(), files.end(), [](const auto& f) { return !f->read_error.empty(); });
  if (unread != files.end()) {
    out.kind = TransferOutcome::kUploadFailed;
    out.detail = (*unread)->read_error;
  } else if (!driven.stalled.empty()) {
    out.kind = TransferOutcome::kTimeout;
    out.detail = std::move(driven.stalled);
  } else if (!code) {
    out.kind = TransferOutcome::kCancelled;
  } else if (*code == CURLE_OK) {
    out.kind = TransferOutcome::kDone;
    const char* location = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
      out.redirect_url = location;
  } else if (sink.over_cap) {
    out.kind = sink.truncate ? TransferOutcome::kDone : TransferOutcome::kOverCap;
  } else {
    out.kind = *code == CURLE_OPERATION_TIMEDOUT ? TransferOutcome::kTimeout : TransferOutcome::kFailed;
    out.detail = Describe(easy.get(), *code, errbuf);
  }
  return out;
}

}  // namespace quelvox::net_internal
