// WinHTTP in synchronous mode. The overall limit is kept as a deadline:
// every WinHTTP time-out is set to the time left, and the deadline is
// checked again before every read of the body.
#include "platform/http_client.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string_view>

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

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Swapping hands the old handle to the temporary on the right, whose destructor closes it; this
  // is how start fills the empty members.
  Handle& operator=(Handle&& o) noexcept {
    std::swap(h, o.h);
    return *this;
  }
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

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
// any, the session's default proxy setting applies.
void apply_user_proxy(HINTERNET session, HINTERNET request, const std::u16string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return;
  bool applied = false;
  // Detection and the script come first; the named proxy further down is the fallback when they
  // are not configured or the lookup fails.
  if (ie.fAutoDetect || ie.lpszAutoConfigUrl != nullptr) {
    WINHTTP_AUTOPROXY_OPTIONS auto_options{};
    if (ie.lpszAutoConfigUrl != nullptr) {
      auto_options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      auto_options.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
    }
    // Added with |= because the script address and automatic detection can both be switched on.
    if (ie.fAutoDetect) {
      auto_options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      auto_options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    auto_options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (WinHttpGetProxyForUrl(session, wide(url), &auto_options, &info)) {
      if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
      }
      // A successful lookup settles the matter even when it names no proxy, so the fallback below
      // is skipped.
      applied = true;
      if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
      if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
    }
  }
  if (!applied && ie.lpszProxy != nullptr) {
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = ie.lpszProxy;
    info.lpszProxyBypass = ie.lpszProxyBypass;
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
  }
  // WinHTTP allocated these strings and the caller has to free them. That waits until here because
  // both the lookup and the fallback use them.
  if (ie.lpszAutoConfigUrl != nullptr) GlobalFree(ie.lpszAutoConfigUrl);
  if (ie.lpszProxy != nullptr) GlobalFree(ie.lpszProxy);
  if (ie.lpszProxyBypass != nullptr) GlobalFree(ie.lpszProxyBypass);
}

// One request together with its response body. start has to succeed before read is called, and the
// object must outlive the reading, because the body comes through request_.
class WinHttpTransfer final : public HttpBody {
 public:
  std::expected<HttpResponse, HttpFailure> start(const HttpOptions& options, const HttpRequest& request);

  std::expected<std::size_t, HttpFailure> read(std::span<std::uint8_t> buf) override {
    // Zero also stands for the end of the body, so a caller should not take it as the end after
    // passing an empty buffer.
    if (buf.empty()) return 0;
    if (!set_receive_timeout()) return std::unexpected(timed_out());
    DWORD available = 0;
    // Waits until some data has arrived or the body has ended; zero available means the end.
    if (!WinHttpQueryDataAvailable(request_.h, &available)) return std::unexpected(last_failure());
    if (available == 0) {
      // A body shorter than its announced length broke off.
      if (expected_length_ && received_ < *expected_length_) {
        return std::unexpected(HttpFailure{HttpFailureKind::Other,
                                           "connection closed after " + std::to_string(received_) + " of " +
                                               std::to_string(*expected_length_) + " bytes"});
      }
      return 0;
    }
    // The wait above may have used up part of the time, so the time-out is shortened again before
    // the read.
    if (!set_receive_timeout()) return std::unexpected(timed_out());
    // Asking for no more than has arrived keeps the read from waiting to fill the buffer: with
    // room for 65536 bytes and 1500 available, it asks for 1500. The last bound keeps the count
    // within a DWORD.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>({buf.size(), available, 1u << 30}));
    DWORD got = 0;
    if (!WinHttpReadData(request_.h, buf.data(), want, &got)) return std::unexpected(last_failure());
    received_ += got;
    return static_cast<std::size_t>(got);
  }

 private:
  // Time left until the deadline in milliseconds (at least 1); none once it
  // has passed.
  std::optional<int> remaining_ms() const {
    // The cast drops fractions, so 0.4 ms left counts as passed. Zero is not handed out, because
    // WinHTTP would take it as no limit at all.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    return static_cast<int>(std::min<long long>(left, INT_MAX));
  }

