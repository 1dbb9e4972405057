// The C++ side of the differential check of the deployment-list decoder: prints, for each input
// file named on standard input (one path a line), what the decoder makes of it, in the canonical
// form fuzz/json_reference/main.go prints. Used only by fuzz/json_diff.py.
#include "proxy/deployment_list.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

using proxy::decode_deployment_list;

// The body cap of the lookup: only the first 4 MiB are ever offered to the decoder.
constexpr std::size_t body_cap = 4 * 1024 * 1024;

std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

const char* flag(std::optional<bool> value) {
  if (!value) return "-";
  return *value ? "T" : "F";
}

// Feeds the capped body in chunks of varying size, so that the check also crosses every kind of
// token boundary, then ends it.
std::string canonical(std::string_view body) {
  std::size_t next_chunk = 1;
  const auto records =
      decode_deployment_list(body.substr(0, std::min(body.size(), body_cap)), [&next_chunk] {
        const std::size_t chunk = next_chunk;
        next_chunk = next_chunk % 61 + 7;
        return chunk;
      });
  if (!records) return "refused";
  std::ostringstream out;
  out << "list " << records->size();
  for (const auto& d : *records)
    out << " {" << hex(d.ID) << '|' << hex(d.Status) << '|' << hex(d.APIURL) << '|' << hex(d.APIKey)
        << '|' << flag(d.Accessible) << '|' << flag(d.APIAccessible) << '}';
  return out.str();
}

} // namespace

int main() {
  std::string path;
  while (std::getline(std::cin, path)) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      std::cerr << "cannot read " << path << '\n';
      return 2;
    }
    const std::string body{std::istreambuf_iterator<char>(file), {}};
    std::cout << path << '\t' << canonical(body) << '\n';
  }
  return 0;
}
