/*
 * Applies the process's client TLS policy to an Asio SSL context and binds one OpenSSL connection
 * to its intended peer. set_up_client_tls configures a shared context; check_peer_name works on
 * each connection's SSL object and sets both the name check and the wildcard rule.
 */
#include "util/tls.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "util/root_certs.h"

namespace util {

Result<void> set_up_client_tls(boost::asio::ssl::context& context) {
    Result<void> outcome;
    if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1)
        outcome = fail("cannot require TLS 1.2");
    context.set_verify_mode(boost::asio::ssl::verify_peer);
    boost::system::error_code ec;
    auto pem = root_certificates_pem();
    context.add_certificate_authority(boost::asio::buffer(pem.data(), pem.size()), ec);
    // Only the first failure is kept: a root-loading error replaces the outcome only when the
    // version step succeeded.
    if (ec && outcome) outcome = fail("cannot load the root certificates: " + ec.message());
    return outcome;
}

bool check_peer_name(SSL* ssl, const std::string& host, bool host_is_ip) {
    const bool ok = host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                               : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                                     SSL_set1_host(ssl, host.c_str()) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return ok;
}

}  // namespace util