  bool set_receive_timeout() {
    const auto left = remaining_ms();
    if (!left) return false;
    DWORD ms = static_cast<DWORD>(*left);
    WinHttpSetOption(request_.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    return true;
  }

  // Members are destroyed in reverse order, so the request closes before its connection and the
  // connection before the session. Keep this order.
  Handle session_;
  Handle connect_;
  Handle request_;
  // Fixed once at the beginning of start and not extended by progress, so a slow but steady
  // download still ends on time.
  Clock::time_point deadline_;
  // Empty when the length is unknown or does not describe the bytes sent; read then takes any end
  // of data as the end of the body.
  std::optional<std::uint64_t> expected_length_;
  std::uint64_t received_ = 0;
};

std::expected<HttpResponse, HttpFailure> WinHttpTransfer::start(const HttpOptions& options,
                                                                const HttpRequest& request) {
  // Capped at 2147483 seconds, which makes 2147483000 ms and still fits the int used below.
  const auto limit = std::chrono::seconds(static_cast<long long>(std::min<std::uint64_t>(options.time_limit_s, INT_MAX / 1000)));
  deadline_ = Clock::now() + limit;
  const int limit_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());

  const std::u16string agent = utf8_to_utf16(options.user_agent);
  session_ = Handle(WinHttpOpen(wide(agent), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0));
  if (session_.h == nullptr) return std::unexpected(last_failure());
  // Resolving, connecting, sending and receiving may each take the whole limit here; the deadline
  // checks later on bring the total back in line.
  if (!WinHttpSetTimeouts(session_.h, limit_ms, limit_ms, limit_ms, limit_ms)) {
    return std::unexpected(last_failure());
  }

  const std::u16string url = utf8_to_utf16(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 asks for a pointer into url instead of a copy. The parts are therefore not
  // terminated, must be used with their lengths, and need url to stay alive.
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
  const std::u16string host(reinterpret_cast<const char16_t*>(parts.lpszHostName), parts.dwHostNameLength);
  // The path and query as sent; "/" when the address has neither.
  std::u16string path(1, u'/');
  if (parts.dwUrlPathLength != 0) {
    path.assign(reinterpret_cast<const char16_t*>(parts.lpszUrlPath), parts.dwUrlPathLength);
  }
  // The extra part begins with its own "?", so "/a" and "?b=1" simply join to "/a?b=1".
  if (parts.lpszExtraInfo != nullptr) {
    path.append(reinterpret_cast<const char16_t*>(parts.lpszExtraInfo), parts.dwExtraInfoLength);
  }

  connect_ = Handle(WinHttpConnect(session_.h, wide(host), parts.nPort, 0));
  if (connect_.h == nullptr) return std::unexpected(last_failure());
  const std::u16string method = utf8_to_utf16(request.method);
  request_ = Handle(WinHttpOpenRequest(connect_.h, wide(method), wide(path), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (request_.h == nullptr) return std::unexpected(last_failure());

  DWORD redirects = options.max_redirects;
  // WinHTTP follows redirects itself, up to this number, inside the send and receive calls below.
  WinHttpSetOption(request_.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
  DWORD response_ms = static_cast<DWORD>(limit_ms);
  WinHttpSetOption(request_.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof response_ms);
  // Done before sending, because the proxy has to be known when the connection is made.
  apply_user_proxy(session_.h, request_.h, url);

  std::u16string headers;
  for (const auto& [name, value] : request.headers) headers += utf8_to_utf16(name + ": " + value + "\r\n");
  const DWORD body_size = static_cast<DWORD>(request.body.size());
  if (!WinHttpSendRequest(request_.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wide(headers),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L),
                          body_size == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data()),
                          body_size, body_size, 0)) {
    return std::unexpected(last_failure());
  }
  // Sending has used part of the time, so the wait for the response gets what is left, and a
  // deadline already passed ends the transfer here.
  if (const auto left = remaining_ms()) {
    DWORD ms = static_cast<DWORD>(*left);
    WinHttpSetOption(request_.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
    WinHttpSetOption(request_.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
  } else {
    return std::unexpected(timed_out());
  }
  if (!WinHttpReceiveResponse(request_.h, nullptr)) return std::unexpected(last_failure());

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request_.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::unexpected(last_failure());
  }
  // A redirect still pending here is one past the limit.
  if (status >= 300 && status < 400 && query_header(request_.h, WINHTTP_QUERY_LOCATION)) {
    // Without a Location header a 3xx status, such as 304, goes on as an ordinary response.
    return std::unexpected(failure_of(ERROR_WINHTTP_REDIRECT_FAILED));
  }
  HttpResponse response;
  response.status = static_cast<int>(status);
  if (auto length = query_header(request_.h, WINHTTP_QUERY_CONTENT_LENGTH)) {
    response.content_length = utf16_to_utf8(*length);
    // With a transfer encoding the announced length need not match the bytes of the body, so it is
    // passed on as text but not used to detect a broken connection.
    if (!query_header(request_.h, WINHTTP_QUERY_TRANSFER_ENCODING)) {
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
