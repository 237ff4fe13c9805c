// The account origin and the acceptance of the configured base URL.
#include "auth/account_origin.h"

#include <gtest/gtest.h>

namespace pelorvane::auth {
namespace {

struct BaseCase {
  const char* url;
  bool dev;            // loopback http allowed
  const char* origin;  // "" when refused
  const char* base;    // the accepted base URL
};

TEST(AccountOrigin, BaseURLs) {
  const BaseCase cases[] = {
      // Host lower-cased, port in plain decimal, one "/" ignored, base kept as written.
      {"https://Console.Example.COM:0443/", false, "https://console.example.com:443", "https://Console.Example.COM:0443"},
      {"HTTPS://console.example.com", false, "https://console.example.com:443", "https://console.example.com"},
      {"https://console.example.com:65535", false, "https://console.example.com:65535", "https://console.example.com:65535"},
      {"https://console.example.com:", false, "https://console.example.com:443", "https://console.example.com:"},
      // IPv6 literals, with and without a port.
      {"https://[::1]:8443/", false, "https://[::1]:8443", "https://[::1]:8443"},
      {"https://[2001:DB8::1]", false, "https://[2001:db8::1]:443", "https://[2001:DB8::1]"},
      // Plain http only in development, only to a loopback IP literal.
      {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080", false, "", ""},
      {"http://[::1]", true, "http://[::1]:80", "http://[::1]"},
      {"http://[::1]:8080/", true, "http://[::1]:8080", "http://[::1]:8080"},
      {"http://127.9.0.1", true, "http://127.9.0.1:80", "http://127.9.0.1"},
      {"http://localhost:8080", true, "", ""},
      {"http://10.0.0.1", true, "", ""},
      {"http://0127.0.0.1", true, "", ""},
      // Ports out of range or malformed.
      {"https://console.example.com:0", false, "", ""},
      {"https://console.example.com:65536", false, "", ""},
      {"https://console.example.com:99999999999999999999", false, "", ""},
      {"https://console.example.com:ab", false, "", ""},
      {"https://[::1]x", false, "", ""},
      // A path, a query (also a bare "?"), a fragment, user information.
      {"https://console.example.com/api", false, "", ""},
      {"https://console.example.com//", false, "", ""},
      {"https://console.example.com/%2F", false, "", ""},
      {"https://console.example.com?", false, "", ""},
      {"https://console.example.com/?a=1", false, "", ""},
      {"https://console.example.com/#", false, "", ""},
      {"https://console.example.com#top", false, "", ""},
      {"https://user@console.example.com", false, "", ""},
      {"https://user:pass@console.example.com/", false, "", ""},
      // Not a URL with a host, or another scheme.
      {"", false, "", ""},
      {"console.example.com", false, "", ""},
      {"https:console.example.com", false, "", ""},
      {"https:///api", false, "", ""},
      {"ftp://console.example.com", false, "", ""},
      {"wss://console.example.com", false, "", ""},
      {"https://exa mple.com", false, "", ""},
      {"https://console.example.com\n", false, "", ""},
      {"https://%63onsole.example.com", false, "", ""},
      {"https://::1/", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = AcceptAccountBaseURL(c.url, c.dev);
    if (*c.origin == '\0') {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->origin, c.origin);
    EXPECT_EQ(got->baseURL, c.base);
  }
}

TEST(AccountOrigin, RequestURLsOfTheSameOrigin) {
  const std::string origin = AccountOrigin("https://Console.Example.com:0443/", false);
  ASSERT_EQ(origin, "https://console.example.com:443");
  // The default port written out or left off, any path and query: the same origin.
  EXPECT_EQ(AccountOrigin("https://console.example.com/api/pv/me/profile?x=1", false), origin);
  EXPECT_EQ(AccountOrigin("https://CONSOLE.example.com:443/api", false), origin);
  // Another port, scheme or host is another origin; a fragment is refused.
  EXPECT_NE(AccountOrigin("https://console.example.com:8443/api", false), origin);
  EXPECT_NE(AccountOrigin("https://console.example.com.evil.test/api", false), origin);
  EXPECT_EQ(AccountOrigin("https://console.example.com/api#x", false), "");
  EXPECT_EQ(AccountOrigin("https://console.example.com/a%zz", false), "");
}

TEST(AccountOrigin, HostField) {
  EXPECT_EQ(URLHostField("https://Console.example.com:0443/x").value_or("?"), "Console.example.com:0443");
  EXPECT_EQ(URLHostField("https://[::1]:8/x").value_or("?"), "[::1]:8");
  EXPECT_FALSE(URLHostField("https://a b/").has_value());
}

}  // namespace
}  // namespace pelorvane::auth
