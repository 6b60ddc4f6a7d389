// libcurl through its multi interface, so that the body is pulled by the
// caller piece by piece while curl's overall time-out (the time left until
// the deadline) keeps running.
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>

namespace corvel {

namespace {

// Bytes curl may hand over beyond what the caller has taken; past this the
// transfer is paused until the caller reads.
constexpr std::size_t kPendingLimit = 64 * 1024;

// curl_global_init is to run once before other curl calls; call_once also covers several threads
// making their first request together.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only text is lowered, so prefix must be given in lower case.
bool starts_with_icase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string_view trim_header_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
  return v;
}

class CurlTransfer final : public HttpBody {
 public:
  CurlTransfer() {
    global_init();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    errbuf_[0] = '\0';
  }
  ~CurlTransfer() override {
    // The easy handle has to leave the multi handle before either is cleaned up. The header list
    // is freed last, because curl uses it without copying.
    if (multi_ != nullptr && easy_ != nullptr && added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
  }
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  std::expected<HttpResponse, HttpFailure> start(const HttpOptions& options, const HttpRequest& request);

  std::expected<std::size_t, HttpFailure> read(std::span<std::uint8_t> buf) override {
    // Buffered bytes are handed out first; the transfer runs on only when they are used up.
    if (pending_off_ == pending_.size()) {
      pending_.clear();
      pending_off_ = 0;
      if (!done_) {
        if (paused_) {
          // Cleared before the call, because curl may deliver the held-back data from inside
          // curl_easy_pause, and on_body may then pause again.
          paused_ = false;
          curl_easy_pause(easy_, CURLPAUSE_CONT);
        }
        pump([this] { return !pending_.empty(); });
      }
    }
    if (pending_off_ < pending_.size()) {
      // An empty buf also yields 0, so 0 marks the end only for a buffer with room.
      const std::size_t n = std::min(buf.size(), pending_.size() - pending_off_);
      std::memcpy(buf.data(), pending_.data() + pending_off_, n);
      pending_off_ += n;
      return n;
    }
    // Reported only after the bytes received before the failure have been handed out.
    if (result_ != CURLE_OK) return std::unexpected(failure());
    return 0;
  }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    t->header_bytes_ += size * count;
    if (t->header_bytes_ > t->max_header_bytes_) {
      t->headers_too_large_ = true;
      return 0;  // ends the transfer
    }
    t->header_line(std::string_view(data, size * count));
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    // Checked before appending, so the buffer can exceed the limit by one piece: with 65000 bytes
    // waiting, another 16384 are still taken. When pausing, curl keeps the piece and delivers it
    // again later.
    if (t->pending_.size() - t->pending_off_ >= kPendingLimit) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending_.append(data, size * count);
    return size * count;
  }

  // Every header block ends with an empty line; the response's block is the
  // first one that is not informational.
  void header_line(std::string_view line) {
    if (starts_with_icase(line, "http/")) {
      block_status_ = 0;
      block_location_.reset();
      block_length_.reset();
      const std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int status = 0;
        for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          status = status * 10 + (line[i] - '0');
          if (status > 999) break;
        }
        block_status_ = status;
      }
      return;
    }
    if (line == "\r\n" || line == "\n") {
      if (block_status_ >= 200 && !headers_done_) {
        headers_done_ = true;
        status_ = block_status_;
        content_length_ = block_length_;
        location_ = block_location_;
      }
      return;
    }
    if (starts_with_icase(line, "content-length:")) {
      block_length_ = std::string(trim_header_value(line.substr(15)));
    } else if (starts_with_icase(line, "location:")) {
      block_location_ = std::string(trim_header_value(line.substr(9)));
    }
  }

  // Runs the transfer until ready() holds or it has ended.
  void pump(const std::function<bool()>& ready) {
    while (!done_ && !ready()) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) {
        done_ = true;
        // Any code other than CURLE_OK makes start() and read() report a failure; multi_error_
        // carries the actual reason.
        result_ = CURLE_FAILED_INIT;
        multi_error_ = curl_multi_strerror(mc);
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          // An overall time-out also arrives here, as CURLE_OPERATION_TIMEDOUT.
          result_ = msg->data.result;
        }
      }
      if (done_ || ready()) break;
      // Sleeps until there is socket activity or a curl timer is due, at most one second, instead
      // of spinning.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  HttpFailure failure() const {
    HttpFailure f;
    f.kind = result_ == CURLE_OPERATION_TIMEDOUT ? HttpFailureKind::Timeout : HttpFailureKind::Other;
    if (headers_too_large_) {
      f.description = "response headers larger than " + std::to_string(max_header_bytes_) + " bytes";
    } else if (!multi_error_.empty()) {
      f.description = multi_error_;
    } else if (errbuf_[0] != '\0') {
      f.description = errbuf_;
    } else {
      f.description = curl_easy_strerror(result_);
    }
    return f;
  }

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  curl_slist* headers_ = nullptr;
  // curl does not copy the data given as CURLOPT_POSTFIELDS, so the body has to live as long as
  // the transfer.
  std::string request_body_;
  char errbuf_[CURL_ERROR_SIZE];
  std::string multi_error_;

  std::string pending_;
  // Start of the bytes in pending_ not yet taken; equal to its size when the buffer is used up.
  std::size_t pending_off_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;

  std::size_t max_header_bytes_ = 0;
  std::size_t header_bytes_ = 0;
  bool headers_too_large_ = false;
  int block_status_ = 0;
  std::optional<std::string> block_location_;
  std::optional<std::string> block_length_;
  bool headers_done_ = false;
  int status_ = 0;
  std::optional<std::string> content_length_;
  std::optional<std::string> location_;
};

std::expected<HttpResponse, HttpFailure> CurlTransfer::start(const HttpOptions& options,
                                                             const HttpRequest& request) {
  if (easy_ == nullptr || multi_ == nullptr) {
    return std::unexpected(HttpFailure{HttpFailureKind::Other, "cannot start libcurl"});
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(options.deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    result_ = CURLE_OPERATION_TIMEDOUT;
    return std::unexpected(failure());
  }
  max_header_bytes_ = options.max_header_bytes;
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<std::int64_t>(left.count(), LONG_MAX)));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  for (const auto& [name, value] : request.headers) {
    headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue": a POST's body goes out at once.
  if (request.method == "POST") headers_ = curl_slist_append(headers_, "Expect:");
  if (headers_ != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
  if (request.method == "POST") {
    request_body_ = request.body;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_body_.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
    return std::unexpected(HttpFailure{HttpFailureKind::Other, "cannot start libcurl"});
  }
  added_ = true;
  pump([this] { return headers_done_; });
  if (!headers_done_) {
    if (result_ != CURLE_OK) return std::unexpected(failure());
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
  }
  HttpResponse response;
  response.status = status_;
  response.content_length = content_length_;
  response.location = location_;
  return response;
}

}  // namespace

std::expected<HttpResponse, HttpFailure> http_send(const HttpOptions& options, const HttpRequest& request) {
  auto transfer = std::make_unique<CurlTransfer>();
  auto response = transfer->start(options, request);
  if (!response) return std::unexpected(std::move(response.error()));
  // The body owns the transfer, so the connection and its handles last until the caller drops the
  // response.
  response->body = std::move(transfer);
  return response;
}

}  // namespace corvel
