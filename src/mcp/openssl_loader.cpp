// The OpenSSL functions this program calls (Asio's TLS streams, the server's set-up, the tests'
// client), defined here with the headers' own signatures and forwarding to the system's library
// once loaded. Nothing links libssl or libcrypto, so a function missing from the table is a link
// error: the table cannot fall behind what the build calls.
#include "mcp/openssl_loader.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/platform.hpp"

#if !defined(OPENSSL_VERSION_MAJOR) || OPENSSL_VERSION_MAJOR != 3
#error "TLS is built for OpenSSL 3: its headers' signatures and libssl.so.3 go together"
#endif

// Each function: its name, result, parameters as the headers declare them, and the arguments
// passed on. A definition that differs from the header's declaration does not compile.
// clang-format off
#define ZENTHO_OPENSSL_FUNCTIONS(F) \
    F(BIO_ctrl, long, (BIO* b, int cmd, long larg, void* parg), (b, cmd, larg, parg)) \
    F(BIO_ctrl_pending, size_t, (BIO* b), (b)) \
    F(BIO_free, int, (BIO* a), (a)) \
    F(BIO_new_bio_pair, int, (BIO** b1, size_t n1, BIO** b2, size_t n2), (b1, n1, b2, n2)) \
    F(BIO_new_mem_buf, BIO*, (const void* buf, int len), (buf, len)) \
    F(BIO_read, int, (BIO* b, void* data, int dlen), (b, data, dlen)) \
    F(BIO_write, int, (BIO* b, const void* data, int dlen), (b, data, dlen)) \
    F(ERR_clear_error, void, (), ()) \
    F(ERR_get_error, unsigned long, (), ()) \
    F(ERR_peek_error, unsigned long, (), ()) \
    F(ERR_peek_last_error, unsigned long, (), ()) \
    F(ERR_reason_error_string, const char*, (unsigned long e), (e)) \
    F(EVP_PKEY_free, void, (EVP_PKEY* pkey), (pkey)) \
    F(PEM_read_bio_PrivateKey, EVP_PKEY*, (BIO* b, EVP_PKEY** x, pem_password_cb* cb, void* u), (b, x, cb, u)) \
    F(PEM_read_bio_X509, X509*, (BIO* b, X509** x, pem_password_cb* cb, void* u), (b, x, cb, u)) \
    F(PEM_read_bio_X509_AUX, X509*, (BIO* b, X509** x, pem_password_cb* cb, void* u), (b, x, cb, u)) \
    F(SSL_CTX_check_private_key, int, (const SSL_CTX* ctx), (ctx)) \
    F(SSL_CTX_ctrl, long, (SSL_CTX* ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg)) \
    F(SSL_CTX_free, void, (SSL_CTX* ctx), (ctx)) \
    F(SSL_CTX_get_default_passwd_cb, pem_password_cb*, (SSL_CTX* ctx), (ctx)) \
    F(SSL_CTX_get_default_passwd_cb_userdata, void*, (SSL_CTX* ctx), (ctx)) \
    F(SSL_CTX_get_ex_data, void*, (const SSL_CTX* ctx, int idx), (ctx, idx)) \
    F(SSL_CTX_get_verify_callback, SSL_verify_cb, (const SSL_CTX* ctx), (ctx)) \
    F(SSL_CTX_load_verify_locations, int, (SSL_CTX* ctx, const char* f, const char* d), (ctx, f, d)) \
    F(SSL_CTX_new, SSL_CTX*, (const SSL_METHOD* method), (method)) \
    F(SSL_CTX_set_default_passwd_cb, void, (SSL_CTX* ctx, pem_password_cb* cb), (ctx, cb)) \
    F(SSL_CTX_set_default_passwd_cb_userdata, void, (SSL_CTX* ctx, void* u), (ctx, u)) \
    F(SSL_CTX_set_ex_data, int, (SSL_CTX* ctx, int idx, void* data), (ctx, idx, data)) \
    F(SSL_CTX_set_options, uint64_t, (SSL_CTX* ctx, uint64_t op), (ctx, op)) \
    F(SSL_CTX_set_verify, void, (SSL_CTX* ctx, int mode, SSL_verify_cb cb), (ctx, mode, cb)) \
    F(SSL_CTX_use_PrivateKey, int, (SSL_CTX* ctx, EVP_PKEY* pkey), (ctx, pkey)) \
    F(SSL_CTX_use_certificate, int, (SSL_CTX* ctx, X509* x), (ctx, x)) \
    F(SSL_accept, int, (SSL* ssl), (ssl)) \
    F(SSL_connect, int, (SSL* ssl), (ssl)) \
    F(SSL_ctrl, long, (SSL* ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg)) \
    F(SSL_free, void, (SSL* ssl), (ssl)) \
    F(SSL_get_error, int, (const SSL* ssl, int ret), (ssl, ret)) \
    F(SSL_get_ex_data, void*, (const SSL* ssl, int idx), (ssl, idx)) \
    F(SSL_get_shutdown, int, (const SSL* ssl), (ssl)) \
    F(SSL_new, SSL*, (SSL_CTX* ctx), (ctx)) \
    F(SSL_read, int, (SSL* ssl, void* buf, int num), (ssl, buf, num)) \
    F(SSL_set_bio, void, (SSL* ssl, BIO* rbio, BIO* wbio), (ssl, rbio, wbio)) \
    F(SSL_set_ex_data, int, (SSL* ssl, int idx, void* data), (ssl, idx, data)) \
    F(SSL_shutdown, int, (SSL* ssl), (ssl)) \
    F(SSL_write, int, (SSL* ssl, const void* buf, int num), (ssl, buf, num)) \
    F(TLS_client_method, const SSL_METHOD*, (), ()) \
    F(TLS_method, const SSL_METHOD*, (), ()) \
    F(TLS_server_method, const SSL_METHOD*, (), ()) \
    F(X509_free, void, (X509* x), (x)) \
    F(d2i_PrivateKey_bio, EVP_PKEY*, (BIO* b, EVP_PKEY** x), (b, x))
