#pragma once
// The HTTP client library (libcurl) is opened on the first call of any of its
// functions, not when the program starts (see libcurl.cpp).

#include <string>

namespace pelko::platform {

// Whether libcurl is open (opening it now if it was not); the reason it could
// not be opened otherwise.
bool libcurl_loaded();
std::string libcurl_load_error();

}  // namespace pelko::platform
