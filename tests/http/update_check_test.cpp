#include "ui/update_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "test_server.h"

namespace corvel {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::TestServer;

// Binary mode keeps line ends as they are on disk, so the log can be compared byte for byte. A
// file that cannot be opened gives an empty string, not an error.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fills in just the two fields that differ between the fetch tests; the log path and retry pause
// keep their defaults. The limit is in whole seconds.
UpdateCheckSettings settings_for(const std::string& endpoint, std::uint64_t limit_s = 10) {
  UpdateCheckSettings s;
  s.endpoint = endpoint;
  s.time_limit_s = limit_s;
  return s;
}

TEST(ParseVersion, TableAndComparison) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> numbers;
    bool newer;
  };
  const Case cases[] = {
      {"2.1.5", {2, 1, 5}, false},
      {"2.1.6", {2, 1, 6}, true},
      {"2.2", {2, 2}, true},
      {"2.1.10", {2, 1, 10}, true},
      {"2.1.5.0", {2, 1, 5, 0}, true},
      {"2.1.5-beta", {2, 1, 0}, false},
      {"V3.0", {0, 0}, false},
      {"3. 1", {3, 1}, true},
      {"+3", {3}, true},
      {"2.1.", {2, 1, 0}, false},
      {"", {0}, false},
      {" 2.1.4 ", {2, 1, 4}, false},
      {"2.1.4294967295", {2, 1, 4294967295u}, true},
      {"2.1.4294967296", {2, 1, 0}, false},  // overflow counts as 0
      {"2.-1.9", {2, 0, 9}, false},
      {"2.1 0.9", {2, 0, 9}, false},         // inner white space
      {"2.++1.9", {2, 0, 9}, false},
      {"\xE3\x80\x80" "2.2\xC2\xA0", {2, 2}, true},  // Unicode white space trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text), c.numbers) << c.text;
    EXPECT_EQ(is_newer_version(c.text), c.newer) << c.text;
  }
}

struct ManifestCase {
  std::string name;
  std::string body;
  // Expected: a result, or the error message ("bad manifest: " matches its prefix only).
  std::expected<UpdateInfo, std::string> result;
};

// The defaults let a table row name just the fields its manifest sets. A field of the wrong JSON
// type is expected to come back as the same empty string as an absent one.
UpdateInfo info(std::string latest, bool newer, std::string url = "", std::string notes = "",
                std::string sha = "") {
  UpdateInfo i;
  i.latest = std::move(latest);
  i.url = std::move(url);
  i.notes = std::move(notes);
  i.sha256 = std::move(sha);
  i.newer = newer;
  return i;
}

