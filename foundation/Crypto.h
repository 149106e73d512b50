// Thin wrappers over OpenSSL 3 libcrypto: random printable texts, salted SHA-256,
// Base64 and AES-256-CBC. No state between calls; any thread may call them.
// Failures are reported by the result (0, false, an empty text), never by an exception.
#pragma once

#include <cstdint>
#include <string>

namespace qv2 {

// Seeds the C library's rand() from the time of day (microseconds * 1000000 + seconds,
// wrapping in 32 bits). Only for rand() users that need no secrecy; randomString does
// not use rand().
void seedRandom();

// Replaces out by n characters from "!" (33) to "}" (125), drawn from the OpenSSL
// generator (RAND_bytes) without modulo bias. Fit for salts, tokens and IVs. When the
// generator fails, out is left empty and an error is logged. Returns out.
std::string& randomString(std::string& out, std::uint32_t n);

// Replaces data by SHA-256(salt bytes followed by data bytes): Base64 (44 characters,
// "=" padded, no line break) when base64, else lowercase hexadecimal (64 characters).
// An empty salt gives the plain SHA-256 of data. False, and data unchanged, on failure.
bool hashSha256(std::string& data, bool base64, const std::string& salt);

// Replaces text by its Base64 form (standard alphabet, "=" padding, no line breaks).
// False, and text unchanged, on failure.
bool base64Encode(std::string& text);

// AES-256-CBC with PKCS#7 padding of inLength bytes at in into out. The key is the first
// 32 bytes of key, the IV the first 16 bytes of iv; shorter texts are refused (logged).
// out must hold inLength + 16 bytes. Returns the bytes written (inLength rounded up to
// the next multiple of 16, a whole block more when already a multiple), 0 on failure.
int aesEncrypt(std::uint8_t* out, const std::uint8_t* in, int inLength, const std::string& key,
               const std::string& iv);

// The inverse of aesEncrypt: returns the plaintext length, 0 on failure, including a
// padding that does not verify (wrong key or IV, damaged data); such failures are not
// logged, the caller reports them. out must hold inLength + 16 bytes.
int aesDecrypt(std::uint8_t* out, const std::uint8_t* in, int inLength, const std::string& key,
               const std::string& iv);

// Sets iv to a fresh randomString of 16 characters (the caller sends it along with the
// ciphertext), then aesEncrypt with it. 0 on failure.
int aesEncryptRandomIv(std::uint8_t* out, const std::uint8_t* in, int inLength,
                       const std::string& key, std::string& iv);

} // namespace qv2
