#pragma once
#include <string_view>

namespace util {

// The public root certificates the HTTP client trusts, as one PEM text.
std::string_view root_certificates_pem();

}  // namespace util
