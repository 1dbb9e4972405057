// Micro-benchmarks of the per-request work that needs no I/O: route match, deployment-list
// decoding, target building (URL parse and private-address check), error-body writing, and the
// walks over heads, trailer sections and name lists a peer can make as long as its limit allows.
#include "proxy/deployment.hpp"
#include "proxy/deployment_list.hpp"
#include "proxy/failure.hpp"
#include "proxy/handler.hpp"
#include "proxy/platform/client/http1_response.hpp"
#include "proxy/platform/server/request_head.hpp"
#include "proxy/route.hpp"
#include "proxy/selection.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace {

// One list entry shaped like what a model application returns, `index` keeping ids apart.
std::string list_entry(std::size_t index) {
  const std::string n = std::to_string(index);
  return R"({"id":"deployment-)" + n + R"(","status":"succeeded","apiUrl":"http://10.20.)" +
         std::to_string(index % 250) + R"(.7:8000/v1","apiKey":"sk-)" + n +
         R"(-0123456789abcdef0123456789abcdef","accessible":true,"apiAccessible":true,)" +
         R"("name":"Übersetzer \"groß\" \u00e9t\u00e9","createdAt":"2024-05-01T10:00:00Z",)" +
         R"("replicas":1,"gpu":{"model":"A10","memoryGiB":24.0}})";
}

// A deployment list of at least `bytes` bytes.
std::string deployment_list(std::size_t bytes) {
  std::string body = "[";
  for (std::size_t i = 0; body.size() < bytes; ++i) {
    if (i != 0) body += ',';
    body += list_entry(i);
  }
  body += ']';
  return body;
}

