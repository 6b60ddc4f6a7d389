// The HTTP client's settings seen from a real server: redirects, the
// certificate check, the proxy settings, the user agent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdlib>

#include "proxy_env.h"
#include "raw_server.h"
#include "support/temp_dir.h"
#include "test_server.h"
#include "ui/feedback_ticket.h"
#include "ui/http_agent.h"
#include "ui/update_check.h"

#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>

#include "util/utf.h"
#endif

namespace corvel {
namespace {

using test::RawServer;
using test::TempDir;
using test::TestServer;
using Clock = std::chrono::steady_clock;

class NoProxyVariables : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      test::set_proxy_variable(name, std::nullopt);
    }
  }
};
const auto* const kNoProxyVariables = ::testing::AddGlobalTestEnvironment(new NoProxyVariables);

std::string read_all(HttpBody& body) {
  std::string out;
  std::uint8_t buf[7];  // small reads: the body comes in many pieces
  for (;;) {
    auto n = body.read(buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(HttpAgent, FollowsTenRedirectsAndRefusesTheEleventh) {
  TestServer server;
  std::atomic<int> hits{0};
  server.http().Get(R"(/r/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content(R"({"pc":{"version":"2.2"}})", "application/json");
    } else {
      res.set_redirect("/r/" + std::to_string(n - 1), n % 2 == 0 ? 302 : 307);
    }
  });
  server.start();

  auto ten = make_agent(10).get(server.url("/r/10"));
  ASSERT_TRUE(ten.has_value()) << ten.error().description;
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->content_length, "24");  // the final response's header
  EXPECT_EQ(read_all(*ten->body), R"({"pc":{"version":"2.2"}})");
  EXPECT_EQ(hits.load(), 11);

  auto eleven = fetch_manifest(UpdateCheckSettings{server.url("/r/11"), "", 10, {}});
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().first, UpdateErrorKind::Offline) << eleven.error().second;
}

TEST(HttpAgent, StatusesAndTimeOutsAreToldApart) {
  TestServer server;
  server.http().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 410;
    res.set_content("gone", "text/plain");
  });
  server.http().Get("/moved-nowhere", [](const httplib::Request&, httplib::Response& res) {
    res.status = 399;  // not a redirect, not an error
  });
  server.http().Get("/silent", [&](const httplib::Request&, httplib::Response&) { server.hold(); });
  server.start();
  const HttpAgent agent = make_agent(1);
  EXPECT_EQ(agent.options().user_agent, "CorvelServer/2.1.5");
  EXPECT_EQ(agent.options().max_redirects, 10u);

  auto gone = agent.get(server.url("/gone"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, AgentErrorKind::Status);
  EXPECT_EQ(gone.error().status, 410);

  auto odd = agent.get(server.url("/moved-nowhere"));
  ASSERT_TRUE(odd.has_value()) << odd.error().description;
  EXPECT_EQ(odd->status, 399);

  auto silent = agent.get(server.url("/silent"));
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind, AgentErrorKind::Timeout) << silent.error().description;
}

