#include "http/multipart.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

namespace pemrox::http {
namespace {

constexpr std::size_t kMaxBoundary = 200;           // RFC 2046 allows 70; browsers stay below
constexpr std::size_t kMaxHeaderBlock = 16 * 1024;  // one part's header lines
constexpr std::size_t kMaxDelimiterLine = 1024;     // delimiter padding up to its CR LF
constexpr std::size_t kChunk = 256 * 1024;          // read from the body and handed to the sink

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "value; a=b; c="d e"" split into its value and parameters (names lower-cased). A quoted value
// may escape a quote or a backslash with a backslash; any other backslash stays, as browsers
// send Windows paths unescaped.
struct HeaderValue {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string> param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return v;
    return std::nullopt;
  }
};

HeaderValue parse_header_value(std::string_view text) {
  HeaderValue out;
  std::size_t i = text.find(';');
  out.value = std::string(trim_ows(text.substr(0, i)));
  while (i != std::string_view::npos && i < text.size()) {
    ++i;  // past ';'
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t eq = text.find_first_of("=;", i);
    if (eq == std::string_view::npos || text[eq] == ';') {
      i = eq;
      continue;  // a parameter without a value
    }
    std::string name(trim_ows(text.substr(i, eq - i)));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    i = eq + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\'))
          ++i;
        value += text[i++];
      }
      if (i < text.size()) ++i;  // the closing quote
      i = text.find(';', i);
    } else {
      const std::size_t end = text.find(';', i);
      value = std::string(trim_ows(text.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end;
    }
    out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  HeaderValue v = parse_header_value(content_type);
  if (!iequals(v.value, "multipart/form-data")) return std::nullopt;
  auto boundary = v.param("boundary");
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary) return std::nullopt;
  return boundary;
}

MultipartParser::MultipartParser(std::string boundary, Events events)
    : delimiter_("\r\n--" + boundary), events_(std::move(events)) {
  // The first delimiter may open the body without a line end of its own before it.
  pending_ = "\r\n";
}

void MultipartParser::begin_part(std::string_view block) {
  Part part;
  std::size_t i = 0;
  while (i < block.size()) {
    std::size_t end = block.find("\r\n", i);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = block.substr(i, end - i);
    i = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw MultipartError("part header without a colon");
    const std::string_view name = trim_ows(line.substr(0, colon));
    const std::string_view value = line.substr(colon + 1);
    if (iequals(name, "content-disposition")) {
      HeaderValue v = parse_header_value(value);
      part.name = v.param("name").value_or("");
      part.filename = v.param("filename");
    } else if (iequals(name, "content-type")) {
      part.content_type = std::string(trim_ows(value));
    }
  }
  if (events_.part_begin) events_.part_begin(part);
}

void MultipartParser::feed(std::string_view bytes) {
  if (state_ == State::epilogue) return;
  pending_.append(bytes);
  // Parts are consumed from `pos` on; what is left is moved to the front once, at the end.
  std::size_t pos = 0;
  const auto rest = [&] { return std::string_view(pending_).substr(pos); };
  for (;;) {
    switch (state_) {
      case State::preamble:
      case State::data: {
        const std::size_t at = pending_.find(delimiter_, pos);
        if (at == std::string::npos) {
          // Keep only what could still be the start of a delimiter.
          const std::size_t keep = std::min(rest().size(), delimiter_.size() - 1);
          const std::size_t ready = rest().size() - keep;
          if (state_ == State::data && ready > 0 && events_.part_data)
            events_.part_data(rest().substr(0, ready));
          pending_.erase(0, pos + ready);
          return;
        }
        if (state_ == State::data) {
          if (at > pos && events_.part_data) events_.part_data(rest().substr(0, at - pos));
          if (events_.part_end) events_.part_end();
        }
        pos = at + delimiter_.size();
        state_ = State::after_delimiter;
        break;
      }
      case State::after_delimiter: {
        if (rest().size() < 2) {
          pending_.erase(0, pos);
          return;
        }
        if (rest().substr(0, 2) == "--") {
          state_ = State::epilogue;
          pending_.clear();
          return;
        }
        // Blanks may pad the delimiter line. Each refusal is decided by the first bytes that
        // show it, so a body is refused alike however its pieces are cut.
        const std::size_t eol = rest().find("\r\n");
        std::string_view padding = rest().substr(0, eol);
        if (eol == std::string_view::npos && !padding.empty() && padding.back() == '\r')
          padding.remove_suffix(1);  // perhaps the start of the line end
        if (!trim_ows(padding.substr(0, kMaxDelimiterLine)).empty())
          throw MultipartError("text after a delimiter");
        if (padding.size() > kMaxDelimiterLine) throw MultipartError("delimiter line too long");
        if (eol == std::string_view::npos) {
          pending_.erase(0, pos);
          return;
        }
        pos += eol + 2;
        state_ = State::headers;
        break;
      }
      case State::headers: {
        if (rest().size() < 2) {
          pending_.erase(0, pos);
          return;
        }
        if (rest().substr(0, 2) == "\r\n") {  // a part without header lines
          pos += 2;
          begin_part({});
          state_ = State::data;
          break;
        }
        // The limit holds whether the block's end has come yet or not (up to three bytes of it
        // may be held).
        const std::size_t end = rest().find("\r\n\r\n");
        if (end == std::string_view::npos ? rest().size() > kMaxHeaderBlock + 3
                                          : end > kMaxHeaderBlock)
          throw MultipartError("part headers too long");
        if (end == std::string_view::npos) {
          pending_.erase(0, pos);
          return;
        }
        begin_part(rest().substr(0, end));
        pos += end + 4;
        state_ = State::data;
        break;
      }
      case State::epilogue:
        pending_.clear();
        return;
    }
  }
}

void MultipartParser::finish() const {
  if (state_ != State::epilogue)
    throw MultipartError(state_ == State::preamble ? "no part delimiter in the body"
                                                   : "body ends before its closing delimiter");
}

boost::asio::awaitable<FormFile> receive_form_file(Request& req, std::string_view field,
                                                   FormFileSink sink, std::uint64_t limit) {
  FormFile result;
  const auto content_type = req.header("content-type");
  const auto boundary = content_type ? multipart_boundary(*content_type) : std::nullopt;
  if (!boundary) co_return result;
  if (const auto length = req.header("content-length")) {
    const auto n = parse_int(*length);
    if (n && *n > 0 && static_cast<std::uint64_t>(*n) > limit)
      throw HttpError(413, "Request body too large");
  }

  std::string pending;  // the field's bytes not yet handed to the sink
  bool in_field = false;
  MultipartParser parser(*boundary, {.part_begin =
                                         [&](const MultipartParser::Part& part) {
                                           in_field = !result.found && part.name == field;
                                           if (!in_field) return;
                                           result.found = true;
                                           result.filename = part.filename.value_or("");
                                         },
                                     .part_data =
                                         [&](std::string_view bytes) {
                                           if (!in_field) return;
                                           pending.append(bytes);
                                           result.size += bytes.size();
                                         },
                                     .part_end = [&] { in_field = false; }});

  const auto buf = std::make_unique<char[]>(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t n = co_await req.read_body(buf.get(), kChunk);
    if (n == 0) break;
    total += n;
    if (total > limit) throw HttpError(413, "Request body too large");
    try {
      parser.feed(std::string_view(buf.get(), n));
    } catch (const MultipartError& e) {
      throw HttpError(400, std::string("Malformed multipart body: ") + e.what());
    }
    if (pending.size() >= kChunk) {
      co_await sink(pending);
      pending.clear();
    }
  }
  try {
    parser.finish();
  } catch (const MultipartError& e) {
    throw HttpError(400, std::string("Malformed multipart body: ") + e.what());
  }
  if (!pending.empty()) co_await sink(pending);
  co_return result;
}

}  // namespace pemrox::http
