#pragma once
// Asio's error codes as the project's Error, in one place, so that every
// module shows the same text for the same failure.

#include <exception>
#include <string>

#include <boost/system/error_code.hpp>

#include "common/error.hpp"

namespace pelko {

// OS errors (system and generic categories) as "<strerror> (os error N)",
// the end of a stream as "early eof" (UnexpectedEof), anything else as an
// error of kind Other carrying the code's message.
Error error_from_code(const boost::system::error_code& ec);
[[noreturn]] void throw_error_code(const boost::system::error_code& ec);

// A read that ended before the expected bytes arrived: "early eof".
Error early_eof();

// The text of a caught failure: an Error's own text, a system error's as
// error_from_code gives it, what() for anything else.
std::string failure_text(const std::exception& e);
// A failure that ended a task (a completion handler's exception): the Error
// itself, or one of kind Other with its failure_text (for an exception that
// is no std::exception, what can be said of its type). `failure` is set.
Error failure_error(const std::exception_ptr& failure);

}  // namespace pelko
