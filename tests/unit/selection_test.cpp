// Tests of deployment selection and of the upstream target built from a deployment's apiUrl.
#include "proxy/selection.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string_view>
#include <variant>

namespace proxy {

void PrintTo(const refusal& r, std::ostream* os) {
  *os << r.status << " " << r.message;
}

namespace {

// A target as one URL beside its Host header, which is how a reader checks where it points.
struct shown_target {
  std::string url;
  std::string host_header;
  bool https = false;
  friend bool operator==(const shown_target&, const shown_target&) = default;
};

void PrintTo(const shown_target& t, std::ostream* os) {
  *os << "{url=" << testing::PrintToString(t.url)
      << " host_header=" << testing::PrintToString(t.host_header) << " https=" << t.https << "}";
}

deployment ready(std::string id, std::string api_url = "http://10.0.0.1/") {
  return deployment{.ID = std::move(id),
                    .Status = "succeeded",
                    .APIURL = std::move(api_url),
                    .APIKey = "k",
                    .Accessible = std::nullopt,
                    .APIAccessible = std::nullopt};
}

// The selected entry's index in `list`, shown to the finder in order, or the refusal.
std::variant<std::size_t, refusal> selected_index(const std::vector<deployment>& list,
                                                  std::string_view id) {
  deployment_finder finder{std::string{id}};
  std::size_t index = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const bool before = finder.found() != nullptr;
    finder.offer(list[i]);
    if (!before && finder.found()) index = i;
  }
  const auto result = select_deployment(finder.found());
  if (const auto* r = std::get_if<refusal>(&result)) return *r;
  EXPECT_EQ(*std::get<const deployment*>(result), list[index]);
  return index;
}

TEST(SelectDeployment, TakesTheFirstEntryWithTheExactId) {
  deployment not_ready = ready("d1");
  not_ready.Status = "running";
  const std::vector<deployment> list = {ready("other"), not_ready, ready("d1"), ready("Dep_01")};

  EXPECT_EQ(selected_index(list, "Dep_01"), (std::variant<std::size_t, refusal>{3u}));
  // The first "d1" is not ready; the ready one behind it is not considered.
  EXPECT_EQ(selected_index(list, "d1"), (std::variant<std::size_t, refusal>{refusals::not_ready}));
  for (const std::string_view id : {"dep_01", "Dep_01 ", " Dep_01", "Dep_0", "D1", ""}) {
    SCOPED_TRACE(std::string{id});
    EXPECT_EQ(selected_index(list, id),
              (std::variant<std::size_t, refusal>{refusals::deployment_gone}));
  }
  EXPECT_EQ(selected_index({}, "d1"),
            (std::variant<std::size_t, refusal>{refusals::deployment_gone}));
}

TEST(SelectDeployment, RequiresSucceededAndNoFlagFalse) {
  const struct {
    std::string_view status;
    std::optional<bool> accessible;
    std::optional<bool> api_accessible;
    bool is_ready;
  } cases[] = {
      {"succeeded", std::nullopt, std::nullopt, true},
      {"succeeded", std::nullopt, true, true},
      {"succeeded", true, true, true},
      {"succeeded", false, std::nullopt, false},
      {"succeeded", std::nullopt, false, false},
      {"succeeded", true, false, false},
      {"Succeeded", std::nullopt, std::nullopt, false},
      {"succeeded ", std::nullopt, std::nullopt, false},
      {"running", std::nullopt, std::nullopt, false},
      {"", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.status});
    deployment d = ready("d1");
    d.Status = std::string{c.status};
    d.Accessible = c.accessible;
    d.APIAccessible = c.api_accessible;
    const auto result = select_deployment(&d);
    if (c.is_ready) {
      ASSERT_TRUE(std::holds_alternative<const deployment*>(result));
      EXPECT_EQ(std::get<const deployment*>(result), &d);
    } else {
      EXPECT_EQ(result, (std::variant<const deployment*, refusal>{refusals::not_ready}));
    }
  }
}

using target_result = std::variant<shown_target, refusal>;

