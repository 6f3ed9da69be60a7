#pragma once
// The web site's OAuth authorization server as the sign-in, the token refresh
// and the sign-out use it: discovery of its metadata, the choice of this
// program's client id (a fixed id, the client metadata document, or a client
// registered once per issuer and kept in clients.json), and revocation.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/json.h"
#include "util/result.h"

namespace oauth {

// The server's metadata (RFC 8414), kept whole; fields are read with
// util::json_str.
using AuthServerMetadata = util::Json;

// The metadata keys that name addresses this program calls or opens.
inline constexpr std::string_view kEndpointKeys[] = {
    "authorization_endpoint", "token_endpoint", "registration_endpoint", "revocation_endpoint"};

// GET {base}/.well-known/oauth-authorization-server (20 s). Fails with
// "{base} cannot be reached.", "{base} cannot be reached ({status})." or
// "{base} did not answer as an OAuth server.". Metadata that names an
// endpoint which is not an https address (http only to this computer) is
// refused with "{base} gave an address that is not https for its {key}.".
boost::asio::awaitable<util::Result<AuthServerMetadata>> discover(std::string base);

// True for an https address, or an http address whose host is this computer
// (localhost, 127.0.0.0/8, ::1).
bool is_safe_endpoint(std::string_view address);

// The address of the client metadata document: QUILLMERE_OAUTH_CIMD, else
// {service}/oauth/client.json.
std::string cimd_url();

// The client id of one sign-in, chosen by QUILLMERE_OAUTH_CLIENT: "cimd" the
// document's address, "dcr" registration, any other value that value; unset:
// the document when the server supports it and accepts it (probed at the
// authorization endpoint, 15 s), else registration.
boost::asio::awaitable<util::Result<std::string>> choose_client_id(AuthServerMetadata metadata,
                                                                   std::string redirect_uri,
                                                                   std::string resource);

// The client registered for the metadata's issuer: from clients.json, else
// registered now (20 s) and added to the file.
boost::asio::awaitable<util::Result<std::string>> register_client(AuthServerMetadata metadata);

// Gives the refresh token back at the revocation endpoint (15 s); a missing
// endpoint makes no request, and every outcome is ignored.
boost::asio::awaitable<void> revoke(AuthServerMetadata metadata, std::string token, std::string client_id);

// clients.json in the data folder, and its issuer → client id map (an empty
// object when the file is missing or not of that shape).
std::filesystem::path clients_file();
util::Json read_client_registrations();

}  // namespace oauth
