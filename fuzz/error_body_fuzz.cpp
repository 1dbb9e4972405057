// Fuzzes the error-body writer: whatever the message, the body is one compact JSON object whose
// string reads back as the message with every invalid UTF-8 byte replaced, and it never holds a
// raw control byte, < > & or a line separator that could end a script or an HTML context.
#include "proxy/failure.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one code point; 0 length for a byte that does not start valid UTF-8.
std::size_t decode(std::string_view s, std::uint32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const std::size_t n = b(0) < 0x80         ? 1
                        : (b(0) >> 5) == 6  ? 2
                        : (b(0) >> 4) == 14 ? 3
                        : (b(0) >> 3) == 30 ? 4
                                            : 0;
  if (n == 0 || n > s.size()) return 0;
  cp = n == 1 ? b(0) : b(0) & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static constexpr std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string replaced(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    std::uint32_t cp = 0;
    const std::size_t n = decode(s, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    require(s[i] != '"'); // a quotation mark inside the string is always escaped
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    require(i + 1 < s.size());
    const char e = s[++i];
    switch (e) {
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u': {
      require(i + 4 < s.size());
      const std::uint32_t cp =
          static_cast<std::uint32_t>(std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16));
      for (std::size_t k = 1; k <= 4; ++k)
        require(!std::isupper(static_cast<unsigned char>(s[i + k])));
      append_utf8(out, cp);
      i += 4;
      break;
    }
    default:
      require(false);
    }
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const std::string body = proxy::error_body(message);
  static constexpr std::string_view open = "{\"error\":\"", close = "\"}\n";
  require(body.size() >= open.size() + close.size());
  require(body.compare(0, open.size(), open) == 0);
  require(body.compare(body.size() - close.size(), close.size(), close) == 0);
  const std::string_view inner(body.data() + open.size(), body.size() - open.size() - close.size());
  for (unsigned char c : inner)
    require(c >= 0x20 && c != '<' && c != '>' && c != '&');
  require(inner.find("\xE2\x80\xA8") == std::string_view::npos);
  require(inner.find("\xE2\x80\xA9") == std::string_view::npos);
  require(replaced(inner) == inner); // the body is valid UTF-8
  require(unescape(inner) == replaced(message));
  return 0;
}
