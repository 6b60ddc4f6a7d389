// WinHTTP in asynchronous mode. The deadline is kept by the caller: every
// operation is started and waited for until the deadline at the latest;
// WinHTTP's own time-outs are set to the time left as well.
#include "platform/http_client.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "util/utf.h"

namespace corvel {

namespace {

using Clock = std::chrono::steady_clock;

// Wine reports a time-out as WSAETIMEDOUT as well.
constexpr DWORD kWsaTimedOut = 10060;

// wchar_t is 16 bits wide on Windows, so the text can be passed on without a copy. The pointer
// lasts only while s lives unchanged.
const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

std::string describe(DWORD code) {
  wchar_t* text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE module = nullptr;
  // WinHTTP keeps the texts for its own codes in its DLL, so that module is searched as well as
  // the system's table. When neither has a text, the result is still "WinHTTP error" and the
  // number.
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    module = GetModuleHandleW(L"winhttp.dll");
    if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  const DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n != 0 && text != nullptr) {
    message = trim_white_space(utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), n)));
  }
  if (text != nullptr) LocalFree(text);
  std::string out = "WinHTTP error " + std::to_string(code);
  if (!message.empty()) out += ": " + message;
  return out;
}

HttpFailure failure_of(DWORD code) {
  HttpFailure f;
  // Both codes count as a time-out, so callers can test the kind and need not know the numbers.
  f.kind = (code == ERROR_WINHTTP_TIMEOUT || code == kWsaTimedOut) ? HttpFailureKind::Timeout
                                                                   : HttpFailureKind::Other;
  f.description = describe(code);
  return f;
}

// Has to run before any further API call, since that could replace the thread's last error.
HttpFailure last_failure() { return failure_of(GetLastError()); }

HttpFailure timed_out() { return HttpFailure{HttpFailureKind::Timeout, describe(ERROR_WINHTTP_TIMEOUT)}; }

// The header's value as text; none when the response does not have it.
std::optional<std::u16string> query_header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  // This call is expected to fail: with no buffer it reports the size needed, in bytes. A missing
  // header fails with a different error and gives none.
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  // The first size includes the terminator and the second does not. For "120" the first is 8
  // bytes, so 5 units are reserved; the second is 6 bytes, so the text is cut to 3.
  std::u16string value(size / sizeof(char16_t) + 1, u'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(char16_t));
  return value;
}

// Accepts plain digits and builds the number from the left, "120" passing through 1, 12 and 120.
// An empty text, a sign, a comma or a number too large gives none, and the body's length is then
// not checked.
std::optional<std::uint64_t> plain_length(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    // Keeps n * 10 + 9 within 64 bits, whichever digit comes next.
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The system proxy for this address: the per-user Internet Settings
// (automatic detection, a configuration script, or a named proxy); without
// any, the session's default proxy setting applies. The lookup runs on a
// synchronous session of its own.
void apply_user_proxy(HINTERNET request, const std::u16string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return;
  bool applied = false;
  if (ie.fAutoDetect || ie.lpszAutoConfigUrl != nullptr) {
    WINHTTP_AUTOPROXY_OPTIONS auto_options{};
    if (ie.lpszAutoConfigUrl != nullptr) {
      auto_options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      auto_options.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
    }
    if (ie.fAutoDetect) {
      auto_options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      auto_options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    auto_options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    HINTERNET lookup = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0);
    if (lookup != nullptr && WinHttpGetProxyForUrl(lookup, wide(url), &auto_options, &info)) {
      if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
      }
      applied = true;
      if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
      if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
    }
    if (lookup != nullptr) WinHttpCloseHandle(lookup);
  }
  if (!applied && ie.lpszProxy != nullptr) {
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = ie.lpszProxy;
    info.lpszProxyBypass = ie.lpszProxyBypass;
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
  }
  if (ie.lpszAutoConfigUrl != nullptr) GlobalFree(ie.lpszAutoConfigUrl);
  if (ie.lpszProxy != nullptr) GlobalFree(ie.lpszProxy);
  if (ie.lpszProxyBypass != nullptr) GlobalFree(ie.lpszProxyBypass);
}

