/*
 * Generates an RSA key with either a self-signed certificate or a signing request for it, and
 * stores both as PEM files. createCertificate runs the steps in order: check the inputs, build
 * subject, key and certificate, sign, encode in memory, write temporary files beside the targets
 * and rename them into place. The helpers report through one Failure object, which fills the
 * caller's reason and empties OpenSSL's error queue. The longer-lived OpenSSL objects sit in smart
 * pointers, so an early return frees them.
 */
#include "foundation/Certificate.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qv2 {

namespace certificateWriter {

// 9999-12-31T23:59:59Z.
constexpr std::time_t lastExpressibleSecond = 253402300799;
constexpr std::uint64_t secondsPerDay = 86400;

// Makes a deleter type out of an OpenSSL free function. The function is part of the type, so the
// deleter holds no state and the pointers need no function pointer at run time.
template <auto release>
struct Release {
    template <class T>
    void operator()(T* object) const { release(object); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, Release<EVP_PKEY_free>>;
using KeyContextPointer = std::unique_ptr<EVP_PKEY_CTX, Release<EVP_PKEY_CTX_free>>;
using CertificatePointer = std::unique_ptr<X509, Release<X509_free>>;
using RequestPointer = std::unique_ptr<X509_REQ, Release<X509_REQ_free>>;
using NamePointer = std::unique_ptr<X509_NAME, Release<X509_NAME_free>>;
using ExtensionPointer = std::unique_ptr<X509_EXTENSION, Release<X509_EXTENSION_free>>;
using GeneralNamesPointer = std::unique_ptr<GENERAL_NAMES, Release<GENERAL_NAMES_free>>;
using BioPointer = std::unique_ptr<BIO, Release<BIO_free_all>>;
using BignumPointer = std::unique_ptr<BIGNUM, Release<BN_free>>;

// Frees the list together with the extensions in it; freeing the stack alone would leak them.
// addExtensions relies on this when it hands extensions over.
struct ExtensionListRelease {
    void operator()(STACK_OF(X509_EXTENSION) * list) const { sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free); }
};
using ExtensionListPointer = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionListRelease>;

// Records why the call fails; always false, for "return fail(...)".
class Failure {
public:
    // The reason may be null, when the caller wants only the result. The string is not copied, so
    // it must outlive this object.
    explicit Failure(std::string* reason) : reason(reason) {}
    bool operator()(const std::string& text) const
    {
        if (reason)
            *reason = text;
        // Leaves no error in the thread's queue that a later failure could report as its own.
        ERR_clear_error();
        return false;
    }
    // The text with what OpenSSL said last.
    bool withLibraryError(const std::string& text) const
    {
        // Read before the call below empties the queue. The lookup gives null when the queue is
        // empty or the code has no text.
        const char* why = ERR_reason_error_string(ERR_peek_last_error());
        return (*this)(text + ": " + (why ? why : "unknown error"));
    }

private:
    std::string* reason;
};

// Subject fields in the order they are added; CN is always there.
struct SubjectField {
    const char* key;
    // A reference, so the string must outlive the field; in createCertificate these are the
    // function's own parameters.
    const std::string& value;
};

bool addNameEntries(X509_NAME* name, const SubjectField* fields, std::size_t count, const Failure& fail)
{
    for (std::size_t i = 0; i < count; ++i) {
        const SubjectField& field = fields[i];
        // Index 0 is the common name and is never skipped; an optional field left empty is omitted
        // instead of being added blank.
        if (i > 0 && field.value.empty())
            continue;
        const auto* bytes = reinterpret_cast<const unsigned char*>(field.value.data());
        // Position -1 with set 0 appends each field as a component of its own, so the array order
        // becomes the order in the name. OpenSSL also applies its length limits here: a country
        // "DE" passes, "DEU" is refused.
        if (X509_NAME_add_entry_by_txt(name, field.key, MBSTRING_UTF8, bytes, static_cast<int>(field.value.size()), -1,
                                       0) != 1)
            return fail.withLibraryError(std::string("Subject field ") + field.key + " = \"" + field.value
                                         + "\" refused");
    }
    return true;
}

bool pushDnsName(GENERAL_NAMES* names, const std::string& text)
{
    GENERAL_NAME* entry = GENERAL_NAME_new();
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    // Both allocations are checked together; the free functions accept null, so one branch cleans
    // up whichever of them succeeded.
    if (!entry || !value || ASN1_STRING_set(value, text.data(), static_cast<int>(text.size())) != 1) {
        ASN1_IA5STRING_free(value);
        GENERAL_NAME_free(entry);
        return false;
    }
    // From here the entry owns the value, so freeing the entry frees both; freeing the value as
    // well would be a double free.
    GENERAL_NAME_set0_value(entry, GEN_DNS, value);
    // The list takes the entry over only when the push succeeds.
    if (sk_GENERAL_NAME_push(names, entry) <= 0) {
        GENERAL_NAME_free(entry);
        return false;
    }
    return true;
}

// The address bytes of an IPv4 or IPv6 text, empty when it is neither.
std::string addressBytes(const std::string& text)
{
    unsigned char bytes[16];
    if (text.find('\0') != std::string::npos)
        return {};
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return std::string(reinterpret_cast<char*>(bytes), 4);
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1)
        return std::string(reinterpret_cast<char*>(bytes), 16);
    return {};
}

// Ownership moves as in pushDnsName. The value is the raw address in network byte order, not its
// text.
bool pushAddress(GENERAL_NAMES* names, const std::string& bytes)
{
    GENERAL_NAME* entry = GENERAL_NAME_new();
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (!entry || !value || ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(bytes.data()),
                                                  static_cast<int>(bytes.size())) != 1) {
        ASN1_OCTET_STRING_free(value);
        GENERAL_NAME_free(entry);
        return false;
    }
    GENERAL_NAME_set0_value(entry, GEN_IPADD, value);
    if (sk_GENERAL_NAME_push(names, entry) <= 0) {
        GENERAL_NAME_free(entry);
        return false;
    }
    return true;
}

