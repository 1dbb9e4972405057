// Fuzzes the request head as the server reads it: finding its end, parsing it and decoding its
// target, and checks what an accepted head may never contain, independently of the parser.
#include "proxy/platform/server/request_head.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace proxy::platform;

void require(bool condition) {
  if (!condition) std::abort();
}

// Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61), so one range covers both cases. It brings no
// other byte into that range.
bool is_tchar(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Folds only `a`, so `b` must already be in lower case.
bool lower_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// Restates the rules for an accepted head from the parsed fields alone, so a mistake in the parser
// is not repeated here.
void check_accepted(const request_parser& p) {
  require(!p.method.empty());
  for (unsigned char c : p.method)
    require(is_tchar(c));
  require(!p.target.empty());
  for (unsigned char c : p.target)
    require(c > 0x20 && c != 0x7F);
  require(p.version == 10 || p.version == 11);
  std::size_t hosts = 0, lengths = 0, encodings = 0;
  std::string first_length;
  for (const auto& f : p.fields.fields()) {
    require(!f.name.empty());
    for (unsigned char c : f.name)
      require(is_tchar(c));
    // Tab is the one control byte below 0x20 allowed in a value, which rules out a CR or LF that
    // could start another field.
    for (unsigned char c : f.value)
      require(c >= 0x20 || c == '\t');
    if (lower_equals(f.name, "host")) ++hosts;
    if (lower_equals(f.name, "transfer-encoding")) {
      ++encodings;
      require(lower_equals(f.value, "chunked"));
    }
    if (lower_equals(f.name, "content-length")) {
      // A repeated Content-Length is allowed only with identical text: "5" twice passes, "5" and
      // "05" do not.
      if (lengths++ == 0) first_length = f.value;
      require(f.value == first_length);
      for (char c : f.value)
        require(c >= '0' && c <= '9');
    }
  }
  require(hosts <= 1);
  // HTTP/1.1 needs exactly one Host field, while 1.0 may go without.
  if (p.version == 11) require(hosts == 1);
  require(encodings <= 1);
  // With both framings present, two readers could disagree on where the body ends and the next
  // request starts.
  require(!(encodings && lengths));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // Scanning in two steps, resumed where the first stopped, finds what one scan finds.
  const head_scan whole = scan_head(input, 0);
  // The first byte picks the cut, from 0 to the whole input: with 10 bytes and a first byte of 25,
  // 25 % 11 cuts after 3.
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  head_scan step = scan_head(std::string_view(input).substr(0, cut), 0);
  // For an incomplete scan `size` is the offset to resume from, so it is passed back with the full
  // input.
  if (step.kind == head_scan::result::incomplete) step = scan_head(input, step.size);
  require(step.kind == whole.kind);
  // Incomplete scans may differ in `size`, as it is then no head length.
  if (whole.kind != head_scan::result::incomplete) require(step.size == whole.size);
  if (whole.kind != head_scan::result::complete) return 0;
  // The length test comes first because whole.size - 4 would wrap around for a shorter head.
  require(whole.size >= 4 && input.compare(whole.size - 4, 4, "\r\n\r\n") == 0);

  std::string head = input.substr(0, whole.size);
  request_parser parser;
  std::string path;
  const head_refusal refusal = parse_request_head(parser, head.data(), head.size(), 1 << 20, path);
  // A refusal is a valid answer for any head; only acceptance carries promises to check.
  if (refusal == head_refusal::none) check_accepted(parser);
  return 0;
}
