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