// subjectAltName built entry by entry: a value can never add entries of its own.
ExtensionPointer alternativeNames(const std::string& commonName, const std::vector<std::string>& domains,
                                  const std::vector<std::string>& addresses)
{
    GeneralNamesPointer names(GENERAL_NAMES_new());
    // The common name is listed too, because TLS clients commonly match the host against these
    // names and not against the subject. Duplicates are kept: a domain equal to the common name
    // appears twice.
    if (!names || !pushDnsName(names.get(), commonName))
        return nullptr;
    for (const std::string& domain : domains)
        if (!pushDnsName(names.get(), domain))
            return nullptr;
    // checkInputs has already refused texts that are no address, so the bytes are not empty here.
    for (const std::string& address : addresses)
        if (!pushAddress(names.get(), addressBytes(address)))
            return nullptr;
    // The 0 marks the extension as not critical. The names are encoded into the extension, so the
    // list may be freed on return.
    return ExtensionPointer(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
}

KeyPointer generateKey()
{
    KeyContextPointer context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0)
        return nullptr;
    unsigned int bits = 4096;
    unsigned int primes = 3;
    // The parameters hold pointers to bits and primes, so both must live until they are set below.
    // Three primes share the 4096 bits, about 1365 each, which makes private key operations faster
    // than with two.
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits),
        OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_PRIMES, &primes),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* key = nullptr;
    // OpenSSL signals failure with 0 or a negative number, hence the comparison with <= 0.
    if (EVP_PKEY_CTX_set_params(context.get(), parameters) <= 0 || EVP_PKEY_generate(context.get(), &key) <= 0)
        return nullptr;
    return KeyPointer(key);
}

// A positive serial of 127 random bits whose top bit is set, so it is never 0 and always
// 16 bytes long.
bool setRandomSerial(X509* certificate)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    // A first byte of 0x00 becomes 0x40 and 0xFF becomes 0x7F. With the sign bit clear, DER needs
    // no extra zero byte in front.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x40);
    BignumPointer number(BN_bin2bn(bytes, sizeof bytes, nullptr));
    // Written into the serial that the certificate already owns, so there is nothing to hand over
    // or free.
    return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr;
}

// The PEM text a writer puts into a memory sink; false when it fails.
template <class Write>
bool pemText(std::string& out, Write write)
{
    BioPointer sink(BIO_new(BIO_s_mem()));
    if (!sink || !write(sink.get()))
        return false;
    BUF_MEM* buffer = nullptr;
    // The buffer still belongs to the sink, so its content must be copied before the sink is
    // destroyed.
    BIO_get_mem_ptr(sink.get(), &buffer);
    if (!buffer)
        return false;
    out.assign(buffer->data, buffer->length);
    // The text may be a private key, so it is wiped before the sink frees the memory.
    OPENSSL_cleanse(buffer->data, buffer->length);
    return true;
}