TEST(FetchManifest, EveryKindOfManifest) {
  const std::string no_version = "manifest has no pc.version";
  const std::string bad = "bad manifest: ";
  const std::vector<ManifestCase> cases = {
      {"only-version", R"({"pc":{"version":"  2.1.6 "}})", info("2.1.6", true)},
      {"full",
       R"({"pc":{"version":"2.2","url":"https://h/x.exe","notes":"Fixes\nthings","sha256":"AB cd"},"other":[1,{"pc":2}]})",
       info("2.2", true, "https://h/x.exe", "Fixes\nthings", "AB cd")},
      {"same-version", R"({"pc":{"version":"2.1.5"}})", info("2.1.5", false)},
      {"version-number", R"({"pc":{"version":3}})", std::unexpected(no_version)},
      {"top-array", R"([{"pc":{"version":"3"}}])", std::unexpected(no_version)},
      {"no-pc", R"({"version":"3"})", std::unexpected(no_version)},
      {"pc-string", R"({"pc":"3"})", std::unexpected(no_version)},
      {"blank-version", "{\"pc\":{\"version\":\" \\t \\u3000\"}}", std::unexpected(no_version)},
      {"line-feed-after", "{\"pc\":{\"version\":\"2.2\"}}\n", info("2.2", true)},
      {"white-space-after", "\r\n {\"pc\":{\"version\":\"2.2\"}} \t\r\n", info("2.2", true)},
      {"text-after", "{\"pc\":{\"version\":\"2.2\"}}\nx", std::unexpected(bad)},
      {"second-value", R"({"pc":{"version":"2.2"}}{})", std::unexpected(bad)},
      {"comment-after", R"({"pc":{"version":"2.2"}} // note)", std::unexpected(bad)},
      {"nbsp-after", "{\"pc\":{\"version\":\"2.2\"}}\xC2\xA0", std::unexpected(bad)},  // not JSON white space
      {"url-number", R"({"pc":{"version":"2.2","url":5,"notes":null,"sha256":["x"]}})", info("2.2", true)},
      {"url-spaces-kept", R"({"pc":{"version":"2.2","url":" u "}})", info("2.2", true, " u ")},
      {"last-pc-counts", R"({"pc":{"version":"9","notes":"old"},"pc":{"version":"2.0"}})", info("2.0", false)},
      {"last-pc-not-object", R"({"pc":{"version":"9"},"pc":1})", std::unexpected(no_version)},
      {"last-version-counts", R"({"pc":{"version":"9","version":7}})", std::unexpected(no_version)},
      {"last-url-counts", R"({"pc":{"url":"a","version":"3","url":"b"}})", info("3", true, "b")},
      {"nested-ignored", R"({"a":{"pc":{"version":"9"}},"pc":{"x":{"version":"9"},"version":"1.0"}})",
       info("1.0", false)},
      {"escapes", R"({"pc":{"version":"2.2","notes":"\u00e9\ud83c\udfae\""}})",
       info("2.2", true, "", "\xC3\xA9\xF0\x9F\x8E\xAE\"")},
      {"invalid-utf8", "{\"pc\":{\"version\":\"2.\xFF\"}}", std::unexpected(bad)},
      {"empty", "", std::unexpected(bad)},
      {"truncated", R"({"pc":{"version":"2.2")", std::unexpected(bad)},
      // The JSON reader would stop at a NUL; nothing but white space may follow.
      {"nul-after", std::string("{\"pc\":{\"version\":\"9.0\"}}") + '\0' + "anything", std::unexpected(bad)},
      {"nul-between", std::string("{\"pc\":{\"version\":\"9.0\"}} ") + '\0', std::unexpected(bad)},
      // Numbers no double holds, where nothing is read, are ignored like
      // every other member.
      {"huge-ignored", R"({"n":1e999999,"pc":{"x":[-1E+400,2e-999999],"version":"2.2","y":1)" + std::string(400, '9') + "}}",
       info("2.2", true)},
      {"huge-version", R"({"pc":{"version":1e999999}})", std::unexpected(no_version)},
      {"huge-in-text", R"({"pc":{"version":"2.2","notes":"1e999999 \" 1e999"}})",
       info("2.2", true, "", "1e999999 \" 1e999")},
      {"huge-then-junk", R"({"pc":{"version":"2.2"},"n":1e999999x})", std::unexpected(bad)},
  };
  TestServer server;
  server.http().Get(R"(/m/([\w-]+))", [&](const httplib::Request& req, httplib::Response& res) {
    for (const auto& c : cases) {
      if (c.name == req.matches[1]) res.set_content(c.body, "application/json");
    }
  });
  server.start();
  for (const auto& c : cases) {
    auto got = fetch_manifest(settings_for(server.url("/m/" + c.name)));
    if (c.result) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().second;
      EXPECT_EQ(*got, *c.result) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().first, UpdateErrorKind::Parse) << c.name;
      if (c.result.error() == bad) {
        EXPECT_TRUE(got.error().second.starts_with(bad)) << c.name << ": " << got.error().second;
        EXPECT_GT(got.error().second.size(), bad.size()) << c.name;  // carries a description
      } else {
        EXPECT_EQ(got.error().second, c.result.error()) << c.name;
      }
    }
  }
}

