// MCP over Streamable HTTP: one endpoint, /mcp, for both eras. Requests of the stateless
// revision each stand alone; the handshake revisions get a session from initialize. Every
// request passes the same gate first: the Host and Origin rules and the bearer token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/http_headers.hpp"
#include "mcp/http_server.hpp"
#include "mcp/protocol.hpp"

namespace zentho::mcp {

struct HttpOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::optional<std::string> token;  // every request must carry it as a bearer token
    std::optional<http::Tls> tls;      // HTTPS with this certificate and key
    std::vector<std::string> allowed_origins;
    // Host names a loopback server answers besides its own (a reverse proxy's that passes the
    // Host on); compared caselessly, without the port.
    std::vector<std::string> allowed_hosts;
    bool quiet = false;  // no access log
    std::chrono::milliseconds drain_limit{5000};
    http::Limits limits = {};
    ProtocolOptions protocol = {};
};

// Where `--http [HOST:]PORT` points: HOST defaults to 127.0.0.1, an IPv6 address in brackets.
struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<Endpoint> parse_endpoint(std::string_view text);

// Whether a bound address is a loopback one (127.0.0.0/8, ::1, or IPv4 loopback mapped to IPv6).
bool is_loopback_address(std::string_view address);

// Whether two texts are equal, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

struct HttpOutcome {
    int status = 0;          // 0 served until stopped, 1 could not listen, 2 refused to start (also
                             // TLS files that cannot serve)
    bool abandoned = false;  // threads were let go: end without destructors
};

// Serves MCP over HTTP until `stop` is requested, printing the endpoint once listening and,
// unless quiet, one line per request on `log`. Then answers calls in flight within the drain
// limit, refuses new requests meanwhile, and closes every connection.
HttpOutcome serve_http(const ZenthoMcpServer& server, const HttpOptions& options, std::ostream& log,
                       std::stop_token stop);

}  // namespace zentho::mcp
