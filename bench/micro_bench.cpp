// Micro-benchmarks of the per-request work that needs no I/O: route match, deployment-list
// decoding, target building (URL parse and private-address check) and error-body writing.
#include "proxy/deployment.hpp"
#include "proxy/deployment_list.hpp"
#include "proxy/failure.hpp"
#include "proxy/route.hpp"
#include "proxy/selection.hpp"

#include <benchmark/benchmark.h>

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

} // namespace

BENCHMARK_MAIN();
