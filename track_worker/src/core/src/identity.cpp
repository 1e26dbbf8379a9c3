/*
 * Creates a self-signed P-256 certificate with its key as PEM text, collects the host names and
 * addresses such a certificate can cover, and splits PEM text back into decoded blocks. The names
 * from identity_names have the form that generate_self_signed_identity takes, which sorts them
 * into IP and DNS entries. OpenSSL objects are held in owning pointers, so a throw halfway
 * releases them, and failures become a WorkerError listing the OpenSSL queue as causes.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/digest.h"
#include "worker/context.h"
#include "worker/error.h"

namespace zorvela::worker {

namespace {

// ERR_get_error removes the oldest entry from this thread's queue and returns 0 once it is empty.
// Causes therefore run oldest first, and nothing stays behind to be mixed into a later error.
WorkerError openssl_error(const std::string& what) {
  std::vector<std::string> causes;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    causes.emplace_back(buf);
  }
  return error_from_source("certificate generation failed: " + what, std::move(causes));
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to memory the BIO owns, so the text is copied out before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// PEM lines of 64 characters end with CR LF.
std::string crlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 64 + 4);
  for (char c : text) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

bool address_bytes(const std::string& name, std::string& bytes) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, name.c_str(), buf) == 1) {
    bytes.assign(reinterpret_cast<char*>(buf), 4);
    return true;
  }
  if (inet_pton(AF_INET6, name.c_str(), buf) == 1) {
    bytes.assign(reinterpret_cast<char*>(buf), 16);
    return true;
  }
  return false;
}

}  // namespace

GeneratedIdentity generate_self_signed_identity(const std::vector<std::string>& names) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw openssl_error("cannot make a P-256 key");
  X509Ptr cert(X509_new());
  if (!cert) throw openssl_error("cannot make a certificate");
  // The encoded version counts from zero, so 2 means X.509 v3, the version that allows the
  // extension added below.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) throw openssl_error("no random serial");
  serial[0] &= 0x7F;  // a positive serial
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Both dates are given with four-digit years. This setter stores years up to 2049 as UTCTime, as
  // X.509 requires, and keeps 4096 as GeneralizedTime.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1)
    throw openssl_error("cannot set the validity");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("zorvela track worker"), -1, -1, 0);
  // Issuer equals subject because the certificate is signed with its own key.
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());

  NamesPtr alt(sk_GENERAL_NAME_new_null());
  for (const auto& name : names) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    std::string bytes;
    if (address_bytes(name, bytes)) {
      ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(ip, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
      // The set0 call hands ip to gn, and the push below hands gn to the list. Freeing alt then
      // frees them together, so a separate free here would be a double free.
      GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size()));
      GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
    }
    sk_GENERAL_NAME_push(alt.get(), gn);
  }
  // Encodes the list into the certificate and leaves alt owned here. It has to come before
  // signing, because the signature covers the extensions.
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt.get(), 0, X509V3_ADD_DEFAULT) != 1)
    throw openssl_error("cannot add the subject alternative names");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw openssl_error("cannot sign the certificate");

  GeneratedIdentity out;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) throw openssl_error("cannot write the certificate");
  out.certificate_pem = crlf(bio_text(cert_bio.get()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase select unencrypted PEM, so the key can be loaded without a
  // password.
  if (PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw openssl_error("cannot write the private key");
  out.private_key_pem = crlf(bio_text(key_bio.get()));
  return out;
}

// The three loopback names are present whatever listen is. A failing getifaddrs is not an error:
// the result just lacks the interface addresses.
std::vector<std::string> identity_names(const SocketAddress& listen, bool with_interfaces) {
  std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
  if (!listen.unspecified()) names.push_back(listen.ip);
  if (with_interfaces) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        char buf[INET6_ADDRSTRLEN];
        if (a->ifa_addr->sa_family == AF_INET) {
          auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
          if (in->sin_addr.s_addr == htonl(INADDR_ANY)) continue;
          inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
          auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
          if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) continue;
          inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);  // no zone
        } else {
          continue;
        }
        names.emplace_back(buf);
      }
      freeifaddrs(list);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Text outside the blocks is skipped, and input without a BEGIN mark gives an empty vector. One
// malformed block throws, so earlier blocks are not returned either.
std::vector<PemBlock> read_pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::size_t pos = 0;
  const std::string_view begin = "-----BEGIN ", end_mark = "-----END ", dashes = "-----";
  while (true) {
    auto b = text.find(begin, pos);
    if (b == std::string_view::npos) break;
    auto label_end = text.find(dashes, b + begin.size());
    if (label_end == std::string_view::npos) throw error_from_message("malformed PEM: unterminated header");
    std::string label(text.substr(b + begin.size(), label_end - b - begin.size()));
    // The label is repeated in the end mark, so a CERTIFICATE block runs until END CERTIFICATE and
    // an END mark with another label does not close it.
    const std::string footer = std::string(end_mark) + label + std::string(dashes);
    auto body_start = label_end + dashes.size();
    auto f = text.find(footer, body_start);
    if (f == std::string_view::npos) throw error_from_message("malformed PEM: no end line for " + label);
    std::string base64;
    // Whitespace is removed before decoding, so LF and CR LF line ends give the same bytes.
    for (char c : text.substr(body_start, f - body_start))
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') base64 += c;
    PemBlock block;
    block.label = label;
    try {
      block.der = base64_decode(base64);
    } catch (const std::exception&) {
      throw error_from_message("malformed PEM: invalid base64 in " + label);
    }
    blocks.push_back(std::move(block));
    // Continuing behind the footer returns several blocks, such as a certificate chain, in the
    // order of the text.
    pos = f + footer.size();
  }
  return blocks;
}

}  // namespace zorvela::worker