target_result target_for(std::string_view api_url, std::string_view endpoint = "translate") {
  const auto built = build_target(ready("d1", std::string{api_url}), endpoint);
  if (const auto* refused = std::get_if<refusal>(&built)) return *refused;
  const auto& t = std::get<upstream_target>(built);
  return shown_target{target_url(t), t.host_header, t.https};
}

shown_target accepted(std::string url, std::string host_header) {
  const bool https = url.starts_with("https:");
  return shown_target{std::move(url), std::move(host_header), https};
}

TEST(BuildTarget, AppendsTheEndpointToTheDeploymentPath) {
  const struct {
    std::string_view path;
    std::string_view endpoint;
    std::string_view upstream_path;
  } cases[] = {
      {"", "translate", "/translate"},
      {"/", "v1/chat/completions", "/v1/chat/completions"},
      {"/v1", "v1/chat/completions", "/v1/chat/completions"},
      {"/v1/", "v1/chat/completions", "/v1/chat/completions"},
      {"/v1", "translate", "/v1/translate"},
      {"/api/v1/chat/completions", "v1/chat/completions", "/api/v1/chat/completions"},
      {"/translate/", "translate", "/translate"},
      {"/svc", "v1/chat/completions", "/svc/v1/chat/completions"},
      {"/xv1", "v1/chat/completions", "/xv1/v1/chat/completions"},
      {"///", "translate", "/translate"},
      {"/xtranslate", "translate", "/xtranslate/translate"}, // the "/" is part of the suffix
      {"/v1/chat/completions//", "translate", "/v1/chat/completions/translate"},
      {"/v1/translate", "v1/chat/completions", "/v1/translate/v1/chat/completions"},
      {"/a%2Fb", "translate", "/a/b/translate"},             // a changed path loses its raw form
      {"/a%2Fb/translate", "translate", "/a%2Fb/translate"}, // an unchanged one keeps it
      {"/a%2Fb/translate/", "translate", "/a/b/translate"},
      {"/%7E/translate", "translate", "/%7E/translate"},
      {"/a%2D/translate", "translate", "/a%2D/translate"},
      {"/a b", "translate", "/a%20b/translate"},
      {"/a%20b/translate", "translate", "/a%20b/translate"},
      {"/\xc3\xa9", "translate", "/%C3%A9/translate"},
      {"/a'b", "translate", "/a%27b/translate"},
      {"/%2Ftranslate", "translate", "/%2Ftranslate"},
      {"/x%3F/translate", "translate", "/x%3F/translate"},
      {"/x%3F", "translate", "/x%3F/translate"},
      {"/x%23/..", "translate", "/x%23/../translate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.path} + " + " + std::string{c.endpoint});
    const std::string api_url = "http://10.0.0.1" + std::string{c.path};
    EXPECT_EQ(
        target_for(api_url, c.endpoint),
        target_result{accepted("http://10.0.0.1" + std::string{c.upstream_path}, "10.0.0.1")});
  }
}

TEST(BuildTarget, AcceptsPrivateIpLiteralsAsWritten) {
  const struct {
    std::string_view api_url;
    shown_target expected;
  } cases[] = {
      {"http://192.168.1.20:8000/v1",
       accepted("http://192.168.1.20:8000/v1/translate", "192.168.1.20:8000")},
      {"http://172.31.0.9/", accepted("http://172.31.0.9/translate", "172.31.0.9")},
      {"https://10.0.0.2/v1?x=1#frag", accepted("https://10.0.0.2/v1/translate", "10.0.0.2")},
      {"HTTP://10.1.2.3/", accepted("http://10.1.2.3/translate", "10.1.2.3")},
      {"HtTpS://10.1.2.3", accepted("https://10.1.2.3/translate", "10.1.2.3")},
      {"http://[fd12::5]:9000", accepted("http://[fd12::5]:9000/translate", "[fd12::5]:9000")},
      {"http://[FD12:0:0::5]", accepted("http://[fd12::5]/translate", "[FD12:0:0::5]")},
      {"http://[::ffff:192.168.0.7]:8080/",
       accepted("http://[::ffff:192.168.0.7]:8080/translate", "[::ffff:192.168.0.7]:8080")},
      {"http://[::ffff:a00:1]", accepted("http://[::ffff:10.0.0.1]/translate", "[::ffff:a00:1]")},
      {"http://[0:0:0:0:0:ffff:0a00:0001]/",
       accepted("http://[::ffff:10.0.0.1]/translate", "[0:0:0:0:0:ffff:0a00:0001]")},
      // A zone goes to the client escaped, never into the Host header.
      {"http://[fd00::1%25eth0]:8080/v1",
       accepted("http://[fd00::1%25eth0]:8080/v1/translate", "[fd00::1]:8080")},
      {"http://[fd00::1%25a%25b%20c]",
       accepted("http://[fd00::1%25a%25b%20c]/translate", "[fd00::1]")},
      {"http://[fd00::1%25a%5Db]", accepted("http://[fd00::1%25a%5Db]/translate", "[fd00::1]")},
      // Without brackets, the last ":digits" is the port.
      {"http://fd00::1:80/v1", accepted("http://[fd00::1]:80/v1/translate", "fd00::1:80")},
      {"http://fd00::1%25eth0:80", accepted("http://[fd00::1%25eth0]:80/translate", "fd00::1:80")},
      // Ports: as written; an empty one means the default and stays only in the Host header.
      {"http://10.0.0.1:/v1", accepted("http://10.0.0.1/v1/translate", "10.0.0.1:")},
      {"http://[fd00::1]:", accepted("http://[fd00::1]/translate", "[fd00::1]:")},
      {"http://10.0.0.1:0080", accepted("http://10.0.0.1:0080/translate", "10.0.0.1:0080")},
      {"http://10.0.0.1:99999999999999999999",
       accepted("http://10.0.0.1:99999999999999999999/translate", "10.0.0.1:99999999999999999999")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.api_url});
    EXPECT_EQ(target_for(c.api_url), target_result{c.expected});
  }
}