// Hostile and broken servers: each gives its error and no crash; the reader
// never holds more than the 10 MiB limit.
TEST(FetchManifest, HostileBodies) {
  const std::string manifest = R"({"pc":{"version":"2.2"}})";
  // The manifest is 24 bytes, so 10485736 spaces bring the body to exactly 10485760. Trailing
  // spaces are valid JSON white space, which leaves the size as the one thing that can decide
  // between this body and the next, a byte longer.
  std::string exactly_limit = manifest + std::string(kManifestLimit - manifest.size(), ' ');
  TestServer server;
  auto& http = server.http();
  http.Get("/limit", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(exactly_limit, "application/json");
  });
  http.Get("/limit-plus-one", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(exactly_limit + " ", "application/json");
  });
  http.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    // A chunked answer announces no length, so the client cannot refuse it from its headers and
    // has to count while reading. 160 blocks of 64 KiB reach the limit exactly, and the next one
    // exceeds it. A failed write means that the client has gone, which ends the loop.
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, ' ');
      for (int i = 0; i < 1024 * 16; ++i) {  // 1 GiB at most, ended by the client long before
        if (!sink.write(block.data(), block.size())) return false;
      }
      sink.done();
      return true;
    });
  });
  http.Get("/deep-closed", [](const httplib::Request&, httplib::Response& res) {
    // About a million nested arrays in 2 MiB, well below the size limit and correctly closed. The
    // expected answer is the missing version, so the parser has to get through this depth without
    // exhausting the stack.
    res.set_content(std::string(1 << 20, '[') + std::string(1 << 20, ']'), "application/json");
  });
  http.Get("/deep-open", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kManifestLimit, '{'), "application/json");
  });
  http.Get("/short-body", [](const httplib::Request&, httplib::Response& res) {
    // The header promises 10^12 bytes but ten arrive before the provider returns false. The client
    // must neither reserve memory for the promised length nor treat the fragment as a manifest.
    res.set_content_provider(1'000'000'000'000ull, "application/json",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write("{\"pc\":{\"ve", 10);
                               return offset == 0;  // then the connection is dropped
                             });
  });
  http.Get("/drip", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
      // The offset grows by one with each space, so the handler stops by itself after 20 spaces
      // even if the client keeps reading.
      if (offset >= 20) return false;
      if (!sink.write(" ", 1)) return false;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return true;
    });
  });
  server.start();

  // A body of exactly the limit is still accepted; the bound is inclusive.
  auto limit = fetch_manifest(settings_for(server.url("/limit")));
  ASSERT_TRUE(limit.has_value()) << limit.error().second;
  EXPECT_EQ(limit->latest, "2.2");

  struct Case {
    std::string path;
    std::uint64_t limit_s;
    std::string message;  // a prefix
  };
  const Case cases[] = {
      {"/limit-plus-one", 10, "bad manifest: body larger than 10485760 bytes"},
      {"/endless", 10, "bad manifest: body larger than 10485760 bytes"},
      {"/deep-closed", 10, "manifest has no pc.version"},
      {"/deep-open", 10, "bad manifest: "},
      {"/short-body", 10, "bad manifest: "},
      {"/drip", 2, "bad manifest: "},  // the limit runs out while reading the body
  };
  // Each of these counts as a Parse error, also the one that runs out of time: the answer had
  // already begun. With a 2 second limit and a byte every second, no single wait is too long, so
  // the limit has to cover the whole transfer.
  for (const auto& c : cases) {
    auto got = fetch_manifest(settings_for(server.url(c.path), c.limit_s));
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().first, UpdateErrorKind::Parse) << c.path;
    EXPECT_TRUE(got.error().second.starts_with(c.message)) << c.path << ": " << got.error().second;
  }
}

