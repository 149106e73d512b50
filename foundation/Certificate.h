// A new RSA key with a self-signed server certificate or a certificate signing request for
// it, both written as PEM files, for the HTTPS listener. Used by quorvane-certgen only.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace qv2 {

// A host name fit for a subjectAltName DNS entry: not empty, printable ASCII without
// blanks and without ",".
bool isAcceptableDnsName(std::string_view name);

// The most days a certificate issued at now may be valid: its notAfter stays within the
// year 9999, the last one X.509 times can express.
std::uint64_t maxValidityDays(std::time_t now);

// The two paths name the same file (the same target once resolved, or the same inode).
bool isSameOutputFile(const std::string& first, const std::string& second);

// Generates a 4096-bit RSA key of three primes (exponent 65537) and, with request false, a
// self-signed X.509 v3 certificate valid for validityDays from now, or with request true a
// certificate signing request, both signed with SHA-512. The subject is CN = commonName,
// then O, OU, emailAddress, C, ST, L for every non-empty field (UTF-8); issuer = subject.
// subjectAltName holds DNS:commonName, DNS: each domain, IP: each address (IPv4 or IPv6
// text) in that order; a certificate also gets basicConstraints CA:TRUE, both get keyUsage
// (digitalSignature, keyEncipherment, keyCertSign) and extendedKeyUsage serverAuth.
// The key file gets mode 0600, the certificate file 0644 (less the umask). Each is written
// to a new file beside its target and renamed over it once both are complete, so a failure
// leaves whatever existed under the two names untouched and nothing of its own behind.
// True when both files were written. False when an input is refused (a name that is not an
// acceptable DNS name, an address that is no IP address, validity 0 or beyond the year
// 9999 for a certificate, both paths naming one file) or any step failed; reason then says
// why when given. Blocks for the key generation (about a second). Any thread.
bool createCertificate(const std::string& commonName, const std::string& organization,
                       const std::string& organizationalUnit, const std::string& emailAddress,
                       const std::string& country, const std::string& state, const std::string& locality,
                       const std::vector<std::string>& domains, const std::vector<std::string>& addresses,
                       std::uint64_t validityDays, bool request, const std::string& certificateFile,
                       const std::string& keyFile, std::string* reason = nullptr);

} // namespace qv2