std::string systemError(const std::string& path)
{
    // Reads errno, so nothing that may change it can come between the failed call and this one.
    // The message names the target, not the temporary file.
    return "Could not write \"" + path + "\": " + std::strerror(errno);
}

// Writes text to a new file beside path (created with mode, less the umask) and syncs it.
// Returns the new file's name, or "" with the reason set and nothing left behind.
std::string writeBeside(const std::string& path, const std::string& text, mode_t mode, const Failure& fail)
{
    // The counter keeps threads of this process apart and the process id keeps processes apart:
    // "key.pem" may become "key.pem.new-4711-0".
    static std::atomic<unsigned> counter{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        // O_EXCL refuses a name that exists, even as a dangling link, so no other file is opened
        // or cut short. Being in the target's directory lets the later rename swap the file in one
        // step.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        // Only a name already taken is worth another try, up to 16 in all.
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        fail(systemError(path));
        return {};
    }
    int error = 0;
    // A short write goes on from where it stopped, and EINTR leaves error at 0 and so repeats. A
    // result of 0 counts as EIO, as it could otherwise loop forever.
    for (std::size_t done = 0; error == 0 && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n == 0)
            error = EIO;
        else if (errno != EINTR)
            error = errno;
    }
    // Synced before the caller renames it, so that a crash does not leave the final name on a file
    // whose data never reached the disk.
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    // Closed even after an error, and the first error is the one kept. close itself may report a
    // delayed write failure.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        // close may have changed errno, and systemError reads it.
        errno = error;
        fail(systemError(path));
        ::unlink(temporary.c_str());
        return {};
    }
    return temporary;
}

// An output path that exists must be a regular file (through a link), never a directory.
bool usableTarget(const std::string& path, const Failure& fail)
{
    if (path.empty())
        return fail("Output file name is empty");
    struct stat info;
    // A path that does not exist passes. A device such as /dev/null must not, since the rename
    // would put a plain file in its place.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return fail("\"" + path + "\" exists and is no regular file");
    return true;
}

bool checkInputs(const std::string& commonName, const std::vector<std::string>& domains,
                 const std::vector<std::string>& addresses, std::uint64_t validityDays, bool request,
                 const std::string& certificateFile, const std::string& keyFile, std::time_t now,
                 const Failure& fail)
{
    // All checks come before the slow key generation and before any file is created, so a refusal
    // here leaves nothing to undo.
    if (!isAcceptableDnsName(commonName))
        return fail("Common name \"" + commonName + "\" is no host name");
    for (const std::string& domain : domains)
        if (!isAcceptableDnsName(domain))
            return fail("Domain name \"" + domain + "\" is no host name");
    for (const std::string& address : addresses)
        if (addressBytes(address).empty())
            return fail("\"" + address + "\" is no IP address");
    // A request carries no validity, so the days are ignored for it. The upper limit also keeps
    // the later cast to int in range: counted from second 0 it is 2932896 days.
    if (!request && (validityDays == 0 || validityDays > maxValidityDays(now)))
        return fail("Validity of " + std::to_string(validityDays) + " days is out of range");
    if (!usableTarget(certificateFile, fail) || !usableTarget(keyFile, fail))
        return false;
    // With one shared target, the second rename would replace the key with the certificate.
    if (isSameOutputFile(certificateFile, keyFile))
        return fail("Certificate and key must go to different files");
    return true;
}

