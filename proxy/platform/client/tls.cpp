// Outbound TLS on OpenSSL: what to trust, what to offer, and whom the certificate must name.
#include "proxy/platform/client/tls.hpp"
#include "proxy/platform/runtime/no_throw.hpp"

#include "proxy/platform/formats/ip.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace proxy::platform {
namespace {

namespace net = boost::asio;
using boost::system::error_code;

/// ALPN's wire form: each name behind its length byte.
std::string alpn_list(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const std::string& p : protocols) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

/// Names the certificate must carry. A name is sent as SNI and matched against the DNS names
/// only, a whole leftmost "*" label at most standing for one label, and never against the
/// subject's common name; an IP literal is not sent, and is matched only against the IP
/// addresses, so a DNS name spelling it counts for nothing. A literal with a zone is no address
/// and is taken as a name.
bool expect_peer(SSL* ssl, std::string_view peer) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                             X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const std::string name(peer);
  const auto ip = parse_ip(name);
  if (ip && ip->zone.empty()) {
    const std::uint8_t* bytes = ip->bytes.data();
    // An IPv4 address, or an IPv6 address that maps one, is matched as the four bytes.
    constexpr std::array<std::uint8_t, 12> mapped_prefix = {0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xff, 0xff};
    const bool four = std::equal(mapped_prefix.begin(), mapped_prefix.end(), bytes);
    return four ? X509_VERIFY_PARAM_set1_ip(param, bytes + 12, 4) == 1
                : X509_VERIFY_PARAM_set1_ip(param, bytes, ip->bytes.size()) == 1;
  }
  // SSL_set_tlsext_host_name spelt out: the macro's C cast is the one old-style cast left.
  return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(name.c_str())) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
}

std::string verify_failure(SSL* ssl, const error_code& ec) {
  const long result = SSL_get_verify_result(ssl);
  if (result != X509_V_OK)
    return std::string("tls: failed to verify certificate: ") +
           X509_verify_cert_error_string(result);
  return "tls: handshake failed: " + ec.message();
}

} // namespace

tls_carrier::tls_carrier(std::unique_ptr<tls_stream> tunnel)
    : socket_(tunnel->get_executor()), tunnel_(std::move(tunnel)) {}
tls_carrier::tls_carrier(tls_carrier&&) noexcept = default;
tls_carrier& tls_carrier::operator=(tls_carrier&&) noexcept = default;
tls_carrier::~tls_carrier() = default;

tls_carrier::lowest_layer_type& tls_carrier::lowest_layer() {
  return tunnel_ ? tunnel_->lowest_layer() : socket_;
}
const tls_carrier::lowest_layer_type& tls_carrier::lowest_layer() const {
  return tunnel_ ? tunnel_->lowest_layer() : socket_;
}

void tls_carrier::read_through_tunnel(net::mutable_buffer into, completion h) {
  tunnel_->async_read_some(into, std::move(h));
}

void tls_carrier::write_through_tunnel(net::const_buffer from, completion h) {
  tunnel_->async_write_some(from, std::move(h));
}

tls_client::tls_client(std::shared_ptr<const trust_store> trust,
                       const std::vector<std::string>& protocols)
    : context_(net::ssl::context::tls_client), trust_(std::move(trust)) {
  SSL_CTX* ctx = context_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set1_cert_store(ctx, static_cast<X509_STORE*>(trust_->native()));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // The few pooled TLS connections keep their record buffers: freeing them whenever they run
  // empty would cost two large allocations per exchange.
  SSL_CTX_clear_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (!protocols.empty()) {
    const std::string wire = alpn_list(protocols);
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
}

task<tls_outcome> tls_client::handshake(tls_stream& stream, std::string_view peer,
                                        std::chrono::milliseconds limit) {
  tls_outcome outcome;
  SSL* ssl = stream.native_handle();
  if (!expect_peer(ssl, peer)) {
    outcome.error = "tls: cannot verify a peer named " + std::string(peer);
    co_return outcome;
  }
  // The timer's handler may run after this frame is gone (it fired as the handshake ended), so
  // what it reads lives beside it.
  struct race {
    bool over = false;
    bool timed_out = false;
  };
  const auto state = std::make_shared<race>();
  net::steady_timer timer(stream.get_executor());
  timer.expires_after(limit);
  timer.async_wait([state, &stream](error_code ec) {
    if (ec || state->over) return;
    state->timed_out = true;
    error_code ignored;
    stream.lowest_layer().close(ignored);
  });
  const auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::client, no_throw);
  state->over = true;
  timer.cancel();
  if (state->timed_out) {
    outcome.error = "net/http: TLS handshake timeout";
    co_return outcome;
  }
  if (ec) {
    outcome.error = verify_failure(ssl, ec);
    co_return outcome;
  }
  const unsigned char* chosen = nullptr;
  unsigned chosen_size = 0;
  SSL_get0_alpn_selected(ssl, &chosen, &chosen_size);
  if (chosen) outcome.protocol.assign(reinterpret_cast<const char*>(chosen), chosen_size);
  co_return outcome;
}

} // namespace proxy::platform
