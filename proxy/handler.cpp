// The request pipeline: admission, deployment lookup, selection, forwarding.
#include "proxy/handler.hpp"

#include "proxy/deployment_list.hpp"
#include "proxy/failure.hpp"
#include "proxy/platform/formats/url.hpp"

#include <array>

namespace proxy {
namespace {

using platform::body_framing;
using platform::exchange;

constexpr std::size_t max_deployment_list = 4u << 20;
// A caller's body is streamed in pieces of this size; one that came whole with the head and is
// no larger is sent from there.
constexpr std::size_t upload_piece = 64u << 10;
constexpr std::size_t whole_body_limit = 16u << 10;

bool only_spaces(std::string_view s) {
  return s.find_first_not_of(' ') == std::string_view::npos;
}

/// A port as a URL writes it: digits, leading zeros allowed; empty for the scheme's own.
std::optional<std::uint16_t> port_number(std::string_view digits, bool https) {
  if (digits.empty()) return https ? 443 : 80;
  unsigned long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

/// A redirect whose Location does not parse is a failed exchange, as a client following
/// redirects would have had to read it.
bool unreadable_redirect(const platform::final_response& head) {
  const unsigned s = head.status;
  if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return false;
  const std::string_view location = head.fields.get("Location");
  return !location.empty() && !platform::parse_url(location);
}

/// Feeds a deployment list to the decoder within the size limit, keeping only the first entry
/// with the route's deployment id: memory stays flat however long the list is.
class list_reader {
public:
  explicit list_reader(std::string_view deployment_id)
      : finder_(std::string(deployment_id)),
        decoder_([this](const deployment& d) { finder_.offer(d); }) {}
  list_reader(const list_reader&) = delete;
  list_reader& operator=(const list_reader&) = delete;

  /// Whether more bytes are wanted.
  bool feed(std::string_view piece) {
    if (piece.size() > budget_) piece = piece.substr(0, budget_);
    budget_ -= piece.size();
    state_ = decoder_.feed(piece);
    if (state_ == decoder::state::need_more && budget_ == 0) state_ = decoder_.finish();
    return state_ == decoder::state::need_more;
  }
  /// The body ended.
  void finish() { state_ = decoder_.finish(); }
  [[nodiscard]] bool finished() const { return state_ != decoder::state::need_more; }
  /// Whether the list decoded; a type mismatch anywhere in it makes it unusable.
  [[nodiscard]] bool usable() const {
    return state_ == decoder::state::done && decoder_.well_typed();
  }
  /// The first entry with the route's deployment id, or null.
  /// Hands the first entry with the route's deployment id over (nullopt when there was none).
  [[nodiscard]] std::optional<deployment> take_named() { return finder_.take(); }

private:
  using decoder = deployment_list_decoder;
  deployment_finder finder_;
  decoder decoder_;
  decoder::state state_ = decoder::state::need_more;
  std::size_t budget_ = max_deployment_list;
};

/// Detaches the caller's cancellation from an exchange when the exchange's scope ends.
class cancellation_link {
public:
  cancellation_link(platform::cancellation& c, exchange& ex) : c_(c) {
    c_.on_cancel([&ex] { ex.abort(); });
  }
  ~cancellation_link() { c_.clear(); }
  cancellation_link(const cancellation_link&) = delete;
  cancellation_link& operator=(const cancellation_link&) = delete;

private:
  platform::cancellation& c_;
};

/// Streams the caller's body into the exchange once the upstream asks for it, so that a
/// caller waiting on "100 Continue" gets it only when the model API is reachable.
platform::task<> pump_upload(platform::request& r, exchange& ex, bool& finished) {
  std::vector<char> piece(upload_piece);
  const bool wanted = co_await ex.body_wanted();
  while (wanted) {
    const platform::body_read got = co_await r.read_body(piece);
    if (got.status == platform::body_read::result::end) {
      ex.finish_upload();
      break;
    }
    if (got.status == platform::body_read::result::failed) {
      ex.fail_upload();
      break;
    }
    const bool taken = co_await ex.send(std::string_view(piece.data(), got.size));
    if (!taken) break;
  }
  finished = true;
}

/// Interim answers go out as they come; returns the event that ended them.
platform::task<platform::exchange_event> relay_interims(platform::response& w, exchange& ex) {
  platform::exchange_event ev = co_await ex.next();
  while (const auto* interim = std::get_if<platform::interim_response>(&ev)) {
    for (const auto& f : interim->fields.fields())
      w.header().add(f.name, f.value);
    co_await w.write_interim(interim->status);
    w.header().clear();
    ev = co_await ex.next();
  }
  co_return ev;
}

/// How a relayed body ended: the last event, whether the caller took every write, how many body
/// bytes went to it.
struct relayed_body {
  platform::exchange_event last = platform::answer_end{};
  bool delivered = true;
  std::uint64_t bytes = 0;
};

/// The head, flushed at once, then the body piece by piece as it arrives, every write going out
/// at once. Body bytes that are here already may share the head's write; nothing else does: an
/// end (and with it the trailers) or a failure that comes first finds the head gone out alone.
platform::task<relayed_body> relay_head_and_body(platform::response& w, exchange& ex,
                                                 unsigned status) {
  w.write_header(status);
  relayed_body out;
  bool head_sent = !ex.next_ready();
  if (head_sent) out.delivered = co_await w.flush();
  while (out.delivered) {
    out.last = co_await ex.next();
    const auto* piece = std::get_if<platform::body_piece>(&out.last);
    if (piece == nullptr) break;
    out.bytes += piece->bytes.size();
    out.delivered = co_await w.write(piece->bytes);
    if (out.delivered && !head_sent) {
      out.delivered = co_await w.flush();
      head_sent = true;
    }
  }
  if (out.delivered && !head_sent) out.delivered = co_await w.flush();
  co_return out;
}

/// The line a body cut off upstream leaves: the error and the model API, never a key or cookie.
std::string body_copy_error(const platform::outbound_failure& failure,
                            const upstream_target& target, std::uint64_t relayed) {
  return "httputil: ReverseProxy read error during body copy: " + failure.text + " (model API " +
         platform::host_literal(target.address) + (target.port.empty() ? "" : ":" + target.port) +
         ", after " + std::to_string(relayed) + " body bytes)";
}

} // namespace

struct inferenceProxy::lookup_outcome {
  // The first entry with the route's deployment id (null when the list had none), or a refusal.
  std::variant<std::optional<deployment>, refusal> result;
  // The deployment-list response stays open until the handler returns.
  std::unique_ptr<exchange> response;
};

inferenceProxy::inferenceProxy(platform::transport& lookup_client, url_builder metadata_url,
                               platform::transport& forwarding_transport, platform::log_writer& log)
    : client(lookup_client), metadataURL(std::move(metadata_url)), transport(forwarding_transport),
      log_(log) {}

platform::task<> inferenceProxy::ServeHTTP(platform::response& w, platform::request& r) {
  // Admission: the route, POST only, and the user the gateway authenticated.
  const auto match = match_inference_path(r.path());
  if (!match || r.method() != "POST") co_return co_await failure(w, refusals::unknown_endpoint);
  const std::string uid(r.headers().get("X-QV-User-ID"));
  if (only_spaces(uid)) co_return co_await failure(w, refusals::not_logged_in);

  // Lookup: the user's deployments of this model, fetched for every request.
  lookup_outcome list = co_await lookup(r, *match, uid);
  if (const auto* refused = std::get_if<refusal>(&list.result))
    co_return co_await failure(w, *refused);
  const auto& named = std::get<std::optional<deployment>>(list.result);

  // Selection: the named deployment, ready, on a private address.
  const auto selected = select_deployment(named ? &*named : nullptr);
  if (const auto* refused = std::get_if<refusal>(&selected))
    co_return co_await failure(w, *refused);
  const deployment& chosen = *std::get<const deployment*>(selected);
  const auto target = build_target(chosen, match->endpoint);
  if (const auto* refused = std::get_if<refusal>(&target)) co_return co_await failure(w, *refused);

  co_await forward(w, r, chosen, std::get<upstream_target>(target));
}

const platform::proxy_rules& inferenceProxy::proxy_settings() {
  if (!proxies_) proxies_.emplace(platform::read_proxy_environment());
  return *proxies_;
}

std::optional<platform::outbound_request>
lookup_request(std::string_view url, std::string_view cookie, std::string_view uid) {
  if (!platform::safe_header_value(cookie) || !platform::safe_header_value(uid))
    return std::nullopt;
  const auto parsed = platform::parse_url(url);
  if (!parsed || parsed->scheme != "https") return std::nullopt;
  platform::outbound_request request;
  request.https = true;
  request.address = parsed->host;
  request.port = 443;
  request.host = parsed->host;
  request.path = platform::escaped_path(*parsed);
  request.fields.add("Cookie", cookie);
  request.fields.add("X-Qv-User-Id", uid);
  request.fields.add("Accept-Encoding", "gzip");
  return request;
}

platform::task<inferenceProxy::lookup_outcome>
inferenceProxy::lookup(platform::request& r, const route_match& match, std::string_view uid) {
  lookup_outcome outcome{refusals::lookup_failed, nullptr};
  auto request = lookup_request(metadataURL(match.model), r.headers().get("Cookie"), uid);
  if (!request) co_return outcome;
  request->proxy = proxy_settings().proxy_for(request->address, 443);

  outcome.response = client.open(std::move(*request));
  exchange& ex = *outcome.response;
  const cancellation_link link(r.cancellation(), ex);
  ex.start();

  platform::exchange_event ev = co_await ex.next();
  while (std::holds_alternative<platform::interim_response>(ev))
    ev = co_await ex.next();
  const auto* head = std::get_if<platform::final_response>(&ev);
  if (head == nullptr || unreadable_redirect(*head)) co_return outcome;
  if (head->status != 200) {
    outcome.result = refusals::lookup_status;
    co_return outcome;
  }
  // The list is decoded as its pieces arrive: exactly one JSON value from at most the first
  // 4 MiB, and what follows it is never read.
  list_reader body(match.deployment_id);
  ev = co_await ex.next();
  for (const auto* piece = std::get_if<platform::body_piece>(&ev);
       piece != nullptr && body.feed(piece->bytes); piece = std::get_if<platform::body_piece>(&ev))
    ev = co_await ex.next();
  outcome.result = refusals::lookup_malformed;
  if (!body.finished() && std::holds_alternative<platform::answer_end>(ev)) body.finish();
  if (body.usable()) outcome.result = body.take_named();
  // Whatever is left of the list is not wanted, and the handle need not wait for the end of a
  // long forwarded stream: its connection carries on if that rest is already here.
  outcome.response.reset();
  co_return outcome;
}

bool bad_upgrade_request(const platform::header_map& headers) {
  if (!platform::any_field_lists(headers, "Connection", "upgrade")) return false;
  const std::string_view value = headers.get("Upgrade");
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u > 0x7E;
  });
}

