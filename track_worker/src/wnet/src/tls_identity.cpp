/*
 * Builds the server's TLS context from the certificate and key files named in the worker's
 * context. Both files are read whole and split into PEM blocks; the certificates are put together
 * again as one chain, and the single key is loaded from its DER bytes. Any step that fails throws,
 * so a caller gets either a complete context or an error.
 */
#include <cerrno>
#include <fstream>
#include <iterator>

#include "base/digest.h"
#include "connection_io.h"
#include "worker/context.h"
#include "worker/error.h"

namespace zorvela::worker {

namespace ssl = asio::ssl;

namespace {

std::string read_identity_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno may be 0 after a failed open, and ENOENT then supplies the text.
  if (!in) throw WorkerError("failed to open file `" + path + "`", {os_error_text(errno ? errno : ENOENT)});
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw error_from_io_text(file_read_error_text(path, errno ? errno : EIO));
  return text;
}

}  // namespace

std::shared_ptr<ssl::context> wnet_tls_context(const WorkerContext& c) {
  const std::string cert_text = read_identity_file(*c.tls_cert);
  const std::string key_text = read_identity_file(*c.tls_key);
  // Blocks with other labels are left out and the file's order is kept, so the server's own
  // certificate must come first. With no certificate at all the chain stays empty and loading it
  // fails below.
  std::string chain;
  for (const auto& b : read_pem_blocks(cert_text))
    if (b.label == "CERTIFICATE")
      chain += "-----BEGIN CERTIFICATE-----\n" + base64_encode(b.der) + "\n-----END CERTIFICATE-----\n";
  std::vector<PemBlock> keys;
  for (const auto& b : read_pem_blocks(key_text))
    if (b.label == "PRIVATE KEY" || b.label == "RSA PRIVATE KEY" || b.label == "EC PRIVATE KEY") keys.push_back(b);
  if (keys.size() != 1) throw error_from_message("private key format not supported");
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx->use_certificate_chain(asio::buffer(chain), ec);
  if (ec) throw error_from_message("worker certificate is not usable: " + ec.message());
  const auto format = keys[0].label == "PRIVATE KEY" ? ssl::context::asn1 : ssl::context::asn1;
  // This label means a bare RSA key structure, which has its own loader.
  if (keys[0].label == "RSA PRIVATE KEY") ctx->use_rsa_private_key(asio::buffer(keys[0].der), format, ec);
  else ctx->use_private_key(asio::buffer(keys[0].der), format, ec);
  if (ec) throw error_from_message("unknown or invalid key format");
  // ALPN: "h2" when the client offers it, else "http/1.1".
  SSL_CTX_set_alpn_select_cb(
      ctx->native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
        // Each name follows its length in bytes, 2 for h2 and 8 for http/1.1; the order is the
        // server's preference.
        static const unsigned char ours[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        if (SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, ours, sizeof ours, in, inlen) ==
            OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_OK;
        // The handshake goes on without a chosen protocol, and serve_connection then speaks
        // HTTP/1.1.
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
  return ctx;
}

}  // namespace zorvela::worker