// What WinHTTP works on for one request: the request's texts and the read
// buffer, and the slot in which the status callback leaves the outcome of
// the operation under way. The caller waits for that outcome until the
// deadline and then gives up; WinHTTP may go on using all of this after
// that (under Wine a read that was under way is not cancelled), so the
// callback's reference keeps it alive until WinHTTP closes the request.
struct Exchange {
  std::u16string method;
  std::u16string path;
  std::u16string headers;
  std::string body;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(64 * 1024);

  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;     // the operation under way has ended
  DWORD error = 0;       // its error code, 0 on success
  DWORD count = 0;       // bytes available or read
};

// The callback's own reference, released when WinHTTP closes the request.
using ExchangeRef = std::shared_ptr<Exchange>;

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  auto* ref = reinterpret_cast<ExchangeRef*>(context);
  if (ref == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete ref;
    return;
  }
  Exchange& ex = **ref;
  DWORD error = 0;
  DWORD count = 0;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      count = info != nullptr ? *static_cast<DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      count = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      error = info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      if (error == 0) error = ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    default:
      return;
  }
  {
    std::lock_guard lock(ex.mutex);
    ex.done = true;
    ex.error = error;
    ex.count = count;
  }
  ex.changed.notify_all();
}

// Where a request goes, from its address.
struct UrlTarget {
  std::u16string host;
  INTERNET_PORT port = 0;
  bool secure = false;
  std::u16string path;
};

std::expected<UrlTarget, HttpFailure> crack_url(const std::u16string& url);

class WinHttpTransfer final : public HttpBody {
 public:
  ~WinHttpTransfer() override { close(); }

  std::expected<HttpResponse, HttpFailure> start(const HttpOptions& options, const HttpRequest& request);

  std::expected<std::size_t, HttpFailure> read(std::span<std::uint8_t> buf) override {
    if (failed_) return std::unexpected(*failed_);
    if (buf.empty()) return 0;
    if (available_ == 0) {
      set_receive_timeout();
      auto available = run([&] { return WinHttpQueryDataAvailable(request_, nullptr); });
      if (!available) return fail(available.error());
      available_ = *available;
      if (available_ == 0) return end_of_body();
    }
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>({buf.size(), available_, exchange_->buffer.size()}));
    set_receive_timeout();
    auto got = run([&] { return WinHttpReadData(request_, exchange_->buffer.data(), want, nullptr); });
    if (!got) return fail(got.error());
    if (*got == 0) return end_of_body();
    const DWORD n = std::min(*got, want);
    std::memcpy(buf.data(), exchange_->buffer.data(), n);
    available_ -= std::min<DWORD>(n, available_);
    received_ += n;
    return static_cast<std::size_t>(n);
  }

 private:
  // Starts one asynchronous operation and waits for its outcome until the
  // deadline: the count it reports, or the failure.
  template <typename Start>
  std::expected<DWORD, HttpFailure> run(Start start_operation) {
    if (Clock::now() >= deadline_) return std::unexpected(timed_out());
    {
      std::lock_guard lock(exchange_->mutex);
      exchange_->done = false;
    }
    if (!start_operation()) return std::unexpected(last_failure());
    std::unique_lock lock(exchange_->mutex);
    if (!exchange_->changed.wait_until(lock, deadline_, [&] { return exchange_->done; })) {
      return std::unexpected(timed_out());
    }
    if (exchange_->error != 0) return std::unexpected(failure_of(exchange_->error));
    return exchange_->count;
  }

  std::expected<std::size_t, HttpFailure> fail(HttpFailure failure) {
    failed_ = failure;
    close();
    return std::unexpected(std::move(failure));
  }

  std::expected<std::size_t, HttpFailure> end_of_body() {
    // A body shorter than its announced length broke off.
    if (expected_length_ && received_ < *expected_length_) {
      return fail(HttpFailure{HttpFailureKind::Other, "connection closed after " + std::to_string(received_) +
                                                          " of " + std::to_string(*expected_length_) + " bytes"});
    }
    return 0;
  }

  // Time left until the deadline in milliseconds (at least 1).
  int remaining_ms() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
  }

  // WinHTTP's own time-outs as the time left, so that what it does on its
  // own after the deadline ends soon as well.
  void set_receive_timeout() { set_request_timeouts(remaining_ms()); }

  // Every time-out of the request, the wait for the response's headers too.
  void set_request_timeouts(int ms) {
    WinHttpSetTimeouts(request_, ms, ms, ms, ms);
    DWORD response_ms = static_cast<DWORD>(ms);
    WinHttpSetOption(request_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof response_ms);
  }

  // Ends the request: its time-outs shortened to the least (a read that
  // WinHTTP keeps on with after the close then ends at the next pause of
  // the server), then every handle closed.
  void close() {
    if (request_ != nullptr) {
      set_request_timeouts(1);
      WinHttpCloseHandle(std::exchange(request_, nullptr));
    }
    if (connect_ != nullptr) WinHttpCloseHandle(std::exchange(connect_, nullptr));
    if (session_ != nullptr) WinHttpCloseHandle(std::exchange(session_, nullptr));
  }

  // The steps of start(), in their order.
  std::expected<void, HttpFailure> open_session(const HttpOptions& options);
  std::expected<void, HttpFailure> open_request(const HttpRequest& request, const UrlTarget& target);
  std::expected<DWORD_PTR, HttpFailure> attach_callback();
  void set_request_options(const HttpOptions& options, const std::u16string& url);
  std::expected<void, HttpFailure> send_and_receive(const HttpRequest& request, DWORD_PTR context);
  std::expected<HttpResponse, HttpFailure> response_head(const HttpOptions& options);

  HINTERNET session_ = nullptr;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
  std::shared_ptr<Exchange> exchange_ = std::make_shared<Exchange>();
  Clock::time_point deadline_;
  std::optional<HttpFailure> failed_;
  DWORD available_ = 0;
  std::optional<std::uint64_t> expected_length_;
  std::uint64_t received_ = 0;
};

