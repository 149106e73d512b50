/*
 * Supplies random text, digests, Base64 and AES-256-CBC on top of OpenSSL. Both AES directions go
 * through aesCrypt, which checks key, IV and buffers before any cipher call, and hashSha256 and
 * base64Encode share encodeBase64. Apart from seedRandom, which sets the process-wide rand()
 * state, calls work on their own locals and on what the caller passes in. Digest and Base64
 * results are completed in a local before they replace the caller's text, which is how a failure
 * leaves that text unchanged.
 */
#include "foundation/Crypto.h"

#include <climits>
#include <cstdlib>
#include <sys/time.h>
#include <utility>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "foundation/Logger.h"

namespace qv2 {

namespace {

constexpr unsigned firstPrintable = 33; // "!"
constexpr unsigned printableCount = 93; // "!" to "}"
// Bytes at or above this would make the first characters more likely than the rest.
constexpr unsigned unbiasedLimit = 2 * printableCount;
constexpr std::size_t aesKeyLength = 32;
constexpr std::size_t aesIvLength = 16;

// Base64 of length bytes at bytes, without line breaks, into result (untouched on failure).
bool encodeBase64(const void* bytes, std::size_t length, std::string& result)
{
    // BIO_write takes an int, so a longer input would be cut by the cast below.
    if (length > INT_MAX)
        return false;
    BIO* base64 = BIO_new(BIO_f_base64());
    BIO* sink = BIO_new(BIO_s_mem());
    // BIO_free accepts null, so whichever of the two was created is released.
    if (!base64 || !sink) {
        BIO_free(base64);
        BIO_free(sink);
        return false;
    }
    BIO_set_flags(base64, BIO_FLAGS_BASE64_NO_NL);
    // From here the filter heads the chain and the sink hangs behind it, so BIO_free_all(chain)
    // releases both.
    BIO* chain = BIO_push(base64, sink);
    bool ok = length == 0 || BIO_write(chain, bytes, static_cast<int>(length)) == static_cast<int>(length);
    // The filter holds back an incomplete group of three bytes until the flush, which writes it
    // with its "=" padding. Without this, the end of the text could be missing.
    ok = ok && BIO_flush(chain) == 1;
    BUF_MEM* memory = nullptr;
    if (ok) {
        // The buffer still belongs to the sink, so its bytes must be copied before the chain is
        // freed.
        BIO_get_mem_ptr(sink, &memory);
        ok = memory != nullptr;
    }
    if (ok)
        result.assign(memory->data, memory->length);
    BIO_free_all(chain);
    return ok;
}

int aesCrypt(bool encrypt, std::uint8_t* out, const std::uint8_t* in, int inLength,
             const std::string& key, const std::string& iv)
{
    const char* what = encrypt ? "encryption" : "decryption";
    // The cipher reads 32 and 16 bytes whatever the texts hold: never past their end.
    if (key.size() < aesKeyLength || iv.size() < aesIvLength) {
        qlog().error("AES %s refused: key of %zu bytes (%zu needed), IV of %zu bytes (%zu needed)",
                     what, key.size(), aesKeyLength, iv.size(), aesIvLength);
        return 0;
    }
    if (inLength < 0 || !out || (!in && inLength > 0)) {
        qlog().error("AES %s refused: invalid buffer or length %d", what, inLength);
        return 0;
    }
    // Gives an empty input a valid address. Encrypting zero bytes still produces one block of
    // padding, 16 bytes.
    static const std::uint8_t nothing = 0;
    if (!in)
        in = &nothing;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (!context)
        return 0;
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
    const auto* ivBytes = reinterpret_cast<const unsigned char*>(iv.data());
    int head = 0;
    int tail = 0;
    int ok;
    if (encrypt) {
        // Update writes the whole blocks and Final the padded last one behind them. For 20 bytes
        // head is 16 and tail 16, so 32 is returned.
        ok = EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, keyBytes, ivBytes) == 1
            && EVP_EncryptUpdate(context, out, &head, in, inLength) == 1
            && EVP_EncryptFinal_ex(context, out + head, &tail) == 1;
    } else {
        // Update holds back the last block until Final has checked its padding: 32 bytes made from
        // 20 give head 16 and tail 4. When Final fails, out may already contain decrypted blocks
        // although the result is 0.
        ok = EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, keyBytes, ivBytes) == 1
            && EVP_DecryptUpdate(context, out, &head, in, inLength) == 1
            && EVP_DecryptFinal_ex(context, out + head, &tail) == 1;
    }
    EVP_CIPHER_CTX_free(context);
    return ok ? head + tail : 0;
}

} // namespace