std::optional<platform::outbound_request>
forward_request(const upstream_target& target, std::string_view api_key,
                std::optional<std::uint64_t> content_length) {
  if (!platform::safe_header_value(api_key)) return std::nullopt;
  // A port past 65535 cannot be dialed: the exchange fails as a refused connection would.
  const auto port = port_number(target.port, target.https);
  if (!port) return std::nullopt;
  platform::outbound_request request;
  request.method = "POST";
  request.https = target.https;
  request.address = target.address;
  request.port = *port;
  request.host = target.host_header;
  request.path = target.path;
  if (!content_length) {
    request.body = body_framing::chunked;
  } else if (*content_length == 0) {
    request.body = body_framing::none;
  } else {
    request.body = body_framing::sized;
    request.body_size = *content_length;
  }
  // Header values go out trimmed of spaces and tabs, as an HTTP client writes them.
  if (!api_key.empty())
    request.fields.add("Authorization", platform::trim_ows("Bearer " + std::string(api_key)));
  request.fields.add("Content-Type", "application/json");
  request.fields.add("Accept-Encoding", "gzip");
  return request;
}

void copy_response_headers(const platform::header_map& upstream, platform::header_map& out,
                           std::vector<std::string>& declared_trailers) {
  static constexpr std::array<std::string_view, 9> hop_by_hop = {"Connection",
                                                                 "Proxy-Connection",
                                                                 "Keep-Alive",
                                                                 "Proxy-Authenticate",
                                                                 "Proxy-Authorization",
                                                                 "Te",
                                                                 "Trailer",
                                                                 "Transfer-Encoding",
                                                                 "Upgrade"};
  // Both lists come from the peer and may be as long as its head: every name is looked up in an
  // index, never compared against the list.
  std::vector<std::string_view> removed(hop_by_hop.begin(), hop_by_hop.end());
  std::vector<std::string> upstream_trailers;
  for (const auto& f : upstream.fields()) {
    if (platform::iequals(f.name, "Connection"))
      platform::for_each_list_item(f.value,
                                   [&](std::string_view name) { removed.push_back(name); });
    if (platform::iequals(f.name, "Trailer"))
      platform::for_each_list_item(f.value, [&](std::string_view name) {
        upstream_trailers.push_back(platform::canonical_header_name(name));
      });
  }
  const platform::name_index dropped(std::move(removed));
  for (const auto& f : upstream.fields())
    if (!dropped.contains(f.name)) out.add(f.name, f.value);
  // Each announced name once, where it first stood.
  const platform::name_index first_places(upstream_trailers);
  for (std::size_t i = 0; i < upstream_trailers.size(); ++i)
    if (first_places.find(upstream_trailers[i]) == i)
      declared_trailers.push_back(upstream_trailers[i]);
  if (!declared_trailers.empty()) {
    std::string announced;
    for (const std::string& name : declared_trailers) {
      if (!announced.empty()) announced += ", ";
      announced += name;
    }
    out.add("Trailer", announced);
  }
}

