#pragma once
// multipart/form-data bodies (RFC 7578), parsed as they arrive, so an uploaded file streams from
// the connection to its destination without being held in memory.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace pemrox::http {

// A body that does not follow the multipart form.
struct MultipartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The boundary parameter of a "multipart/form-data" Content-Type; nothing for any other type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// A push parser: feed() takes the body in pieces of any size and reports each part as it goes.
class MultipartParser {
 public:
  struct Part {
    std::string name;                     // the form field's name
    std::optional<std::string> filename;  // present for a file field
    std::string content_type;             // empty when the part names none
  };
  struct Events {
    std::function<void(const Part&)> part_begin;
    std::function<void(std::string_view)> part_data;  // the part's bytes, in order, in pieces
    std::function<void()> part_end;
  };

  MultipartParser(std::string boundary, Events events);

  // Throws MultipartError on a malformed body; the parser is then unusable.
  void feed(std::string_view bytes);
  // The body has ended: throws MultipartError unless the closing delimiter was seen.
  void finish() const;
  bool done() const { return state_ == State::epilogue; }

 private:
  enum class State { preamble, after_delimiter, headers, data, epilogue };
  void begin_part(std::string_view header_block);

  std::string delimiter_;  // CR LF "--" boundary
  Events events_;
  State state_ = State::preamble;
  std::string pending_;  // bytes not yet consumed
};

// What receive_form_file found.
struct FormFile {
  bool found = false;    // the form had the field
  std::string filename;  // the name the client gave the file, if any
  std::uint64_t size = 0;
};

// Hands out a file field's bytes, in order; awaited before the next piece is produced.
using FormFileSink = std::function<boost::asio::awaitable<void>(std::string_view)>;

// Reads the request's multipart/form-data body to its end and passes the bytes of the first part
// named `field` to `sink` in pieces of a few hundred KiB; other parts are read and dropped. A body
// of any other content type is left unread and gives found == false. Throws HttpError 413 when
// the body is longer than `limit` bytes (before reading, when Content-Length says so), HttpError
// 400 when the body is malformed, and whatever the connection or the sink throws.
boost::asio::awaitable<FormFile> receive_form_file(Request& req, std::string_view field,
                                                   FormFileSink sink, std::uint64_t limit);

}  // namespace pemrox::http
