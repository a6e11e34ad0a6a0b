// zentho-mcp: the command line, the start-up order and the exit status of the MCP server.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "frontend/frontend.hpp"

namespace zentho::mcp {

inline constexpr std::uint64_t kDefaultTimeout = 300;

// The parsed command line.
struct Cli {
    frontend::GlobalOptions global;
    bool inline_images = false;
    bool read_only = false;
    std::vector<std::string> allow_dirs;
    std::optional<std::string> http;  // [HOST:]PORT
    std::optional<std::string> token_file;
    std::optional<std::string> tls_cert, tls_key;  // PEM files, both or neither
    std::vector<std::string> allowed_origins;
    std::vector<std::string> allowed_hosts;
    bool quiet = false;
};

// What the program ends with: its exit status, and whether threads were left running, in which
// case the process must end at once, without running destructors.
struct Exit {
    int status;
    bool abandoned = false;
};

// Runs the server (args[0] is the program name) on the given streams until the input ends, or
// with --http until `stop` is requested. Exit statuses: 0 served or printed help, 1 the
// handshake or the transport failed, 2 usage (also a missing token, a network address
// without one, or TLS files that cannot serve).
Exit main(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
          std::ostream& err, std::stop_token stop = {});

}  // namespace zentho::mcp