void copy_trailers(const platform::header_map& trailers,
                   const std::vector<std::string>& declared_trailers, platform::header_map& out) {
  const platform::name_index declared(declared_trailers);
  const bool all_announced =
      std::all_of(trailers.fields().begin(), trailers.fields().end(),
                  [&](const platform::header_map::field& f) { return declared.contains(f.name); });
  for (const auto& f : trailers.fields())
    out.add_raw(all_announced ? platform::canonical_header_name(f.name)
                              : "Trailer:" + platform::canonical_header_name(f.name),
                f.value);
}

platform::task<> inferenceProxy::forward(platform::response& w, platform::request& r,
                                         const deployment& selected,
                                         const upstream_target& target) {
  // An upgrade with a value that could not be written on is refused before anything is sent.
  if (bad_upgrade_request(r.headers()))
    co_return co_await failure(w, refusals::upstream_unreachable);
  auto request = forward_request(target, selected.APIKey, r.content_length());
  if (!request) co_return co_await failure(w, refusals::upstream_unreachable);
  // A small body that came with the head needs no task of its own to stream it.
  if (request->body == body_framing::sized)
    request->whole_body = r.take_arrived_body(whole_body_limit);
  const bool uploading = request->body != body_framing::none && !request->whole_body;

  const std::unique_ptr<exchange> opened = transport.open(std::move(*request));
  exchange& ex = *opened;
  const cancellation_link link(r.cancellation(), ex);
  ex.start();
  if (!uploading) co_return co_await relay_answer(w, r, ex, target, nullptr);

  r.claim_body();
  bool upload_finished = false;
  auto upload = pump_upload(r, ex, upload_finished);
  auto answer = relay_answer(w, r, ex, target, &upload_finished);
  co_await platform::both(std::move(answer), std::move(upload));
}