// Adds the extensions: subjectAltName, basicConstraints (certificate only), keyUsage and
// extendedKeyUsage to the certificate, all but basicConstraints to requested.
bool addExtensions(X509* certificate, STACK_OF(X509_EXTENSION) * requested, ExtensionPointer names, bool request,
                   const Failure& fail)
{
    struct Fixed {
        int nid;
        const char* value;
        bool certificateOnly;
    };
    // "CA:TRUE" goes with keyCertSign and lets the self-signed certificate act as its own issuer.
    // It is left out of a request.
    static const Fixed fixed[] = {
        {NID_basic_constraints, "CA:TRUE", true},
        {NID_key_usage, "digitalSignature, keyEncipherment, keyCertSign", false},
        {NID_ext_key_usage, "serverAuth", false},
    };
    // A null from alternativeNames is caught here, so the caller can pass its result straight on.
    if (!names)
        return fail.withLibraryError("Subject alternative names could not be built");
    std::vector<ExtensionPointer> extensions;
    extensions.push_back(std::move(names));
    for (const Fixed& row : fixed) {
        if (row.certificateOnly && request)
            continue;
        ExtensionPointer extension(X509V3_EXT_nconf_nid(nullptr, nullptr, row.nid, row.value));
        if (!extension)
            return fail.withLibraryError(std::string("Extension ") + OBJ_nid2sn(row.nid) + " could not be built");
        extensions.push_back(std::move(extension));
    }
    for (ExtensionPointer& extension : extensions) {
        // X509_add_ext stores a copy, so the extension still belongs to the vector and can go into
        // the requested list as well.
        if (X509_add_ext(certificate, extension.get(), -1) != 1)
            return fail.withLibraryError("Extension could not be added");
        if (OBJ_obj2nid(X509_EXTENSION_get_object(extension.get())) == NID_basic_constraints)
            continue;
        // The list stores the pointer itself. The vector lets go only after the push has
        // succeeded; releasing earlier would leak on failure, and not at all would free it twice.
        if (sk_X509_EXTENSION_push(requested, extension.get()) <= 0)
            return fail.withLibraryError("Extension could not be added");
        extension.release();
    }
    return true;
}

} // namespace certificateWriter

bool isAcceptableDnsName(std::string_view name)
{
    if (name.empty())
        return false;
    // A screen of characters, not a full host name check: "*.local" passes, "a b" and "a,b" do
    // not. Bytes above 0x7F fail whether char is signed (negative, so below the space) or
    // unsigned.
    for (const char c : name)
        if (c <= ' ' || c >= 0x7F || c == ',')
            return false;
    return true;
}

std::uint64_t maxValidityDays(std::time_t now)
{
    using namespace certificateWriter;
    // Rounds down, so one and a half days left give 1 and the end stays within the limit. The test
    // for 0 comes first because a negative difference would turn into a huge unsigned number.
    return now >= lastExpressibleSecond ? 0 : static_cast<std::uint64_t>(lastExpressibleSecond - now) / secondsPerDay;
}

bool isSameOutputFile(const std::string& first, const std::string& second)
{
    // Absolute first: a relative path that does not exist yet stays relative otherwise,
    // and "x" would differ from "./x".
    const auto resolve = [](const std::string& path, bool& ok) {
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(path, error);
        // Resolves links in the part of the path that exists and keeps the rest, so output files
        // not yet created can be compared too.
        const std::filesystem::path resolved = error ? absolute : std::filesystem::weakly_canonical(absolute, error);
        ok = !error;
        return resolved.lexically_normal();
    };
    bool resolvedA = false;
    bool resolvedB = false;
    // The comparison stands first because it sets both flags. They are needed since two paths that
    // failed to resolve could compare equal.
    if (resolve(first, resolvedA) == resolve(second, resolvedB) && resolvedA && resolvedB)
        return true;
    // Hard links have different paths but share device and inode; this needs both files to exist.
    struct stat one;
    struct stat two;
    return ::stat(first.c_str(), &one) == 0 && ::stat(second.c_str(), &two) == 0 && one.st_dev == two.st_dev &&
           one.st_ino == two.st_ino;
}