TEST(FetchManifest, RequestFailures) {
  TestServer server;
  server.http().Get("/silent", [&](const httplib::Request&, httplib::Response&) { server.hold(); });
  server.http().Get("/teapot", [](const httplib::Request&, httplib::Response& res) {
    res.status = 418;
    // The body is a valid manifest with a newer version, which shows that the status is judged
    // before the content.
    res.set_content(R"({"pc":{"version":"9"}})", "application/json");
  });
  server.start();
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/";
  struct Case {
    std::string endpoint;
    UpdateErrorKind kind;
    std::string message;  // "no connection (" is a prefix
  };
  // The kind tells how far the request came: no answer in time, an answer with an error status, or
  // no HTTP exchange at all. An empty endpoint and an ftp one belong to the last group, together
  // with a refused connection.
  const Case cases[] = {
      {server.url("/silent"), UpdateErrorKind::Timeout, "update server timed out"},
      {server.url("/teapot"), UpdateErrorKind::Server, "HTTP 418 from update server"},
      {server.url("/missing"), UpdateErrorKind::Server, "HTTP 404 from update server"},
      {refused, UpdateErrorKind::Offline, "no connection ("},
      {"", UpdateErrorKind::Offline, "no connection ("},
      {"ftp://127.0.0.1/x", UpdateErrorKind::Offline, "no connection ("},
  };
  for (const auto& c : cases) {
    // A limit of one second keeps the silent case short.
    auto got = fetch_manifest(settings_for(c.endpoint, 1));
    ASSERT_FALSE(got.has_value()) << c.endpoint;
    EXPECT_EQ(got.error().first, c.kind) << c.endpoint << ": " << got.error().second;
    // An opening parenthesis at the end of the expected text marks it as a prefix. The reason
    // inside the parentheses depends on the system, so just the closing one is checked.
    if (c.message.ends_with("(")) {
      EXPECT_TRUE(got.error().second.starts_with(c.message)) << got.error().second;
      EXPECT_TRUE(got.error().second.ends_with(")")) << got.error().second;
    } else {
      EXPECT_EQ(got.error().second, c.message);
    }
  }
}

TEST(RunUpdateCheck, TwoFailuresLogOneLineAndAFailureThenSuccessLogsNothing) {
  // Atomic because the handlers count on the server's threads while the test reads on its own.
  std::atomic<int> missing_hits{0}, flaky_hits{0};
  TestServer server;
  server.http().Get("/api/missing", [&](const httplib::Request&, httplib::Response& res) {
    ++missing_hits;
    res.status = 404;
  });
  server.http().Get("/api/flaky", [&](const httplib::Request&, httplib::Response& res) {
    // The old value is tested, so the first request gets 503 and later ones get the manifest.
    if (flaky_hits++ == 0) {
      res.status = 503;
    } else {
      res.set_content(R"({"pc":{"version":"2.2","url":"u","sha256":"s"}})", "application/json");
    }
  });
  server.start();
  TempDir dir;
  const auto log = dir.path() / "update_check.log";
  {
    // The unnamed stream is flushed and closed at the end of this statement, before the check
    // opens the file. The existing line shows that the log is appended to, not replaced.
    std::ofstream(log, std::ios::binary) << "earlier line\n";
  }

  // The endpoint from CORVEL_UPDATE_URL, the pause between attempts as built.
  ScopedEnv env("CORVEL_UPDATE_URL", server.url("/api/missing"));
  UpdateCheckSettings settings = default_update_check_settings();
  EXPECT_EQ(settings.endpoint, server.url("/api/missing"));
  EXPECT_EQ(settings.retry_pause, std::chrono::milliseconds(1500));
  EXPECT_EQ(settings.time_limit_s, 10u);
  // Beside the running executable.
  ASSERT_TRUE(executable_path().has_value());
  EXPECT_EQ(settings.log_path, join_path(parent_path(*executable_path()), "update_check.log"));
  // Redirected so that the test does not write beside its own executable.
  settings.log_path = (dir.path() / "update_check.log").string();
  const UpdateInfo failed = run_update_check(settings);
  UpdateInfo expected;
  expected.error = {UpdateErrorKind::Server, "HTTP 404 from update server"};
  EXPECT_EQ(failed, expected);
  // Two attempts and no third; both failures together leave a single log line, holding the error
  // kind, the endpoint and the message.
  EXPECT_EQ(missing_hits.load(), 2);
  EXPECT_EQ(read_text(log), "earlier line\n[Server] " + server.url("/api/missing") +
                                " -> HTTP 404 from update server\n");

  // The same settings now meet a server that recovers. The pause is set to zero because its real
  // length was already used above.
  settings.endpoint = server.url("/api/flaky");
  settings.retry_pause = std::chrono::milliseconds(0);
  const UpdateInfo ok = run_update_check(settings);
  EXPECT_EQ(ok, info("2.2", true, "u", "", "s"));
  EXPECT_EQ(flaky_hits.load(), 2);
  // The text is unchanged, so a first failure that the second attempt makes good leaves no trace
  // in the log.
  EXPECT_EQ(read_text(log), "earlier line\n[Server] " + server.url("/api/missing") +
                                " -> HTTP 404 from update server\n");
}