TEST(HttpAgent, FollowsEveryRedirectStatusAndTakesOtherThreeHundredsAsFinal) {
  TestServer server;
  std::vector<std::string> seen;  // method, path and body of every request
  std::mutex seen_mutex;
  auto record = [&](const httplib::Request& req) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(req.method + " " + req.path + " " + req.body);
  };
  auto redirect = [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = std::stoi(req.matches[1]);
    res.set_header("Location", "/final");
  };
  auto final_page = [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("final", "text/plain");
  };
  server.http().Get(R"(/s/(\d+))", redirect);
  server.http().Post(R"(/s/(\d+))", redirect);
  server.http().Get("/final", final_page);
  server.http().Post("/final", final_page);
  server.start();
  const HttpAgent agent = make_agent(10);

  struct Case {
    int status;
    std::string method;
    std::vector<std::string> requests;  // as the server saw them
    int final_status;
  };
  const Case cases[] = {
      {301, "GET", {"GET /s/301 ", "GET /final "}, 200},
      {302, "GET", {"GET /s/302 ", "GET /final "}, 200},
      {303, "GET", {"GET /s/303 ", "GET /final "}, 200},
      {307, "GET", {"GET /s/307 ", "GET /final "}, 200},
      {308, "GET", {"GET /s/308 ", "GET /final "}, 200},
      {301, "POST", {"POST /s/301 {}", "GET /final "}, 200},
      {303, "POST", {"POST /s/303 {}", "GET /final "}, 200},
      {307, "POST", {"POST /s/307 {}", "POST /final {}"}, 200},
      {308, "POST", {"POST /s/308 {}", "POST /final {}"}, 200},
      // Statuses below 400 that are not followed end the exchange as it is.
      {300, "GET", {"GET /s/300 "}, 300},
      {304, "GET", {"GET /s/304 "}, 304},
      {305, "GET", {"GET /s/305 "}, 305},
      {306, "GET", {"GET /s/306 "}, 306},
      {399, "POST", {"POST /s/399 {}"}, 399},
  };
  for (const auto& c : cases) {
    seen.clear();
    const std::string url = server.url("/s/" + std::to_string(c.status));
    auto got = c.method == "GET" ? agent.get(url) : agent.post(url, "application/json", "{}");
    ASSERT_TRUE(got.has_value()) << c.status << " " << c.method << ": " << got.error().description;
    EXPECT_EQ(got->status, c.final_status) << c.status << " " << c.method;
    EXPECT_EQ(seen, c.requests) << c.status << " " << c.method;
  }
}

TEST(HttpAgent, TheFragmentIsNotSent) {
  TestServer server;
  std::string target;
  server.http().Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    res.set_content(R"({"pc":{"version":"2.2"}})", "application/json");
  });
  server.start();
  auto got = fetch_manifest(UpdateCheckSettings{server.url("/version?a=1#x"), "", 10, {}});
  ASSERT_TRUE(got.has_value()) << got.error().second;
  EXPECT_EQ(target, "/version?a=1");
}

// A large body goes out at once, without first asking the server whether it
// wants it ("Expect: 100-continue"), which a server that never answers costs
// a second.
TEST(HttpAgent, ALargePostDoesNotWaitForContinue) {
  TestServer server;
  std::string expect = "unset";
  std::size_t received = 0;
  server.http().Post("/t", [&](const httplib::Request& req, httplib::Response& res) {
    expect = req.get_header_value("Expect");
    received = req.body.size();
    res.status = 201;
  });
  server.start();
  auto got = make_agent(10).post(server.url("/t"), "application/json", std::string(3 << 20, 'x'));
  ASSERT_TRUE(got.has_value()) << got.error().description;
  EXPECT_EQ(expect, "");
  EXPECT_EQ(received, std::size_t{3} << 20);
}

// A header line that grows by one byte every 200 ms, for 30 s at most.
void drip_header(TcpSocket& socket, const std::atomic<bool>& stopping) {
  (void)socket.set_send_timeout(std::chrono::seconds(1));
  if (!RawServer::send_text(socket, "HTTP/1.1 200 OK\r\nX-Drip: ")) return;
  for (int i = 0; i < 150 && !stopping; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!RawServer::send_text(socket, "a")) return;
  }
}

// Header lines without end, for 30 s at most.
void endless_headers(TcpSocket& socket, const std::atomic<bool>& stopping) {
  (void)socket.set_send_timeout(std::chrono::seconds(1));
  if (!RawServer::send_text(socket, "HTTP/1.1 200 OK\r\n")) return;
  const auto until = Clock::now() + std::chrono::seconds(30);
  const std::string line = "X-Flood: " + std::string(100, 'a') + "\r\n";
  std::string block;
  for (int i = 0; i < 64; ++i) block += line;
  while (!stopping && Clock::now() < until) {
    if (!RawServer::send_text(socket, block)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a full window: the client reads slowly
    }
  }
}

