#pragma once
// A certificate authority made for one test run: an EC P-256 CA and server
// certificates issued by it, kept in memory and written as PEM files to a
// private temporary directory that is removed with the object.
#include <filesystem>
#include <string>
#include <vector>

namespace ty::testing {

// A certificate and its private key, as PEM text and as files.
struct TlsCredentials {
  std::string certificate_pem;
  std::string private_key_pem;
  std::filesystem::path certificate_path;
  std::filesystem::path private_key_path;
};

class TestCertificateAuthority {
 public:
  // Makes the CA key and its self-signed certificate (valid from an hour ago
  // for two days) and writes "ca.crt" into a new private directory.
  // Throws std::runtime_error when OpenSSL or the file system fails.
  explicit TestCertificateAuthority(std::string common_name = "Tessary Test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  const std::string& certificate_pem() const { return ca_.certificate_pem; }
  const std::filesystem::path& certificate_path() const { return ca_.certificate_path; }
  // The private directory (mode 0700) that holds the files of this CA.
  const std::filesystem::path& directory() const { return directory_; }

  // Issues a server certificate with the given DNS names and IP addresses as
  // subject alternative names and writes "<stem>.crt" and "<stem>.key".
  TlsCredentials issue_server_certificate(std::vector<std::string> dns_names = {"localhost"},
                                          std::vector<std::string> ip_addresses = {"127.0.0.1"},
                                          const std::string& file_stem = "server") const;

 private:
  std::filesystem::path directory_;
  TlsCredentials ca_;
};

}  // namespace ty::testing
