#include "util/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

namespace selka::util {
namespace {

struct HrefCase {
  const char* input;
  const char* href;  // nullptr: the input is not a valid URL
};

// Serialisations as the URL standard gives them.
TEST(Url, ParsesAndSerialisesLikeTheStandard) {
  const HrefCase cases[] = {
      {"https://Example.COM", "https://example.com/"},
      {"HTTPS://acme.selka.example/login?x=1#top", "https://acme.selka.example/login?x=1#top"},
      {"  https://a.b/\t\n  ", "https://a.b/"},
      {"https://a.b:443/p", "https://a.b/p"},
      {"https://a.b:8443/p", "https://a.b:8443/p"},
      {"http://a.b:80", "http://a.b/"},
      {"https://a.b:/x", "https://a.b/x"},
      {"https:a.b/x", "https://a.b/x"},
      {"https:\\\\a.b\\x\\y", "https://a.b/x/y"},
      {"https://a.b/x/../y/./z/..", "https://a.b/y/"},
      {"https://a.b/%2e%2E/x/%2e", "https://a.b/x/"},
      {"https://a.b/a b?c d#e f", "https://a.b/a%20b?c%20d#e%20f"},
      {"https://a.b/?q='x'", "https://a.b/?q=%27x%27"},
      {"https://a.b/\xC3\xA9", "https://a.b/%C3%A9"},
      {"https://user:pa:ss@a.b/", "https://user:pa%3Ass@a.b/"},
      {"https://a@b@c.d/", "https://a%40b@c.d/"},
      {"https://a^b|c@d.e/p^q", "https://a%5Eb%7Cc@d.e/p^q"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://[0:0:0:0:0:0:0:1]:8080/", "https://[::1]:8080/"},
      {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
      {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
      {"https://B\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
      {"https://a%2Eb/", "https://a.b/"},
      {"selka://auth?code=1&state=2", "selka://auth?code=1&state=2"},
      {"SELKA://auth?x=1", "selka://auth?x=1"},
      {"selka://AUTH?x=1", "selka://AUTH?x=1"},
      {"selka2://auth/extra/path?x=1#frag", "selka2://auth/extra/path?x=1#frag"},
      {"selka://auth?q='x'", "selka://auth?q='x'"},
      {"selka://", "selka://"},
      {"selka:auth", "selka:auth"},
      {"tel:123", "tel:123"},
      {"sip:alice", "sip:alice"},
      {"x:/a//b", "x:/a//b"},
      {"x:/.//a", "x:/.//a"},
      {"file:///tmp/a", "file:///tmp/a"},
      {"file://localhost/tmp", "file:///tmp"},
      {"selka-offline://localhost/?target=x", "selka-offline://localhost/?target=x"},
      // Not URLs.
      {"", nullptr},
      {"   ", nullptr},
      {"acme", nullptr},
      {"/relative", nullptr},
      {"1http://a.b", nullptr},
      {"https://", nullptr},
      {"https://user@/", nullptr},
      {"https://a.b:65536/", nullptr},
      {"https://a.b:12x/", nullptr},
      {"https://a b/", nullptr},
      {"https://a<b/", nullptr},
      {"https://a%00b/", nullptr},
      {"https://[::1/", nullptr},
      {"https://[1::2::3]/", nullptr},
      {"https://1.2.3.4.5/", nullptr},
      {"https://256.0.0.1/", nullptr},
      {"https://xn--a/", nullptr},
      {"selka://a b/", nullptr},
      {"selka://:80/", nullptr},
      {"selka://u@/", nullptr},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    if (!c.href) {
      EXPECT_FALSE(url.has_value()) << c.input << " -> " << (url ? url->href() : "");
      continue;
    }
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
    // A serialisation parses back to itself.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << url->href();
    EXPECT_EQ(again->href(), url->href());
  }
}

TEST(Url, Components) {
  auto u = Url::parse("SELKA://auth/extra?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "selka");
  EXPECT_FALSE(u->is_special());
  EXPECT_EQ(u->host(), "auth");
  EXPECT_EQ(u->path(), "/extra");
  EXPECT_EQ(u->query(), "x=1");
  EXPECT_EQ(u->fragment(), "frag");

  auto tel = Url::parse("tel:123");
  ASSERT_TRUE(tel);
  EXPECT_FALSE(tel->host().has_value());
  EXPECT_TRUE(tel->has_opaque_path());

  auto empty_query = Url::parse("selka://auth?");
  ASSERT_TRUE(empty_query);
  EXPECT_EQ(empty_query->query(), std::optional<std::string>(""));
  EXPECT_FALSE(Url::parse("selka://auth")->query().has_value());

  auto v6 = Url::parse("https://[::1]:8443/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "[::1]");
  EXPECT_EQ(v6->host_for_resolver(), "::1");
  EXPECT_EQ(v6->port(), 8443);
  EXPECT_EQ(Url::parse("https://a.b:443/")->port(), std::nullopt);
  EXPECT_EQ(Url::parse("http://a.b:443/")->port(), 443);
}

// The origin a page call is judged by, whichever backend made it: above all
// the addresses a rule of the web's schemes alone gets wrong here (schemes
// the program serves itself, with and without a host, and blob: addresses
// of them), hosts without a name, and ports.
TEST(Url, TheOriginOfADocumentAtEachAddress) {
  struct Case {
    const char* address;
    const char* origin;
  };
  const Case cases[] = {
      {"https://Selka.Example/app?x=1#y", "https://selka.example"},
      {"https://Acme.B:8443/x?y#z", "https://acme.b:8443"},
      {"https://selka.example:443/", "https://selka.example"},
      {"http://a.b:80/", "http://a.b"},
      {"http://a.b:443/", "http://a.b:443"},
      {"ws://a.b:80/", "ws://a.b"},
      {"https://user:secret@acme.b/", "https://acme.b"},
      {"http://127.0.0.1:8080/index.html", "http://127.0.0.1:8080"},
      {"https://[::1]:8181/", "https://[::1]:8181"},
      {"http://[0:0::1]:80/", "http://[::1]"},
      // A scheme the program serves: its documents have the origin of any
      // page, no port left out as a default.
      {"selka-offline://localhost/?target=https%3A%2F%2Fx", "selka-offline://localhost"},
      {"selka-test://app/index.html", "selka-test://app"},
      {"selka-test://app:8080/x", "selka-test://app:8080"},
      {"selka-test://app:443/", "selka-test://app:443"},
      {"selka-test://[::1]/", "selka-test://[::1]"},
      {"selka-test:///index.html", "null"},
      {"selka-test:index.html", "null"},
      // A blob: document is its creator's.
      {"blob:https://acme.selka.example/1234-5678", "https://acme.selka.example"},
      {"blob:https://acme.selka.example:443/1#x", "https://acme.selka.example"},
      {"blob:selka-test://app/1", "selka-test://app"},
      {"blob:selka-offline://localhost/1", "selka-offline://localhost"},
      {"blob:blob:https://acme.selka.example/1", "null"},
      {"blob:null/1234", "null"},
      {"blob:file:///x", "null"},
      {"blob://acme.selka.example/1", "null"},
      // Opaque.
      {"about:blank", "null"},
      {"about:srcdoc", "null"},
      {"data:text/html,<p>x</p>", "null"},
      {"javascript:void(0)", "null"},
      {"file:///etc/passwd", "null"},
      {"file://server/share", "null"},
      {"tel:1", "null"},
      {"not a url", "null"},
      {"", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_of(c.address), c.origin) << c.address;
    // Asked again at once, as a page that calls twice from one address.
    EXPECT_EQ(origin_of(c.address), c.origin) << c.address << ", again";
    if (auto url = Url::parse(c.address)) {
      EXPECT_EQ(url->origin(), c.origin) << c.address;
    }
  }
}

// Each thread keeps its own last answer, and a thread's first question is
// answered as any other.
TEST(Url, OriginsAskedOnSeveralThreads) {
  EXPECT_EQ(origin_of("https://a.b/"), "https://a.b");
  std::string first, second;
  std::thread other([&] {
    first = origin_of("");
    second = origin_of("https://c.d/");
  });
  other.join();
  EXPECT_EQ(first, "null");
  EXPECT_EQ(second, "https://c.d");
  EXPECT_EQ(origin_of("https://a.b/x"), "https://a.b");
}

TEST(Url, SettersEncodeAndReplace) {
  auto u = *Url::parse("https://acme.b/old/path?old=1#frag");
  u.set_path("/auth/sso/callback");
  u.set_query("code=1&q='a b'");
  u.set_fragment(std::nullopt);
  EXPECT_EQ(u.href(), "https://acme.b/auth/sso/callback?code=1&q=%27a%20b%27");
  u.set_query(std::nullopt);
  EXPECT_EQ(u.href(), "https://acme.b/auth/sso/callback");
  u.set_path("a?b#c/./x/../d");
  EXPECT_EQ(u.path(), "/a%3Fb%23c/d");
  // An opaque path loses its trailing spaces once nothing follows them.
  auto spaced = *Url::parse("selka:x  #frag");
  EXPECT_EQ(spaced.href(), "selka:x  #frag");
  spaced.set_fragment(std::nullopt);
  EXPECT_EQ(spaced.href(), "selka:x");
  auto opaque = *Url::parse("tel:123");
  opaque.set_path("/x");
  EXPECT_EQ(opaque.href(), "tel:123");
}

TEST(Url, FormUrlencode) {
  EXPECT_EQ(form_urlencode("https://acme.b:8443/a b?x=1&y=\xC3\xA9#f*-._~"),
            "https%3A%2F%2Facme.b%3A8443%2Fa+b%3Fx%3D1%26y%3D%C3%A9%23f*-._%7E");
  EXPECT_EQ(form_urlencode(""), "");
}

TEST(Url, LongInputStaysLinear) {
  const std::string code(1 << 20, 'a');
  auto u = Url::parse("selka://auth?code=" + code);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->query()->size(), code.size() + 5);
  EXPECT_FALSE(Url::parse("https://" + code + " /"));
}

}  // namespace
}  // namespace selka::util