// Two attempts that fail differently: the second one's kind and message
// are the result and the log line, so the window and the log agree.
TEST(RunUpdateCheck, TheSecondAttemptsFailureIsTheResult) {
  std::atomic<int> hits{0};
  TestServer server;
  server.http().Get("/api/version", [&](const httplib::Request&, httplib::Response& res) {
    res.status = hits++ == 0 ? 503 : 404;
  });
  server.start();
  TempDir dir;
  UpdateCheckSettings settings = settings_for(server.url("/api/version"));
  settings.retry_pause = std::chrono::milliseconds(0);
  settings.log_path = (dir.path() / "update_check.log").string();
  const UpdateInfo failed = run_update_check(settings);
  UpdateInfo expected;
  expected.error = {UpdateErrorKind::Server, "HTTP 404 from update server"};
  EXPECT_EQ(failed, expected);
  EXPECT_EQ(hits.load(), 2);
  EXPECT_EQ(read_text(dir.path() / "update_check.log"),
            "[Server] " + server.url("/api/version") + " -> HTTP 404 from update server\n");
}

TEST(RunUpdateCheck, EmptyEndpointIsRequestedUnchangedAndAnUnwritableLogIsIgnored) {
  ScopedEnv env("CORVEL_UPDATE_URL", "");
  UpdateCheckSettings settings = default_update_check_settings();
  EXPECT_EQ(settings.endpoint, "");
  TempDir dir;
  // The parent folder does not exist, so the log cannot be created. The request's own error must
  // still be returned.
  settings.log_path = (dir.path() / "no-such-folder" / "update_check.log").string();
  settings.retry_pause = std::chrono::milliseconds(0);
  const UpdateInfo failed = run_update_check(settings);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->first, UpdateErrorKind::Offline);
  EXPECT_TRUE(failed.latest.empty() && failed.url.empty() && !failed.newer);
}

TEST(CheckForUpdate, SendsTheResultThenRepaints) {
  std::string agent;
  TestServer server;
  server.http().Get("/api/version", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    res.set_content(R"({"pc":{"version":"2.2","url":"http://x/s.exe","notes":"n","sha256":"ab"}})",
                    "application/json");
  });
  server.start();
  ScopedEnv env("CORVEL_UPDATE_URL", server.url("/api/version"));
  auto [tx, rx] = make_channel<WorkerMsg>();
  std::optional<WorkerMsg> at_repaint;
  int repaints = 0;
  // The repaint callback takes the message out of the channel at the moment it is called. If the
  // repaint were requested before the send, at_repaint would stay empty and the comparison below
  // would fail.
  std::thread worker(check_for_update, std::move(tx), RepaintHandle([&, r = &rx] {
                       ++repaints;
                       at_repaint = r->try_recv();
                     }));
  worker.join();
  EXPECT_EQ(repaints, 1);
  EXPECT_EQ(at_repaint, WorkerMsg(UpdateChecked{info("2.2", true, "http://x/s.exe", "n", "ab")}));
  // An empty result also shows that exactly one message was sent, since a second would be returned
  // here.
  EXPECT_EQ(rx.recv(), std::nullopt);  // the sender was released
  EXPECT_EQ(agent, "CorvelServer/2.1.5");
}

}  // namespace
}  // namespace corvel