void seedRandom()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    // Unsigned arithmetic makes the wrap well defined: 5000 microseconds give 5000000000, which
    // becomes 705032704 before the seconds are added.
    const auto seed = static_cast<std::uint32_t>(now.tv_usec) * 1000000u
        + static_cast<std::uint32_t>(now.tv_sec);
    srand(seed);
}

std::string& randomString(std::string& out, std::uint32_t n)
{
    out.clear();
    out.reserve(n);
    unsigned char pool[256];
    // Rejected bytes can leave a pool short, so new pools are drawn until n characters exist. With
    // n 0 the generator is not called.
    while (out.size() < n) {
        if (RAND_bytes(pool, sizeof pool) != 1) {
            // Better no text than a guessable salt, token or IV.
            out.clear();
            qlog().error("Random generator failed: no random text of %u characters", n);
            break;
        }
        for (unsigned char byte : pool) {
            // Bytes 186 to 255 are dropped, which leaves exactly two byte values for each
            // character: 0 and 93 both give "!", 92 and 185 both give "}".
            if (byte >= unbiasedLimit)
                continue;
            out.push_back(static_cast<char>(firstPrintable + byte % printableCount));
            if (out.size() == n)
                break;
        }
    }
    // The pool still holds the bytes the text was made from. A plain memset before return could be
    // optimised away.
    OPENSSL_cleanse(pool, sizeof pool);
    return out;
}

bool hashSha256(std::string& data, bool base64, const std::string& salt)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context)
        return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The salt goes in first, and swapping the two updates would change every salted digest. No
    // separator is added: salt "ab" with data "c" hashes like "abc" unsalted.
    const bool ok = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1
        && (salt.empty() || EVP_DigestUpdate(context, salt.data(), salt.size()) == 1)
        && EVP_DigestUpdate(context, data.data(), data.size()) == 1
        && EVP_DigestFinal_ex(context, digest, &digestLength) == 1;
    EVP_MD_CTX_free(context);
    if (!ok)
        return false;
    if (base64)
        return encodeBase64(digest, digestLength, data);
    static const char hexDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digestLength);
    for (unsigned int i = 0; i < digestLength; ++i) {
        // High half first, so byte 0x3a becomes "3a".
        hex.push_back(hexDigits[digest[i] >> 4]);
        hex.push_back(hexDigits[digest[i] & 0x0f]);
    }
    data = std::move(hex);
    return true;
}

bool base64Encode(std::string& text)
{
    std::string encoded;
    if (!encodeBase64(text.data(), text.size(), encoded))
        return false;
    text = std::move(encoded);
    return true;
}

int aesEncrypt(std::uint8_t* out, const std::uint8_t* in, int inLength, const std::string& key,
               const std::string& iv)
{
    return aesCrypt(true, out, in, inLength, key, iv);
}

int aesDecrypt(std::uint8_t* out, const std::uint8_t* in, int inLength, const std::string& key,
               const std::string& iv)
{
    return aesCrypt(false, out, in, inLength, key, iv);
}

int aesEncryptRandomIv(std::uint8_t* out, const std::uint8_t* in, int inLength,
                       const std::string& key, std::string& iv)
{
    // An empty IV (generator failure) is refused by aesEncrypt.
    randomString(iv, aesIvLength);
    return aesEncrypt(out, in, inLength, key, iv);
}

} // namespace qv2