TEST(BuildTarget, RefusesEverythingButAPrivateHttpIpLiteral) {
  const struct {
    std::string_view api_url;
    refusal expected;
  } cases[] = {
      // Not private.
      {"http://172.32.0.9/", refusals::api_url_not_lan},
      {"http://127.0.0.1:8000", refusals::api_url_not_lan},
      {"http://169.254.1.1", refusals::api_url_not_lan},
      {"http://100.64.0.1", refusals::api_url_not_lan},
      {"http://0.0.0.0/", refusals::api_url_not_lan},
      {"http://8.8.8.8/", refusals::api_url_not_lan},
      {"http://[fe80::1]", refusals::api_url_not_lan},
      {"http://[fe80::1%25eth0]/", refusals::api_url_not_lan},
      {"http://[::1]/", refusals::api_url_not_lan},
      {"http://[::10.0.0.1]/", refusals::api_url_not_lan},
      {"http://[::ffff:8.8.8.8]/", refusals::api_url_not_lan},
      {"http://[64:ff9b::a00:1]/", refusals::api_url_not_lan},
      // Names, never resolved, and IPv4 spellings other parsers take.
      {"http://models.local/v1", refusals::api_url_not_lan},
      {"http://localhost/", refusals::api_url_not_lan},
      {"http://10.0.0.1.nip.io/", refusals::api_url_not_lan},
      {"http://010.0.0.1/", refusals::api_url_not_lan},
      {"http://10.0.0.010/", refusals::api_url_not_lan},
      {"http://167772161/", refusals::api_url_not_lan},
      {"http://0xa000001/", refusals::api_url_not_lan},
      {"http://0x0a.0.0.1/", refusals::api_url_not_lan},
      {"http://10.1/", refusals::api_url_not_lan},
      {"http://10.0.1/", refusals::api_url_not_lan},
      {"http://10.0.0.1./", refusals::api_url_not_lan},
      {"http://\xc3\xa9/", refusals::api_url_not_lan},
      {"http://%c3%a9/", refusals::api_url_not_lan},
      {"http://a%25b/", refusals::api_url_not_lan},
      {"http://10.0.0.1%25eth0/", refusals::api_url_not_lan},
      {"http://[fd00::1%25]/", refusals::api_url_invalid}, // an empty zone does not parse
      {"http://fd00::1/", refusals::api_url_not_lan},      // ":1" reads as the port
      {"http://fd00::/", refusals::api_url_not_lan},
      {"http://10.0.0.1:80:80/", refusals::api_url_not_lan},
      // Scheme and user information.
      {"ftp://10.0.0.2/", refusals::api_url_not_lan},
      {"ws://10.0.0.2/", refusals::api_url_not_lan},
      {"http+unix://10.0.0.2/", refusals::api_url_not_lan},
      {"http://user@10.0.0.2/", refusals::api_url_not_lan},
      {"http://user:pass@10.0.0.2/", refusals::api_url_not_lan},
      {"http://:@10.0.0.2/", refusals::api_url_not_lan},
      {"http://@10.0.0.1/", refusals::api_url_not_lan},
      {"http://10.0.0.1@evil", refusals::api_url_not_lan},
      {"http://10.0.0.2@10.0.0.1/", refusals::api_url_not_lan},
      {"http://evil#@10.0.0.1", refusals::api_url_not_lan},
      {"http://evil?@10.0.0.1", refusals::api_url_not_lan},
      {"http://evil/@10.0.0.1", refusals::api_url_not_lan},
      {"http://10.0.0.1%2f@evil/", refusals::api_url_not_lan},
      // No host at all.
      {"", refusals::api_url_not_lan},
      {"//10.0.0.5/v1", refusals::api_url_not_lan},
      {"10.0.0.5/v1", refusals::api_url_not_lan},
      {"/v1", refusals::api_url_not_lan},
      {"http:10.0.0.1", refusals::api_url_not_lan},
      {"http:/10.0.0.1", refusals::api_url_not_lan},
      {"http:///10.0.0.1", refusals::api_url_not_lan},
      {"http://", refusals::api_url_not_lan},
      {"http://:80/", refusals::api_url_not_lan},
      // Not a URL at all.
      {"10.0.0.5:8000/v1", refusals::api_url_invalid},
      {":10.0.0.5", refusals::api_url_invalid},
      {"http://10.0.0.2/\x01v1", refusals::api_url_invalid},
      {"http://10.0.0.2/v1\x7f", refusals::api_url_invalid},
      {"http://10.0.0.2\r\n/v1", refusals::api_url_invalid},
      {"http://10.0.0.2/v1\n", refusals::api_url_invalid},
      {"\thttp://10.0.0.2/", refusals::api_url_invalid},
      {" http://10.0.0.2/", refusals::api_url_invalid}, // a path with a colon, no scheme
      {"http://10.0.0.2 /", refusals::api_url_invalid},
      {"http://10.0.0.1\\@evil/", refusals::api_url_invalid},
      {"http://evil\\@10.0.0.1/", refusals::api_url_invalid},
      {"http://10.0.0.1\\evil/", refusals::api_url_invalid},
      {"http://a b@10.0.0.1/", refusals::api_url_invalid},
      {"http://%31%30.0.0.1/", refusals::api_url_invalid},
      {"http://10.0.0.1:8a/", refusals::api_url_invalid},
      {"http://::ffff:10.0.0.1/", refusals::api_url_invalid}, // ":10.0.0.1" is no port
      {"http://10.0.0.1:+80/", refusals::api_url_invalid},
      {"http://10.0.0.1: 80/", refusals::api_url_invalid},
      {"http://[10.0.0.1]/", refusals::api_url_invalid},
      {"http://[::ffff:10.0.0.1]x/", refusals::api_url_invalid},
      {"http://[fd00::1/", refusals::api_url_invalid},
      {"http://[fd00::1%eth0]/", refusals::api_url_invalid},
      {"http://[fd00::1%25a[b]/", refusals::api_url_invalid},
      {"http://10.0.0.1[fd00::1]/", refusals::api_url_invalid},
      {"http://[evil]/", refusals::api_url_invalid},
      {"http://10.0.0.1/%zz", refusals::api_url_invalid},
      {"http://10.0.0.1/#%zz", refusals::api_url_invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string{c.api_url}));
    EXPECT_EQ(target_for(c.api_url), target_result{c.expected});
    EXPECT_EQ(target_for(c.api_url, "v1/chat/completions"), target_result{c.expected});
  }
}

} // namespace
} // namespace proxy
