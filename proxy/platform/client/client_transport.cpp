// A request's trip: the exchange gets a stream from the pool, which finds or makes the
// connection, and speaks over it whichever protocol the connection chose.
#include "proxy/platform/client/client_transport.hpp"

#include "proxy/platform/client/client_exchange.hpp"

namespace proxy::platform {
namespace {

// Construction builds one connection pool and, for each time limit that is set, one deadline list.
// Each request is then opened as an exchange that gets the pool and the lists as shared pointers.
connect_options with_user_agent(connect_options connect,
                                const std::optional<std::string>& user_agent) {
  if (user_agent) connect.proxy_user_agent = *user_agent;
  return connect;
}

} // namespace

// The pool is built from options_, not from the moved-from parameter, so options_ has to stay
// declared before pool_ in the class.
client_transport::client_transport(boost::asio::io_context& io, client_options options)
    : io_(io), options_(std::move(options)),
      pool_(std::make_shared<connection_pool>(
          io, with_user_agent(options_.connect, options_.user_agent), options_.pool,
          options_.http2)) {
  if (const auto& limit = options_.response_header_timeout)
    header_limits_ = std::make_shared<deadline_list>(io.get_executor(), *limit);
  if (const auto& limit = options_.total_timeout)
    total_limits_ = std::make_shared<deadline_list>(io.get_executor(), *limit);
}

// An exchange may still hold the pool, so dropping the pointer here need not close anything;
// close_all also fails requests waiting for a connection.
client_transport::~client_transport() {
  pool_->close_all();
}

std::unique_ptr<exchange> client_transport::open(outbound_request request) {
  if (const auto& agent = options_.user_agent) {
    header_map fields;
    fields.add("User-Agent", *agent);
    // Copying after the add puts the agent ahead: Accept, Cookie becomes User-Agent, Accept,
    // Cookie.
    for (const auto& f : request.fields.fields())
      fields.add_raw(f.name, f.value);
    request.fields = std::move(fields);
  }
  return open_exchange(io_.get_executor(), pool_, std::move(request),
                       {header_limits_, total_limits_});
}

} // namespace proxy::platform
