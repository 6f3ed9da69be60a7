#pragma once
// Signing a running resident in to a space without the browser: op "adopt"
// with a grant and tokens made up by the test.

#include <filesystem>
#include <string>

#include "util/json.h"

namespace testing_support {

// Sends op "adopt" to the resident of the data folder for the space, with
// the access token (valid far into the future), the refresh token and a
// grant naming the site. The reply, or null when none came.
util::Json adopt_space(const std::filesystem::path& home, const std::string& space, const std::string& name,
                       const std::string& access_token, const std::string& site,
                       const std::string& refresh_token = "refresh-1");

}  // namespace testing_support