// clang-format on

#define ZENTHO_TEXT(x) #x
#define ZENTHO_VALUE_TEXT(x) ZENTHO_TEXT(x)

namespace zentho::mcp::openssl {

const char* const kLibrary = "libssl.so." ZENTHO_VALUE_TEXT(OPENSSL_SHLIB_VERSION);

namespace {

// The library's functions, one pointer each, set once by a load and never changed after.
struct Functions {
#define ZENTHO_POINTER(name, result, parameters, arguments) decltype(&::name) name = nullptr;
    ZENTHO_OPENSSL_FUNCTIONS(ZENTHO_POINTER)
#undef ZENTHO_POINTER
};

Functions functions;
std::atomic<bool> loaded{false};
std::mutex loading;

std::expected<void, std::string> load_locked() {
    const auto fail = [](std::string reason) {
        return std::unexpected("could not load OpenSSL (" + std::string(kLibrary) +
                               "): " + std::move(reason));
    };
    auto library = platform::open_library(kLibrary);
    if (!library) return fail(std::move(library.error().os_message));

    Functions found;
    const std::array slots{
#define ZENTHO_SLOT(name, result, parameters, arguments) \
    std::pair{#name, reinterpret_cast<void**>(&found.name)},
        ZENTHO_OPENSSL_FUNCTIONS(ZENTHO_SLOT)
#undef ZENTHO_SLOT
    };
    for (const auto& [name, slot] : slots) {
        *slot = platform::find_symbol(*library, name);
        if (!*slot) {
            platform::close_library(*library);
            return fail(std::string("it has no function ") + name);
        }
    }
    // Never unloaded: OpenSSL keeps state and exit handlers of its own in it.
    functions = found;
    loaded.store(true, std::memory_order_release);
    return {};
}

// The loaded functions. A call before any load loads the library then, so code that sets up TLS
// of its own (the tests' client) need not know of loading. The server's set-up loads first and
// reports a failure; here no caller could, so a library that cannot be loaded ends the process
// with the reason rather than a jump through a null pointer.
const Functions& loaded_functions() {
    if (!loaded.load(std::memory_order_acquire)) {
        if (auto outcome = load(); !outcome) {
            std::fprintf(stderr, "%s\n", outcome.error().c_str());
            std::abort();
        }
    }
    return functions;
}

}  // namespace

std::expected<void, std::string> load() {
    if (loaded.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(loading);
    if (loaded.load(std::memory_order_relaxed)) return {};
    return load_locked();
}

}  // namespace zentho::mcp::openssl

extern "C" {
#define ZENTHO_FORWARD(name, result, parameters, arguments)             \
    result name parameters {                                            \
        return zentho::mcp::openssl::loaded_functions().name arguments; \
    }
ZENTHO_OPENSSL_FUNCTIONS(ZENTHO_FORWARD)
#undef ZENTHO_FORWARD
}
