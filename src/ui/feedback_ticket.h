// The feedback ticket: the e-mail rule, the ticket's JSON and its POST to
// the maker's support service.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ui/worker_msg.h"

namespace corvel {

// The built-in feedback endpoint; CORVEL_FEEDBACK_URL points elsewhere.
inline constexpr std::string_view kDefaultFeedbackUrl =
    "https://support.corvel.example/api/support/ticket";

inline constexpr std::size_t kMinFeedbackChars = 10;

// Trimmed; exactly one "@" with a non-empty local part, no white space, and
// a domain whose first full stop has text on both sides.
bool is_valid_email(std::string_view text);

// The number of Unicode scalar values in UTF-8 text.
std::size_t count_chars(std::string_view text);

// The ticket in its pretty form (members email, message, name, source,
// subject), from the already trimmed texts.
std::string feedback_ticket_json(std::string_view email, std::string_view message);

struct FeedbackSettings {
  std::string endpoint;
  std::uint64_t time_limit_s = 12;
};

// CORVEL_FEEDBACK_URL (when set and valid Unicode, used unchanged) or the
// built-in endpoint.
FeedbackSettings default_feedback_settings();

// Validates, builds and posts the ticket; the result for FeedbackDone.
std::expected<void, std::string> run_feedback(const FeedbackSettings& settings,
                                              std::string_view email, std::string_view message);

// The worker body: sends FeedbackDone, then asks for a repaint.
void send_feedback(WorkerSender sender, std::string email, std::string message,
                   RepaintHandle repaint);

}  // namespace corvel