void route_match(benchmark::State& state, std::string_view path) {
  proxy::compile_routes();
  for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop
    auto match = proxy::match_inference_path(path);
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK_CAPTURE(route_match, translate,
                  "/translation-api/inference/llama-3-8b/d-5f2c9a/translate");
BENCHMARK_CAPTURE(route_match, chat_completions,
                  "/translation-api/inference/llama-3-8b/d-5f2c9a/v1/chat/completions");
BENCHMARK_CAPTURE(route_match, no_match, "/translation-api/inference/llama-3-8b/d-5f2c9a/other");

// A list of empty entries, at most `bytes` long: the shape whose length alone once cost seconds
// and hundreds of megabytes.
std::string empty_entries(std::size_t bytes) {
  std::string body = "[{}";
  while (body.size() + 4 <= bytes)
    body += ",{}";
  body += ']';
  return body;
}

// Decodes a list fed in 16 KiB pieces, as the body arrives from the lookup, keeping only the first
// record with the wanted id as the lookup does. The id is one the list does not hold, so that
// every record is looked at.
void decode_list(benchmark::State& state, const std::string& body) {
  using decoder = proxy::deployment_list_decoder;
  constexpr std::size_t piece = 16 << 10;
  for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop
    std::optional<proxy::deployment> wanted;
    decoder list([&wanted](const proxy::deployment& d) {
      if (!wanted && d.ID == "deployment-absent") wanted = d;
    });
    auto result = decoder::state::need_more;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      result = list.feed(std::string_view(body).substr(at, piece));
    }
    if (result != decoder::state::done || !list.well_typed()) {
      state.SkipWithError("the list did not decode");
      break;
    }
    benchmark::DoNotOptimize(wanted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void decode_deployment_list(benchmark::State& state) {
  decode_list(state, deployment_list(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(decode_deployment_list)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
// The lookup's limit, from 1 % of it: bytes per second must not fall as the list grows.
BENCHMARK(decode_deployment_list)->Arg(40 << 10)->Arg(400 << 10)->Arg(4 << 20);

void decode_empty_entries(benchmark::State& state) {
  decode_list(state, empty_entries(4 << 20));
}
BENCHMARK(decode_empty_entries);

void build_target(benchmark::State& state, std::string api_url) {
  const proxy::deployment selected{.ID = "d1",
                                   .Status = "succeeded",
                                   .APIURL = std::move(api_url),
                                   .APIKey = "sk-bench",
                                   .Accessible = true,
                                   .APIAccessible = true};
  if (!std::holds_alternative<proxy::upstream_target>(
          proxy::build_target(selected, "v1/chat/completions"))) {
    state.SkipWithError("the apiUrl was refused");
    return;
  }
  for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop
    auto target = proxy::build_target(selected, "v1/chat/completions");
    benchmark::DoNotOptimize(target);
  }
}
BENCHMARK_CAPTURE(build_target, ipv4, std::string("http://10.20.30.40:8000/v1"));
BENCHMARK_CAPTURE(build_target, ipv6_zone, std::string("https://[fd00::1%25eth0]:8443/api/v1"));

void error_body(benchmark::State& state, std::string_view message) {
  for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop
    auto body = proxy::error_body(message);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK_CAPTURE(error_body, chinese, "Tovrin无法连接所选Quelmar的翻译模型");
BENCHMARK_CAPTURE(error_body, ascii, "Unknown translation endpoint");

// ---------------------------------------------------------------------------------------------
// Walks over what a peer sends, at 1 %, 10 %, 50 % and 100 % of the limit on it. Each run reports
// bytes per second: a walk that is linear in its input keeps that figure flat across the four.

constexpr std::size_t request_head_limit = (1u << 20) + 4096;
constexpr std::size_t response_head_limit = 10u << 20;

std::size_t share_of(std::size_t limit, const benchmark::State& state) {
  return limit / 100 * static_cast<std::size_t>(state.range(0));
}

// "a0, a1, a2, ..." up to `bytes` long, and how many names it holds.
std::string name_list(std::string_view prefix, std::size_t bytes, std::size_t& count) {
  std::string list;
  count = 0;
  while (list.size() + prefix.size() + 10 < bytes) {
    if (count != 0) list += ", ";
    list.append(prefix).append(std::to_string(count++));
  }
  return list;
}

// A head of about `bytes` after `start` (its first lines): a third of it a Connection list and
// a Trailer list, the rest fields named by the Connection list, which a relay must drop.
std::string head_of_lists(std::string start, std::size_t bytes) {
  std::size_t count = 0;
  std::string head = std::move(start);
  head += "Connection: " + name_list("x-c", bytes / 6, count) + "\r\n";
  head += "Trailer: " + name_list("x-t", bytes / 6, count) + "\r\n";
  for (std::size_t i = 0; head.size() + 32 < bytes; ++i)
    head += "x-c" + std::to_string(i) + ": v\r\n";
  return head + "\r\n";
}

// What the server does with a head before the handler sees it: the parse and its checks, and the
// reading of the Connection list.
void read_request_head(benchmark::State& state) {
  const std::string head =
      head_of_lists("POST /translation-api/inference/m1/d1/translate HTTP/1.1\r\nHost: x\r\n"
                    "Transfer-Encoding: chunked\r\nX-QV-User-ID: u\r\n",
                    share_of(request_head_limit, state));
  for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop
    std::string copy = head;
    proxy::platform::request_parser parser;
    std::string path;
    const auto refusal = proxy::platform::parse_request_head(parser, copy.data(), copy.size(),
                                                             request_head_limit, path);
    if (refusal != proxy::platform::head_refusal::none) {
      state.SkipWithError("the head was refused");
      break;
    }
    bool close = proxy::platform::any_field_lists(parser.fields, "Connection", "close");
    benchmark::DoNotOptimize(close);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(read_request_head)->Arg(1)->Arg(10)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

// A model API's answer head of lists, read off the wire and relayed as the caller's head.
void relay_response_head(benchmark::State& state) {
  const std::string head = head_of_lists("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n",
                                         share_of(response_head_limit, state));
  for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop
    proxy::platform::response_decoder decoder(response_head_limit, 32u << 10);
    std::string_view input = head;
    if (decoder.next(input) != proxy::platform::response_decoder::step::head) {
      state.SkipWithError("the head did not parse");
      break;
    }
    proxy::platform::header_map out;
    std::vector<std::string> declared;
    proxy::copy_response_headers(decoder.headers(), out, declared);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(relay_response_head)->Arg(1)->Arg(10)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

// A trailer section of about `bytes` whose every name was announced, read after the last chunk
// and put where the server sends trailers.
void relay_trailers(benchmark::State& state) {
  const std::size_t bytes = share_of(response_head_limit, state);
  std::vector<std::string> declared;
  std::string section = "0\r\n";
  for (std::size_t i = 0; section.size() + 32 < bytes; ++i) {
    declared.push_back("X-T" + std::to_string(i));
    section += declared.back() + ": v\r\n";
  }
  section += "\r\n";
  for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop
    proxy::platform::response_decoder decoder(response_head_limit, 32u << 10);
    std::string_view head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    decoder.next(head);
    std::string_view input = section;
    if (decoder.next(input) != proxy::platform::response_decoder::step::end) {
      state.SkipWithError("the trailers did not parse");
      break;
    }
    proxy::platform::header_map out;
    proxy::copy_trailers(decoder.trailers(), declared, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * section.size()));
}
BENCHMARK(relay_trailers)->Arg(1)->Arg(10)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  // Freed memory stays with the process: at ten mebibytes a walk's structures would otherwise be
  // handed back and faulted in afresh every iteration, and on a virtual machine those faults cost
  // more than the walk they surround.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, -1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
