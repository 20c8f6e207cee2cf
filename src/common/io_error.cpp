#include "common/io_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/panic.hpp"

namespace pelko {

Error error_from_code(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return Error::os(ec.value());
  }
  if (ec == boost::asio::error::eof) return early_eof();
  return Error::other(ec.message());
}

void throw_error_code(const boost::system::error_code& ec) { throw error_from_code(ec); }

Error early_eof() { return Error(ErrorKind::UnexpectedEof, "early eof"); }

std::string failure_text(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->text();
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&e)) {
    return error_from_code(system->code()).text();
  }
  return e.what();
}

Error failure_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error::other(failure_text(e));
  } catch (...) {
    return Error::other(unknown_exception_text());
  }
}

}  // namespace pelko
