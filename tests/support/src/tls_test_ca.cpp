/*
 * Builds a small certificate chain with OpenSSL: a self-signed CA in the constructor, then server
 * certificates signed with the CA key. Both kinds start from the same template, which sets serial,
 * validity, public key and subject; the caller then adds issuer and extensions and signs last.
 * Results are turned into PEM text and written to the object's directory. Failed checks throw, and
 * the smart pointers release the OpenSSL objects on the way out.
 */
#include "ty/testing/tls_test_ca.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tls_openssl_handles.hpp"

namespace ty::testing {
namespace {

using detail::BioPtr;
using detail::CertPtr;
using detail::KeyPtr;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

KeyPtr generate_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names issuer and subject so that values such as "hash" and "keyid:always" can be
  // computed from the two certificates. For the CA itself both are the same certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "bad extension");
  // X509_add_ext stores a copy, so ext is freed here whatever the result, and the result is
  // checked only after that to keep a throw from leaking it.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok == 1, "cannot add extension");
}

CertPtr new_certificate(EVP_PKEY* key, const std::string& common_name) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new failed");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clears the top bit of the random serial, so a first byte of 0xFF becomes 0x7F and the number
  // fits in 127 bits.
  serial[0] &= 0x7F;
  std::unique_ptr<BIGNUM, detail::FreeWith<BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  check(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");
  // Both offsets are seconds from now. Starting 3600 seconds back tolerates a verifier whose clock
  // is slightly behind; the end lies 2 * 24 * 3600 = 172800 seconds ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  // This pointer belongs to the certificate, so the entries added below change the certificate
  // directly and the name must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Tessary tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

std::string to_pem(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  check(out && PEM_write_bio_X509(out.get(), cert) == 1, "PEM write");
  char* data = nullptr;
  // data points into memory owned by the BIO, so the text is copied into a string before out is
  // destroyed.
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string to_pem(EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  check(out && PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM write");
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void write_private_file(const std::filesystem::path& path, const std::string& text) {
  // The mode limits a newly created file to its owner; a file already there is emptied and keeps
  // its mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "cannot create file");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      check(false, "cannot write file");
    }
    // write may accept fewer bytes than asked, so the loop goes on from the first unwritten byte.
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

// The CA keeps its key as PEM text and parses it back when it issues a
// certificate, so that the public class needs no OpenSSL types.
TestCertificateAuthority::TestCertificateAuthority(std::string common_name) {
  std::string pattern = (std::filesystem::temp_directory_path() / "ty-tls-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "cannot create temporary directory");
  directory_ = pattern;

  KeyPtr key = generate_key();
  CertPtr cert = new_certificate(key.get(), common_name);
  // Issuer equal to subject, together with a signature by its own key, makes this certificate
  // self-signed.
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1, "issuer");
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The hash is taken from the public key, which new_certificate has already set. Server
  // certificates later refer to this identifier through "keyid:always".
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // The signature covers the names and extensions, so anything changed after this point would
  // invalidate it.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  ca_.certificate_pem = to_pem(cert.get());
  ca_.private_key_pem = to_pem(key.get());
  ca_.certificate_path = directory_ / "ca.crt";
  ca_.private_key_path = directory_ / "ca.key";
  write_private_file(ca_.certificate_path, ca_.certificate_pem);
  write_private_file(ca_.private_key_path, ca_.private_key_pem);
}

TestCertificateAuthority::~TestCertificateAuthority() {
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

TlsCredentials TestCertificateAuthority::issue_server_certificate(
    std::vector<std::string> dns_names, std::vector<std::string> ip_addresses,
    const std::string& file_stem) const {
  BioPtr ca_cert_in(
      BIO_new_mem_buf(ca_.certificate_pem.data(), static_cast<int>(ca_.certificate_pem.size())));
  CertPtr ca_cert(PEM_read_bio_X509(ca_cert_in.get(), nullptr, nullptr, nullptr));
  BioPtr ca_key_in(
      BIO_new_mem_buf(ca_.private_key_pem.data(), static_cast<int>(ca_.private_key_pem.size())));
  KeyPtr ca_key(PEM_read_bio_PrivateKey(ca_key_in.get(), nullptr, nullptr, nullptr));
  check(ca_cert && ca_key, "cannot read the CA back");

  KeyPtr key = generate_key();
  // The first DNS name becomes the common name, else the first address, else "server"; the default
  // arguments give "localhost".
  const std::string common_name =
      !dns_names.empty() ? dns_names.front()
                         : (!ip_addresses.empty() ? ip_addresses.front() : std::string("server"));
  CertPtr cert = new_certificate(key.get(), common_name);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get())) == 1, "issuer");
  add_extension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  // Copies the key identifier from the CA certificate and fails if it cannot, so the CA must carry
  // its subject key identifier.
  add_extension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  std::string alt_names;
  for (const auto& name : dns_names) alt_names += (alt_names.empty() ? "" : ",") + ("DNS:" + name);
  for (const auto& ip : ip_addresses) alt_names += (alt_names.empty() ? "" : ",") + ("IP:" + ip);
  if (!alt_names.empty()) add_extension(cert.get(), ca_cert.get(), NID_subject_alt_name, alt_names);
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signing");

  TlsCredentials credentials;
  credentials.certificate_pem = to_pem(cert.get());
  credentials.private_key_pem = to_pem(key.get());
  // The stem alone decides the file names, so issuing twice with the same stem overwrites the
  // earlier pair on disk, while the returned PEM text of the first stays as it was.
  credentials.certificate_path = directory_ / (file_stem + ".crt");
  credentials.private_key_path = directory_ / (file_stem + ".key");
  write_private_file(credentials.certificate_path, credentials.certificate_pem);
  write_private_file(credentials.private_key_path, credentials.private_key_pem);
  return credentials;
}

}  // namespace ty::testing
