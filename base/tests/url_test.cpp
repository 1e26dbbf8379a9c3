#include <gtest/gtest.h>

#include "base/url.h"

namespace url = zorvela::url;

TEST(Url, SchemeCredentialsAndHost) {
  struct Case {
    const char* text;
    bool parses;
    const char* scheme;
    const char* username;
    const char* password;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"https://cloud.example.org/api", true, "https", "", "", "cloud.example.org", ""},
      {"HTTPS://Cloud.Example.org:443/", true, "https", "", "", "cloud.example.org", ""},
      {"https://user@host:8443", true, "https", "user", "", "host", "8443"},
      {"https://user:pw@host/", true, "https", "user", "pw", "host", ""},
      {"  http://[::1]:80/x  ", true, "http", "", "", "[::1]", ""},
      {"https://", false, "", "", "", "", ""},
      {"not a url", false, "", "", "", "", ""},
      {"https://host:99999/", false, "", "", "", "", ""},
      {"1https://host/", false, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = url::parse_url(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->username, c.username);
    EXPECT_EQ(parsed->password, c.password);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
  EXPECT_EQ(url::parse_url("https://a.b/c/../d?q#f")->serialize(), "https://a.b/d?q#f");
}

// Hosts as the Standard reads them: numbers as IPv4 addresses, IPv6 in its
// short form; other schemes have a host only after "//".
TEST(Url, HostsInTheStandardsForm) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: the text does not parse
    bool has_host;
    const char* written;
  };
  const Case cases[] = {
      {"http://127.1:8080/v1", "127.0.0.1", true, "http://127.0.0.1:8080/v1"},
      {"http://2130706433/", "127.0.0.1", true, "http://127.0.0.1/"},
      {"http://0x7f.0.0.1./", "127.0.0.1", true, "http://127.0.0.1/"},
      {"http://0177.000.000.001/", "127.0.0.1", true, "http://127.0.0.1/"},
      {"https://1.2.3.256/", nullptr, false, ""},
      {"https://1.2.3.4.5/", nullptr, false, ""},
      {"https://a.b.09/", nullptr, false, ""},
      {"https://0x/", "0.0.0.0", true, "https://0.0.0.0/"},
      {"https://v1.example/", "v1.example", true, "https://v1.example/"},
      {"http://[0:0:0:0:0:0:0:1]:80/", "[::1]", true, "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]", true, "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]", true, "http://[::ffff:7f00:1]/"},
      {"http://[1::2::3]/", nullptr, false, ""},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, false, ""},
      {"http://[::1/", nullptr, false, ""},
      {"foo://Gw.Example:9/a?b#c", "Gw.Example", true, "foo://Gw.Example:9/a?b#c"},
      {"foo://u:p@h/", "h", true, "foo://u:p@h/"},
      {"foo:///x", "", false, "foo:///x"},
      {"foo://a b/", nullptr, false, ""},
      {"localhost:11434/v1", "", false, "localhost:11434/v1"},
      {"mailto:me@example.org", "", false, "mailto:me@example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = url::parse_url(c.text);
    ASSERT_EQ(parsed.has_value(), c.host != nullptr);
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->has_host, c.has_host);
    EXPECT_EQ(parsed->serialize(), c.written);
  }
  EXPECT_EQ(url::parse_url("foo://u:p@h/")->username, "u");
}
