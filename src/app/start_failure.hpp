#pragma once
// Every reason the agent ends at start, told as one line on standard error: what failed and what
// to do about it. app.log gets the failure's own text ("예외발생: ..."), the terminal the line.
#include <boost/system/system_error.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pemrox::app {

// A failure whose line is known where it happens; what() is the failure's own text.
class StartFailure : public std::runtime_error {
 public:
  StartFailure(const std::string& what, std::string line)
      : std::runtime_error(what), line_(std::move(line)) {}
  const std::string& line() const { return line_; }

 private:
  std::string line_;
};

// The listening socket could not be opened on `port`.
StartFailure port_failure(unsigned short port, const boost::system::system_error& e);

// The key files of `folder` are missing or unusable (`error` names which and why).
std::string keys_line(const std::string& folder, std::string_view error);

// The line for a failure that ended the start: a StartFailure's own, a data.db that is no
// database, or the failure's text with where to read more.
std::string start_failure_line(const std::exception& e, const std::string& folder);

// Writes "pemrox-agent: " and `line` on standard error as one line: control characters become
// blanks and a line of outside text is cut.
void tell(std::string_view line);

}  // namespace pemrox::app
