#include "ui/feedback_ticket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/scoped_env.h"
#include "test_server.h"

namespace corvel {
namespace {

using test::ScopedEnv;
using test::TestServer;

TEST(IsValidEmail, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The rows fit one rule for the domain: some dot must have a character on both sides. "b.c."
  // passes on its first dot although it ends in another, while ".b" and "b." have no such dot.
  // Blanks at the ends are trimmed first; blanks inside refuse the address.
  const Case cases[] = {
      {"a@b.c", true},
      {"a@b..c", true},
      {"a@b.c.", true},
      {"a.b@c.d", true},
      {"a@.b", false},
      {"a@b.", false},
      {"a@b", false},
      {"@b.c", false},
      {"a b@c.d", false},
      {"a@b.c@d.e", false},
      {"  a@b.c\n", true},
      {"no at sign", false},
      {"", false},
      {"a@", false},
      {"j\xC3\xBCrgen@b\xC3\xBC.de", true},      // non-ASCII is accepted
      {"a\xE3\x80\x80z@b.c", false},              // U+3000 ideographic space inside
      {"a@b.c\xC2\xA0x", false},                  // U+00A0 inside the domain
      {"\xE2\x80\x83" "a@b.c\xE2\x80\xA8", true},  // U+2003 and U+2028 trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_email(c.text), c.valid) << "\"" << c.text << "\"";
  }
}

TEST(FeedbackTicket, PrettyJsonBytesWithEscapes) {
  // Compares the whole text, so key order, the two-space indent and the absence of a final newline
  // are all pinned.
  EXPECT_EQ(feedback_ticket_json("a@b.c", "hello world"),
            "{\n"
            "  \"email\": \"a@b.c\",\n"
            "  \"message\": \"hello world\",\n"
            "  \"name\": \"PC User\",\n"
            "  \"source\": \"pc\",\n"
            "  \"subject\": \"feedback\"\n"
            "}");
  // Quotation mark, reverse solidus, the five short escapes, other control
  // characters as \u00xx in lower case; solidus, DEL, non-ASCII and U+2028
  // as their own bytes.
  const std::string message = std::string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f / \xC3\xA9 \xE2\x80\xA8 ") + '\0';
  const std::string json = feedback_ticket_json("a@b.c", message);
  EXPECT_NE(json.find(std::string("  \"message\": \"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f / "
                                  "\xC3\xA9 \xE2\x80\xA8 \\u0000\",\n")),
            std::string::npos)
      << json;
}

TEST(SendFeedback, RefusesBeforeSendingAndCountsCharacters) {
  // Atomic because the handler increments it on a pool thread while the test reads it on its own.
  std::atomic<int> posts{0};
  TestServer server;
  server.http().Post("/t", [&](const httplib::Request&, httplib::Response& res) {
    ++posts;
    res.status = 201;
  });
  server.start();
  FeedbackSettings settings{server.url("/t"), 12};
  const std::string nine_two_byte(9 * 2, '\0');
  struct Case {
    std::string email, message;
    std::expected<void, std::string> result;
  };
  const std::string short_text = "Please write at least 10 characters.";
  // Length is counted after trimming and in characters: " 123456789 " has 11 bytes but only 9
  // count, and ten two-byte letters pass with 20 bytes.
  const Case cases[] = {
      {"bad", "short", std::unexpected(std::string("Please enter a valid email."))},  // e-mail first
      {"a@b.c", " 123456789 ", std::unexpected(short_text)},
      {"a@b.c", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       std::unexpected(short_text)},  // nine characters in 18 bytes
      {"a@b.c", "\t1234567890\n", {}},
      {"a@b.c", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_feedback(settings, c.email, c.message), c.result) << c.email << " / " << c.message;
  }
  // Only the last two rows pass both checks, so a request sent before validation would raise this
  // count.
  EXPECT_EQ(posts.load(), 2);
}

TEST(SendFeedback, PostsTheTrimmedTicketAndReportsThroughTheChannel) {
  std::string body, content_type, agent, method;
  TestServer server;
  server.http().Post("/api/support/ticket", [&](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    content_type = req.get_header_value("Content-Type");
    agent = req.get_header_value("User-Agent");
    res.status = 201;
    res.set_content("{\"id\": 7}", "application/json");
  });
  server.start();
  // Set after start(), since the URL needs the port chosen there.
  ScopedEnv env("CORVEL_FEEDBACK_URL", server.url("/api/support/ticket"));
  auto [tx, rx] = make_channel<WorkerMsg>();
  int repaints = 0;
  bool message_before_repaint = false;
  send_feedback(std::move(tx), "  me@example.org ", "Line one\nline \"two\"  ", [&] {
    ++repaints;
    // Looks into the channel from inside the repaint callback: had the repaint come before the
    // message, try_recv would find nothing and the flag would stay false.
    auto msg = rx.try_recv();
    message_before_repaint = msg.has_value() && *msg == WorkerMsg(FeedbackDone{{}});
  });
  EXPECT_EQ(repaints, 1);
  EXPECT_TRUE(message_before_repaint);
  EXPECT_EQ(rx.recv(), std::nullopt);  // the worker released its sender
  EXPECT_EQ(body, feedback_ticket_json("me@example.org", "Line one\nline \"two\""));
  // The line above builds its expectation with the same JSON function, so this one checks the
  // escapes against literal text.
  EXPECT_NE(body.find("\"Line one\\nline \\\"two\\\"\""), std::string::npos);
  EXPECT_EQ(content_type, "application/json; charset=utf-8");
  EXPECT_EQ(agent, "CorvelServer/2.1.5");
}

TEST(SendFeedback, FailureTexts) {
  TestServer server;
  server.http().Post("/500", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server.http().Post("/404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.http().Post("/silent", [&](const httplib::Request&, httplib::Response&) { server.hold(); });
  server.start();
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/t";
  struct Case {
    std::string endpoint;
    std::string text;
  };
  const Case cases[] = {
      {server.url("/500"), "Server error (500)"},
      {server.url("/404"), "Server error (404)"},
      {refused, "No internet connection"},
      {server.url("/silent"), "No internet connection"},  // past the time limit
      {"", "No internet connection"},
      {"not a url", "No internet connection"},
  };
  for (const auto& c : cases) {
    // A limit of 1 keeps the /silent row short. The address and message are valid, so the errors
    // come from the exchange and not from validation.
    FeedbackSettings settings{c.endpoint, 1};
    EXPECT_EQ(run_feedback(settings, "a@b.c", "long enough message"), std::unexpected(c.text))
        << "\"" << c.endpoint << "\"";
  }
}

// The status line between success and failure: 400 itself is an error.
TEST(SendFeedback, AStatusOf400OrAboveIsAServerError) {
  TestServer server;
  server.http().Post(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
  });
  server.start();
  struct Case {
    int status;
    std::expected<void, std::string> result;
  };
  const Case cases[] = {
      {200, {}},
      {399, {}},
      {400, std::unexpected(std::string("Server error (400)"))},
      {401, std::unexpected(std::string("Server error (401)"))},
  };
  for (const auto& c : cases) {
    FeedbackSettings settings{server.url("/status/" + std::to_string(c.status)), 12};
    EXPECT_EQ(run_feedback(settings, "a@b.c", "long enough message"), c.result) << c.status;
  }
}

// The worker as the window starts it, against a server that never answers:
// its own 12 s limit ends the wait with "No internet connection".
TEST(SendFeedback, TheWorkerGivesUpOnASilentServerAfterItsTimeLimit) {
  TestServer server;
  server.http().Post("/silent", [&](const httplib::Request&, httplib::Response&) { server.hold(); });
  server.start();
  ScopedEnv env("CORVEL_FEEDBACK_URL", server.url("/silent"));
  EXPECT_EQ(default_feedback_settings().time_limit_s, 12u);
  auto [tx, rx] = make_channel<WorkerMsg>();
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  const auto start = std::chrono::steady_clock::now();
  std::thread worker(send_feedback, std::move(tx), std::string("a@b.c"), std::string("long enough message"),
                     RepaintHandle([&] {
                       std::lock_guard lock(mutex);
                       done = true;
                       changed.notify_all();
                     }));
  bool answered = false;
  {
    std::unique_lock lock(mutex);
    answered = changed.wait_for(lock, std::chrono::seconds(40), [&] { return done; });
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  if (!answered) server.stop();  // lets the held request go so the worker can end
  worker.join();
  ASSERT_TRUE(answered) << "still sending after 40 s";
  EXPECT_GE(waited, std::chrono::seconds(11));  // not before its limit
  EXPECT_EQ(rx.try_recv(), WorkerMsg(FeedbackDone{std::unexpected(std::string("No internet connection"))}));
}

}  // namespace
}  // namespace corvel
