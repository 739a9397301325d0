#pragma once
// A throwaway certificate authority for TLS tests, made at test time with
// OpenSSL. Clients trust it by pointing SSL_CERT_FILE at CaFile() (the SMTP
// client loads the default verify paths, which honour that variable).

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// A server's certificate chain and private key, both PEM.
struct TlsIdentity {
  std::string certPem;
  std::string keyPem;
};

class TestCa {
 public:
  TestCa();   // makes the CA key, its certificate and a temporary directory
  ~TestCa();  // removes the directory
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // PEM file holding the CA certificate, for SSL_CERT_FILE.
  const std::string& CaFile() const { return caFile_; }

  // A server certificate signed by this CA whose subject alternative names
  // are `names`: IP addresses ("127.0.0.1", "::1") become IP entries, the
  // rest DNS entries. Valid from an hour ago until `lifetime` from now (the
  // CA's own certificate: a day from its making).
  // A client certificate (Use::Client) is for presenting to a server.
  enum class Use { Server, Client };
  TlsIdentity Issue(const std::vector<std::string>& names, std::chrono::seconds lifetime = std::chrono::hours(24),
                    Use use = Use::Server) const;

 private:
  struct Key;
  std::string dir_;
  std::string caFile_;
  std::string caCertPem_;
  std::string caKeyPem_;
};

}  // namespace testsupport