platform::task<> inferenceProxy::relay_answer(platform::response& w, platform::request& r,
                                              exchange& ex, const upstream_target& target,
                                              const bool* upload_finished) {
  platform::exchange_event ev = co_await relay_interims(w, ex);
  auto* head = std::get_if<platform::final_response>(&ev);
  if (head == nullptr || head->status == 101) {
    co_await failure(w, refusals::upstream_unreachable);
  } else {
    std::vector<std::string> declared_trailers;
    copy_response_headers(head->fields, w.header(), declared_trailers);
    // The upstream's head is copied: a long stream does not keep it.
    head->fields = {};
    const relayed_body body = co_await relay_head_and_body(w, ex, head->status);
    if (const auto* end = std::get_if<platform::answer_end>(&body.last); body.delivered && end) {
      copy_trailers(end->trailers, declared_trailers, w.header());
    } else {
      const auto* failed = std::get_if<platform::outbound_failure>(&body.last);
      if (body.delivered && failed && !r.cancellation().cancelled())
        log_.line(body_copy_error(*failed, target, body.bytes));
      w.abort();
    }
  }
  // The answer is over: an upload still running has nowhere to go.
  if (upload_finished != nullptr && !*upload_finished) {
    ex.abort();
    r.cancel_body_read();
  }
}

} // namespace proxy