std::expected<HttpResponse, HttpFailure> WinHttpTransfer::start(const HttpOptions& options,
                                                                const HttpRequest& request) {
  deadline_ = options.deadline;
  if (Clock::now() >= deadline_) return std::unexpected(timed_out());
  if (auto opened = open_session(options); !opened) return std::unexpected(opened.error());
  const std::u16string url = utf8_to_utf16(request.url);
  auto target = crack_url(url);
  if (!target) return std::unexpected(target.error());
  if (auto opened = open_request(request, *target); !opened) return std::unexpected(opened.error());
  auto context = attach_callback();
  if (!context) return std::unexpected(context.error());
  set_request_options(options, url);
  if (auto sent = send_and_receive(request, *context); !sent) return std::unexpected(sent.error());
  return response_head(options);
}

std::expected<void, HttpFailure> WinHttpTransfer::open_session(const HttpOptions& options) {
  const std::u16string agent = utf8_to_utf16(options.user_agent);
  session_ = WinHttpOpen(wide(agent), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                         WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (session_ == nullptr) return std::unexpected(last_failure());
  const int limit_ms = remaining_ms();
  if (!WinHttpSetTimeouts(session_, limit_ms, limit_ms, limit_ms, limit_ms)) {
    return std::unexpected(last_failure());
  }
  return {};
}

std::expected<UrlTarget, HttpFailure> crack_url(const std::u16string& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (url.empty() || !WinHttpCrackUrl(wide(url), static_cast<DWORD>(url.size()), 0, &parts)) {
    return std::unexpected(failure_of(url.empty() ? ERROR_WINHTTP_INVALID_URL : GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return std::unexpected(failure_of(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
  }
  UrlTarget target;
  target.host.assign(reinterpret_cast<const char16_t*>(parts.lpszHostName), parts.dwHostNameLength);
  target.port = parts.nPort;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  // The path and query as sent; "/" when the address has neither. A
  // fragment never goes out.
  target.path.assign(1, u'/');
  if (parts.dwUrlPathLength != 0) {
    target.path.assign(reinterpret_cast<const char16_t*>(parts.lpszUrlPath), parts.dwUrlPathLength);
  }
  if (parts.lpszExtraInfo != nullptr) {
    target.path.append(reinterpret_cast<const char16_t*>(parts.lpszExtraInfo), parts.dwExtraInfoLength);
  }
  target.path.erase(std::min(target.path.find(u'#'), target.path.size()));
  return target;
}

std::expected<void, HttpFailure> WinHttpTransfer::open_request(const HttpRequest& request, const UrlTarget& target) {
  Exchange& ex = *exchange_;
  ex.path = target.path;
  connect_ = WinHttpConnect(session_, wide(target.host), target.port, 0);
  if (connect_ == nullptr) return std::unexpected(last_failure());
  ex.method = utf8_to_utf16(request.method);
  request_ = WinHttpOpenRequest(connect_, wide(ex.method), wide(ex.path), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
  if (request_ == nullptr) return std::unexpected(last_failure());
  return {};
}

std::expected<DWORD_PTR, HttpFailure> WinHttpTransfer::attach_callback() {
  // From here on the callback holds its own reference, which it releases
  // when WinHTTP closes the request.
  auto* ref = new ExchangeRef(exchange_);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ref);
  if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
      WinHttpSetStatusCallback(request_, &on_status,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    const HttpFailure failure = last_failure();
    WinHttpCloseHandle(std::exchange(request_, nullptr));
    delete ref;
    return std::unexpected(failure);
  }
  return context;
}

void WinHttpTransfer::set_request_options(const HttpOptions& options, const std::u16string& url) {
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request_, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD header_limit = static_cast<DWORD>(std::min<std::size_t>(options.max_header_bytes, MAXDWORD));
  WinHttpSetOption(request_, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &header_limit, sizeof header_limit);
  apply_user_proxy(request_, url);
}

std::expected<void, HttpFailure> WinHttpTransfer::send_and_receive(const HttpRequest& request, DWORD_PTR context) {
  Exchange& ex = *exchange_;
  for (const auto& [name, value] : request.headers) ex.headers += utf8_to_utf16(name + ": " + value + "\r\n");
  ex.body = request.body;
  const DWORD body_size = static_cast<DWORD>(ex.body.size());
  set_receive_timeout();
  auto sent = run([&] {
    return WinHttpSendRequest(request_, ex.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wide(ex.headers),
                              ex.headers.empty() ? 0 : static_cast<DWORD>(-1L),
                              body_size == 0 ? WINHTTP_NO_REQUEST_DATA : ex.body.data(), body_size, body_size, context);
  });
  if (!sent) return std::unexpected(sent.error());
  set_receive_timeout();
  auto received = run([&] { return WinHttpReceiveResponse(request_, nullptr); });
  if (!received) return std::unexpected(received.error());
  return {};
}

std::expected<HttpResponse, HttpFailure> WinHttpTransfer::response_head(const HttpOptions& options) {
  // Bounded here as well where WinHTTP accepts the option but does not keep
  // to it (Wine).
  if (auto raw = query_header(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF);
      raw && raw->size() > options.max_header_bytes) {
    return std::unexpected(HttpFailure{HttpFailureKind::Other, "response headers larger than " +
                                                                   std::to_string(options.max_header_bytes) +
                                                                   " bytes"});
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::unexpected(last_failure());
  }
  HttpResponse response;
  response.status = static_cast<int>(status);
  if (auto location = query_header(request_, WINHTTP_QUERY_LOCATION)) response.location = utf16_to_utf8(*location);
  if (auto length = query_header(request_, WINHTTP_QUERY_CONTENT_LENGTH)) {
    response.content_length = utf16_to_utf8(*length);
    if (!query_header(request_, WINHTTP_QUERY_TRANSFER_ENCODING)) {
      expected_length_ = plain_length(trim_white_space(*response.content_length));
    }
  }
  return response;
}

}  // namespace

std::expected<HttpResponse, HttpFailure> http_send(const HttpOptions& options, const HttpRequest& request) {
  auto transfer = std::make_unique<WinHttpTransfer>();
  auto response = transfer->start(options, request);
  if (!response) return std::unexpected(std::move(response.error()));
  // The response takes over the transfer, which keeps the handles open while the body is read.
  // After a failed start the transfer is destroyed here and its handles are closed.
  response->body = std::move(transfer);
  return response;
}

}  // namespace corvel
