/*
 * Connects to the data folder's resident and sends one adopt request carrying a grant with fixed
 * identifiers and the test's tokens, so a test can sign in without the browser flow.
 */
#include "support/signed_in.h"

#include "support/resident_process.h"

namespace testing_support {

util::Json adopt_space(const std::filesystem::path& home, const std::string& space, const std::string& name,
                       const std::string& access_token, const std::string& site,
                       const std::string& refresh_token) {
    // Retries for up to 5 s while the resident starts; no connection gives null.
    auto client = Client::connect(socket_in(home));
    if (!client) return nullptr;
    const util::Json grant = {{"space", space},  {"slug", ""},    {"name", name},      {"resource", "r"},
                              {"clientId", "c1"}, {"grantId", "g1"}, {"site", site},   {"install", "i1"},
                              {"connectedAt", 1}};
    return client->request({{"grant", grant},
                            {"refreshToken", refresh_token},
                            {"accessToken", access_token},
                            {"expiresAt", 4102444800000},
                            {"v", 2},
                            {"id", 1},
                            {"op", "adopt"}});
}

}  // namespace testing_support