// Every exchange ends at its time limit, whatever it is waiting for: the
// response's headers arriving a byte at a time or never ending, or a chain
// of slow redirects.
TEST(HttpAgent, TheTimeLimitHoldsInEveryPhase) {
  RawServer drip(drip_header);
  RawServer flood(endless_headers);
  TestServer slow;
  slow.http().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content(R"({"pc":{"version":"2.2"}})", "application/json");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1));
    }
  });
  slow.start();
  const HttpAgent agent = make_agent(1);
  struct Case {
    std::string name;
    std::string url;
    bool post;
  };
  const Case cases[] = {
      {"header drip", drip.url("/api/version"), false},
      {"ticket against a header drip", drip.url("/api/support/ticket"), true},
      {"endless headers", flood.url("/api/version"), false},
      {"slow redirects", slow.url("/hop/10"), false},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    auto got = c.post ? agent.post(c.url, "application/json", "{}") : agent.get(c.url);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got.has_value()) << c.name << ": status " << got->status;
    EXPECT_NE(got.error().kind, AgentErrorKind::Status) << c.name;
    EXPECT_LT(took, std::chrono::seconds(3)) << c.name << ": "
                                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                             << " ms";
  }
  // The update check and the ticket tell it apart as they should.
  auto check = fetch_manifest(UpdateCheckSettings{drip.url("/api/version"), "", 1, {}});
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().first, UpdateErrorKind::Timeout) << check.error().second;
  EXPECT_EQ(run_feedback(FeedbackSettings{drip.url("/t"), 1}, "a@b.c", "long enough message"),
            std::unexpected(std::string("No internet connection")));
}

// Headers past 64 KiB are refused, however fast they come.
TEST(HttpAgent, ResponseHeadersAreBounded) {
  auto headers_of = [](std::size_t bytes) {
    return [bytes](TcpSocket& socket, const std::atomic<bool>&) {
      std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
      const std::string line = "X-Big: " + std::string(91, 'b') + "\r\n";
      while (response.size() + line.size() < bytes) response += line;
      response += "\r\n{}";
      (void)socket.set_send_timeout(std::chrono::seconds(2));
      RawServer::send_text(socket, response);
      std::uint8_t buf[16];
      (void)socket.set_receive_timeout(std::chrono::seconds(2));
      (void)socket.recv(buf);  // until the client closes
    };
  };
  RawServer fits(headers_of(32 * 1024));
  RawServer too_large(headers_of(100 * 1024));
  const HttpAgent agent = make_agent(5);
  auto ok = agent.get(fits.url("/"));
  ASSERT_TRUE(ok.has_value()) << ok.error().description;
  EXPECT_EQ(ok->status, 200);
  auto refused = agent.get(too_large.url("/"));
  ASSERT_FALSE(refused.has_value()) << "status " << refused->status;
  EXPECT_EQ(refused.error().kind, AgentErrorKind::Other) << refused.error().description;
}

#ifdef _WIN32
// Points WinHTTP's default proxy setting (the registry value that
// "netsh winhttp set proxy" writes) at a proxy, and puts the value back as
// it was afterwards.
class ScopedDefaultProxy {
 public:
  explicit ScopedDefaultProxy(const std::string& proxy) {
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, kValue, RRF_RT_REG_BINARY, nullptr, nullptr, &size) ==
        ERROR_SUCCESS) {
      saved_.resize(size);
      RegGetValueW(HKEY_LOCAL_MACHINE, kKey, kValue, RRF_RT_REG_BINARY, nullptr, saved_.data(), &size);
      had_value_ = true;
    }
    std::u16string wide = utf8_to_utf16(proxy);
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = reinterpret_cast<wchar_t*>(wide.data());
    set_ = WinHttpSetDefaultProxyConfiguration(&info) != FALSE;
  }
  ~ScopedDefaultProxy() {
    if (had_value_) {
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, kValue, REG_BINARY, saved_.data(),
                      static_cast<DWORD>(saved_.size()));
    } else {
      RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKey, kValue);
    }
  }
  ScopedDefaultProxy(const ScopedDefaultProxy&) = delete;
  ScopedDefaultProxy& operator=(const ScopedDefaultProxy&) = delete;
  bool set() const { return set_; }

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"WinHttpSettings";
  std::vector<std::uint8_t> saved_;
  bool had_value_ = false;
  bool set_ = false;
};
#endif

// The proxy test server answers every request with a manifest and records
// what it was asked for.
TEST(HttpAgent, GoesThroughTheSystemProxy) {
  std::string target, host;
  TestServer proxy;
  proxy.http().Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    host = req.get_header_value("Host");
    res.set_content(R"({"pc":{"version":"2.2","notes":"via proxy"}})", "application/json");
  });
  proxy.start();
  // A name that no resolver knows: only the proxy can answer for it.
  const std::string endpoint = "http://corvel-update.invalid/api/version";
