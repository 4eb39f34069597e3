// The trust anchors and the OpenSSL client settings shared by every TLS client.
#include "ty/networking/tls_config.hpp"

#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "c_handle.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::networking {
namespace {

using X509Ptr = detail::CHandle<X509, X509_free>;
using BioPtr = detail::CHandle<BIO, BIO_free>;
using StorePtr = detail::CHandle<X509_STORE, X509_STORE_free>;

// OPENSSL_free is a macro; this gives it an address.
void openssl_free(void* p) {
  OPENSSL_free(p);
}
template <typename T>
using OpenSslText = detail::CHandle<T, openssl_free>;

std::string subject_text(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return {};
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Every certificate section of a PEM text, in order. Sections of other kinds
// and sections whose content does not decode are skipped.
std::vector<X509Ptr> certificates_in_pem(const std::string& text) {
  std::vector<X509Ptr> certificates;
  BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!in) return certificates;
  for (;;) {
    const std::size_t before = BIO_pending(in.get());
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long length = 0;
    const int ok = PEM_read_bio(in.get(), &raw_name, &raw_header, &raw_data, &length);
    OpenSslText<char> name(raw_name);
    OpenSslText<char> header(raw_header);
    OpenSslText<unsigned char> data(raw_data);
    if (ok == 1) {
      if (std::strcmp(name.get(), PEM_STRING_X509) == 0) {
        const unsigned char* cursor = data.get();
        X509Ptr cert(d2i_X509(nullptr, &cursor, length));
        if (cert && cursor == data.get() + length) certificates.push_back(std::move(cert));
      }
      continue;
    }
    // A malformed section is skipped; stop at the end of the text or when
    // the reader made no progress.
    const std::size_t after = BIO_pending(in.get());
    if (after == 0 || after >= before) break;
  }
  ERR_clear_error();
  return certificates;
}

// The system's root certificates, read once from its default bundle file
// (SSL_CERT_FILE when set). Every context then gets them without parsing the
// bundle again.
std::vector<X509Ptr> load_system_roots() {
  std::vector<X509Ptr> roots;
  StorePtr store(X509_STORE_new());
  X509_LOOKUP* lookup = store ? X509_STORE_add_lookup(store.get(), X509_LOOKUP_file()) : nullptr;
  if (lookup != nullptr && X509_LOOKUP_load_file(lookup, nullptr, X509_FILETYPE_DEFAULT) == 1) {
    STACK_OF(X509)* all = X509_STORE_get1_all_certs(store.get());
    while (all != nullptr && sk_X509_num(all) > 0) roots.emplace_back(sk_X509_shift(all));
    sk_X509_free(all);
  }
  ERR_clear_error();
  return roots;
}

}  // namespace

struct TlsConfig::Anchors {
  std::vector<X509Ptr> system_roots;
  std::vector<X509Ptr> certificates;
  std::vector<TrustAnchorInfo> info;
};

TlsConfig::TlsConfig() {
  auto anchors = std::make_shared<Anchors>();
  anchors->system_roots = load_system_roots();
  anchors_ = std::move(anchors);
}

TlsConfig::TlsConfig(const LocalCaFile& local_ca) {
  auto anchors = std::make_shared<Anchors>();
  anchors->system_roots = load_system_roots();
  for (auto& cert : certificates_in_pem(local_ca.text)) {
    TrustAnchorInfo info{local_ca.path.string(), subject_text(cert.get())};
    core::log_info("security", "extra trusted CA certificate added",
                   {{"path", info.path},
                    {"subject", info.subject},
                    {"source", local_ca.from_environment ? "environment" : "working directory"}});
    anchors->info.push_back(std::move(info));
    anchors->certificates.push_back(std::move(cert));
  }
  anchors_ = std::move(anchors);
}

bool TlsConfig::add_trust_anchors(SSL_CTX* ctx) const {
  X509_STORE* store = ctx != nullptr ? SSL_CTX_get_cert_store(ctx) : nullptr;
  if (store == nullptr) return false;
  // The store takes its own reference to each certificate; one it refuses
  // (or already holds) is passed over.
  for (const auto& cert : anchors_->system_roots) X509_STORE_add_cert(store, cert.get());
  for (const auto& cert : anchors_->certificates) X509_STORE_add_cert(store, cert.get());
  // The system's hashed certificate directory (SSL_CERT_DIR when set), looked
  // up on demand, for roots that the bundle file does not hold.
  X509_LOOKUP* directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (directory != nullptr) {
    X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT);
  }
  ERR_clear_error();
  return true;
}

bool TlsConfig::configure_client_context(SSL_CTX* ctx) const {
  if (!add_trust_anchors(ctx)) return false;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    return false;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return true;
}

const std::vector<TrustAnchorInfo>& TlsConfig::extra_anchors() const {
  return anchors_->info;
}

std::shared_ptr<const TlsConfig> build_tls_client_config(const LocalCaSources& sources) {
  if (auto local_ca = load_local_ca(sources)) {
    return std::make_shared<const TlsConfig>(*local_ca);
  }
  return std::make_shared<const TlsConfig>();
}

bool set_peer_host(SSL* ssl, std::string_view host) {
  if (ssl == nullptr || host.empty()) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string name(host);
  unsigned char address[16];
  const bool is_ip = inet_pton(AF_INET, name.c_str(), address) == 1 ||
                     inet_pton(AF_INET6, name.c_str(), address) == 1;
  bool ok = false;
  if (is_ip) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace ty::networking
