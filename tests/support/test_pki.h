// Certificates made in memory for tests of TLS: a CA and server certificates it signs, with
// chosen names and validity, so a test can present a trusted, an untrusted, a wrong-name or an
// expired certificate without touching the file system. Values are plain PEM text.
#pragma once

#include <string>
#include <vector>

namespace mail {

struct TestIdentity {
  std::string certPem;
  std::string keyPem;
};

// A self-signed CA certificate (P-256 key).
TestIdentity makeTestCa(const std::string& commonName);

struct LeafOptions {
  std::vector<std::string> dnsNames;  // subjectAltName DNS entries
  std::vector<std::string> ips;       // subjectAltName IP entries ("127.0.0.1", "::1")
  long notBeforeDays = -1;            // relative to now
  long notAfterDays = 1;
};

// A server certificate signed by ca.
TestIdentity makeTestLeaf(const TestIdentity& ca, const LeafOptions& options);

}  // namespace mail
