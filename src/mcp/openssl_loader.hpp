// The system's OpenSSL, loaded at run time when TLS is asked for instead of linked: a start
// without TLS (every stdio start) then pays nothing for it.
#pragma once

#include <expected>
#include <string>

namespace zentho::mcp::openssl {

// The file loaded: libssl by the soname of the OpenSSL 3 headers the build used, "libssl.so.3"
// (libcrypto comes with it), found with the system's ordinary search rules.
extern const char* const kLibrary;

// Loads kLibrary and finds every OpenSSL function this program calls, or says which library
// and why not: "could not load OpenSSL (libssl.so.3): <the loader's reason>". Once a load has
// succeeded, later calls succeed at once; a failed one leaves nothing loaded. Thread-safe. The
// library then stays loaded for the life of the process.
std::expected<void, std::string> load();

}  // namespace zentho::mcp::openssl
