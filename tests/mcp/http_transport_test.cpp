// The pieces of the HTTP transport that judge text: the --http endpoint, loopback addresses,
// the token comparison and the header value encoding.
#include "mcp/http_transport.hpp"

#include <gtest/gtest.h>

namespace zentho::mcp {
namespace {

TEST(HttpTransport, EndpointsAreReadAsHostAndPort) {
    struct Case {
        std::string_view text;
        std::optional<std::pair<std::string, std::uint16_t>> endpoint;
    };
    const std::vector<Case> cases{
        {"8080", {{"127.0.0.1", 8080}}},
        {"0", {{"127.0.0.1", 0}}},
        {"0.0.0.0:80", {{"0.0.0.0", 80}}},
        {"localhost:65535", {{"localhost", 65535}}},
        {"[::1]:9000", {{"::1", 9000}}},
        {"[::]:0", {{"::", 0}}},
        {"65536", std::nullopt},
        {"99999", std::nullopt},
        {"-1", std::nullopt},
        {"+80", std::nullopt},
        {"", std::nullopt},
        {":80", std::nullopt},
        {"host:", std::nullopt},
        {"::1:80", std::nullopt},  // an IPv6 address needs its brackets
        {"host:8o", std::nullopt},
        {"000080", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto endpoint = parse_endpoint(c.text);
        ASSERT_EQ(endpoint.has_value(), c.endpoint.has_value());
        if (!endpoint) continue;
        EXPECT_EQ(endpoint->host, c.endpoint->first);
        EXPECT_EQ(endpoint->port, c.endpoint->second);
    }
}

TEST(HttpTransport, OnlyLoopbackAddressesCountAsLoopback) {
    for (const auto* address : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(is_loopback_address(address)) << address;
    for (const auto* address :
         {"0.0.0.0", "::", "10.0.0.1", "192.168.1.127", "::ffff:10.0.0.1", "1127.0.0.1", ""})
        EXPECT_FALSE(is_loopback_address(address)) << address;
}

TEST(HttpTransport, SecretsAreEqualOnlyWhenWhole) {
    EXPECT_TRUE(same_secret("s3cret", "s3cret"));
    EXPECT_FALSE(same_secret("s3cret", "s3cres"));
    EXPECT_FALSE(same_secret("s3cret", "s3cret "));
    EXPECT_FALSE(same_secret("s3cret", "s3cre"));
    EXPECT_FALSE(same_secret("", "x"));
    EXPECT_FALSE(same_secret(std::string_view("a\0b", 3), "a"));
}

TEST(HttpTransport, HeaderValuesInTheBase64FormAreDecoded) {
    struct Case {
        std::string_view value;
        std::optional<std::string> decoded;
    };
    const std::vector<Case> cases{
        {"capture_status", "capture_status"},
        {"=?base64?SGVsbG8sIOS4lueVjA==?=", "Hello, \u4e16\u754c"},
        {"=?base64?IHBhZGRlZCA=?=", " padded "},
        {"=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?=", "=?base64?literal?="},
        {"=?base64?"
         "?=",
         ""},  // split: "??=" would be a trigraph
        {"=?base64?not base64?=", std::nullopt},
        {"=?base64?QQ?=", "A"},  // padding may be left off
        {"=?base64?Q?=", std::nullopt},
        {"=?BASE64?QQ==?=", "=?BASE64?QQ==?="},  // the markers are case-sensitive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        EXPECT_EQ(decode_header_value(c.value), c.decoded);
    }
}

}  // namespace
}  // namespace zentho::mcp