#ifdef _WIN32
  ScopedDefaultProxy setting("127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(setting.set());
#else
  test::ScopedProxyVariable variable("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
#endif
  auto got = fetch_manifest(UpdateCheckSettings{endpoint, "", 10, {}});
  ASSERT_TRUE(got.has_value()) << got.error().second;
  EXPECT_EQ(got->notes, "via proxy");
  // The absolute form of the address (WinHTTP writes the port out).
  EXPECT_TRUE(target == endpoint || target == "http://corvel-update.invalid:80/api/version") << target;
  EXPECT_EQ(host, "corvel-update.invalid");
}

// A server whose certificate no authority vouches for is refused: the
// check reports Offline and the ticket "No internet connection".
void expect_refused_tls(const std::string& https_endpoint) {
  auto check = fetch_manifest(UpdateCheckSettings{https_endpoint, "", 10, {}});
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().first, UpdateErrorKind::Offline) << check.error().second;
#ifdef _WIN32
  // ERROR_WINHTTP_SECURE_FAILURE on Windows; Wine reports its failed chain
  // check (12045 inside) as ERROR_WINHTTP_SECURE_CHANNEL_ERROR.
  const bool secure_failure = check.error().second.find("12175") != std::string::npos ||
                              check.error().second.find("12157") != std::string::npos;
  EXPECT_TRUE(secure_failure) << check.error().second;
#else
  EXPECT_NE(check.error().second.find("certificate"), std::string::npos) << check.error().second;
#endif
  EXPECT_EQ(run_feedback(FeedbackSettings{https_endpoint, 10}, "a@b.c", "long enough message"),
            std::unexpected(std::string("No internet connection")));
}

#ifdef _WIN32
// There is no TLS server on the Windows side: the host starts one and names
// it in CORVEL_TEST_TLS_URL (tests/http/tls_under_wine.sh).
TEST(Https, SelfSignedCertificateIsRefused) {
  const char* url = std::getenv("CORVEL_TEST_TLS_URL");
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "run by tls_under_wine.sh with a TLS server on the host";
  expect_refused_tls(url);

  // WinHTTP itself completes the exchange once the certificate checks are
  // waived (the unknown authority, and the name, which Wine does not match
  // against an IP address entry): the refusal above is the certificate check.
  const std::u16string host = u"127.0.0.1";
  const std::string text(url);
  const INTERNET_PORT port = static_cast<INTERNET_PORT>(std::stoi(text.substr(text.rfind(':') + 1)));
  HINTERNET session = WinHttpOpen(L"probe", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  ASSERT_NE(session, nullptr);
  HINTERNET connect = WinHttpConnect(session, reinterpret_cast<const wchar_t*>(host.c_str()), port, 0);
  HINTERNET request = WinHttpOpenRequest(connect, L"GET", L"/", nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  const bool sent = WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
                    WinHttpReceiveResponse(request, nullptr);
  const DWORD error = sent ? 0 : GetLastError();
  DWORD status = 0, size = sizeof status;
  if (sent) {
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
  }
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);
  ASSERT_TRUE(sent) << "WinHTTP error " << error;
  EXPECT_EQ(status, 200u);
}
#else
TEST(Https, SelfSignedCertificateIsRefused) {
  TempDir dir;
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  const std::string make_cert =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  std::atomic<int> served{0};
  TestServer server(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
  server.http().Get("/api/version", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content(R"({"pc":{"version":"9"}})", "application/json");
  });
  server.http().Post("/t", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.status = 201;
  });
  server.start();
  expect_refused_tls(server.url("/api/version", "https"));
  EXPECT_EQ(served.load(), 0);

  // The same server answers a client that trusts its certificate: the refusal
  // above is the certificate check, not a broken server.
  httplib::SSLClient trusting("127.0.0.1", server.port());
  trusting.set_ca_cert_path(cert.c_str());
  trusting.enable_server_certificate_verification(true);
  auto res = trusting.Get("/api/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}
#endif

}  // namespace
}  // namespace corvel
