#pragma once
// The three Gmail API calls the agent makes, acting as the linked user ("me"), and the mail it
// sends.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "gmail/credentials.hpp"

namespace pemrox::gmail {

// Each call's time limit, connection included.
inline constexpr std::chrono::seconds kApiTimeout{30};

// users.getProfile: the account's address. GmailError "HttpError" (an API refusal, with the
// API's text) or "TransportError".
std::string get_profile_address(const Credentials& c);
// users.labels.list: the number of labels (0 when the answer has none).
std::size_t count_labels(const Credentials& c);
// users.messages.send with `raw` as the message.
void send_raw_message(const Credentials& c, const std::string& raw);

// A single-part text/plain message: US-ASCII 7bit for ASCII text (line breaks as CRLF), else
// UTF-8 with a Base64 body; "to" and an RFC 2047 "subject"; no sender header.
std::string build_message(const std::string& to, const std::string& subject,
                          const std::string& body);
// The subject as it stands in the header: itself when ASCII, else UTF-8 Base64 encoded words
// of at most 75 characters each, folded onto continuation lines.
std::string encode_header_text(std::string_view text);

}  // namespace pemrox::gmail