bool createCertificate(const std::string& commonName, const std::string& organization,
                       const std::string& organizationalUnit, const std::string& emailAddress,
                       const std::string& country, const std::string& state, const std::string& locality,
                       const std::vector<std::string>& domains, const std::vector<std::string>& addresses,
                       std::uint64_t validityDays, bool request, const std::string& certificateFile,
                       const std::string& keyFile, std::string* reason)
{
    using namespace certificateWriter;
    const Failure fail(reason);
    // Errors left in the thread's queue by earlier work would otherwise show up in this call's
    // reason.
    ERR_clear_error();
    // One instant for the check and both times, so the validity is exactly whole days.
    std::time_t now = std::time(nullptr);
    if (!checkInputs(commonName, domains, addresses, validityDays, request, certificateFile, keyFile, now, fail))
        return false;

    // addNameEntries relies on the common name being first.
    const SubjectField subject[] = {{"CN", commonName},         {"O", organization}, {"OU", organizationalUnit},
                                    {"emailAddress", emailAddress}, {"C", country},      {"ST", state},
                                    {"L", locality}};
    NamePointer name(X509_NAME_new());
    if (!name)
        return fail.withLibraryError("Subject could not be built");
    if (!addNameEntries(name.get(), subject, std::size(subject), fail))
        return false;

    const KeyPointer key = generateKey();
    if (!key)
        return fail.withLibraryError("RSA key could not be generated");

    // The certificate carries subject, key and extensions; a request is derived from it.
    CertificatePointer certificate(X509_new());
    ExtensionListPointer requested(sk_X509_EXTENSION_new_null());
    // Version 2 is the encoded number for X.509 v3, which extensions require. Issuer and subject
    // are the same name, as the certificate is signed with its own key. A request gets 0 days,
    // because its validity is not carried over.
    if (!certificate || !requested || X509_set_version(certificate.get(), 2) != 1
        || !setRandomSerial(certificate.get()) || !X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, 0, &now)
        || !X509_time_adj_ex(X509_getm_notAfter(certificate.get()), static_cast<int>(request ? 0 : validityDays), 0,
                             &now)
        || X509_set_issuer_name(certificate.get(), name.get()) != 1
        || X509_set_subject_name(certificate.get(), name.get()) != 1
        || X509_set_pubkey(certificate.get(), key.get()) != 1)
        return fail.withLibraryError("Certificate could not be built");
    if (!addExtensions(certificate.get(), requested.get(), alternativeNames(commonName, domains, addresses), request,
                       fail))
        return false;

    std::string keyText;
    std::string certificateText;
    bool signedAndWritten = false;
    if (request) {
        // The conversion takes over subject and public key but not the extensions, so these are
        // added from the requested list before signing.
        RequestPointer signingRequest(X509_to_X509_REQ(certificate.get(), nullptr, nullptr));
        signedAndWritten = signingRequest && X509_REQ_add_extensions(signingRequest.get(), requested.get()) == 1
                           && X509_REQ_sign(signingRequest.get(), key.get(), EVP_sha512()) > 0
                           && pemText(certificateText, [&](BIO* sink) {
                                  return PEM_write_bio_X509_REQ(sink, signingRequest.get()) == 1;
                              });
    } else {
        // Signing comes after the last change, since the signature covers all fields set above.
        // The result is the signature's length, so success is any number above 0.
        signedAndWritten = X509_sign(certificate.get(), key.get(), EVP_sha512()) > 0
                           && pemText(certificateText, [&](BIO* sink) {
                                  return PEM_write_bio_X509(sink, certificate.get()) == 1;
                              });
    }
    if (!signedAndWritten)
        return fail.withLibraryError(request ? "Request could not be signed" : "Certificate could not be signed");
    // No cipher is given, so the key is encoded without a passphrase and the mode 0600 below is
    // what limits who can read it.
    if (!pemText(keyText, [&](BIO* sink) {
            return PEM_write_bio_PrivateKey(sink, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
        })) {
        return fail.withLibraryError("Key could not be encoded");
    }

    // Both new files are complete before either replaces what was there.
    const std::string newKey = writeBeside(keyFile, keyText, 0600, fail);
    // Wiped before the result is looked at, so the key text is cleared on failure as well.
    OPENSSL_cleanse(keyText.data(), keyText.size());
    if (newKey.empty())
        return false;
    const std::string newCertificate = writeBeside(certificateFile, certificateText, 0644, fail);
    // The key's temporary file is already complete and has to be removed here; the existing files
    // are still untouched.
    if (newCertificate.empty()) {
        ::unlink(newKey.c_str());
        return false;
    }
    // rename replaces the target in one step, so a reader sees the old key or the new one. If it
    // fails, both temporary files go and the old pair stays.
    if (::rename(newKey.c_str(), keyFile.c_str()) != 0) {
        fail(systemError(keyFile));
        ::unlink(newKey.c_str());
        ::unlink(newCertificate.c_str());
        return false;
    }
    if (::rename(newCertificate.c_str(), certificateFile.c_str()) != 0) {
        fail(systemError(certificateFile));
        ::unlink(newCertificate.c_str());
        return false;
    }
    return true;
}

} // namespace qv2
