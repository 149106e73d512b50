// The openssl command line is the second opinion on every digest, encoding and cipher text.
#define OPENSSL_SUPPRESS_DEPRECATED // RAND_set_rand_method, to make the generator fail
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Quorvane.h"
#include "foundation/Crypto.h"
#include "support/TestSupport.h"

namespace {

using qv2::test::readFile;
using qv2::test::run;
using qv2::test::writeFile;

// The tests that spoil a key or an IV start from this pair, whose sizes are the exact minimum: one
// byte fewer, as in key.substr(0, 31), is refused.
const std::string key = "k3y-0f-exactly-32-characters-!}~"; // 32 bytes
const std::string iv = "iv-16-characters";                  // 16 bytes

std::string hex(const std::string& bytes)
{
    // Two lower-case digits per byte, high nibble first. The loop variable is unsigned so that a
    // byte such as 0xff indexes 15 and 15 ("ff") and not a negative position.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
    return out;
}

// Deterministic bytes covering NUL and high values.
std::string sample(std::size_t n)
{
    std::string out;
    // 37 is odd, so 256 consecutive positions give 256 different byte values. The sequence starts
    // 11, 48, 85 and first reaches NUL at i = 145 (145 * 37 + 11 = 5376 = 21 * 256), so shorter
    // samples hold no NUL.
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(static_cast<char>((i * 37 + 11) & 0xff));
    return out;
}

std::string openssl(const std::string& args, int* status = nullptr)
{
    // Diagnostics are dropped because some tests make the command fail on purpose; they look at
    // the exit status instead.
    return run("openssl " + args + " 2>/dev/null", status);
}

std::string cipherArgs(const std::string& keyText, const std::string& ivText)
{
    // The command line takes the raw key and IV in hex, 64 and 32 digits. The cut to 32 and 16
    // bytes mirrors what the library uses of a longer text, so both sides work with the same key
    // material.
    return "enc -aes-256-cbc -K " + hex(keyText.substr(0, 32)) + " -iv " + hex(ivText.substr(0, 16));
}

std::string encrypt(const std::string& plain, const std::string& keyText, const std::string& ivText)
{
    // CBC padding adds 1 to 16 bytes, so one block more than the plaintext is the largest result.
    std::vector<std::uint8_t> out(plain.size() + 16);
    const int n = qv2::aesEncrypt(out.data(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                                  static_cast<int>(plain.size()), keyText, ivText);
    // The returned length cuts the buffer to what was written; a refusal, which returns 0, becomes
    // an empty string.
    return std::string(reinterpret_cast<const char*>(out.data()), n);
}

// Plaintext, or "<failed>" when aesDecrypt returns 0 for a non-empty input.
std::string decrypt(const std::string& cipher, const std::string& keyText, const std::string& ivText)
{
    std::vector<std::uint8_t> out(cipher.size() + 16);
    const int n = qv2::aesDecrypt(out.data(), reinterpret_cast<const std::uint8_t*>(cipher.data()),
                                  static_cast<int>(cipher.size()), keyText, ivText);
    // A cipher text of empty plaintext also decrypts to 0 bytes, so it reads as "<failed>" as
    // well. The length 0 case of AesMatchesOpensslBothWays expects exactly that.
    if (n == 0)
        return "<failed>";
    return std::string(reinterpret_cast<const char*>(out.data()), n);
}

TEST(Crypto, Sha256MatchesOpenssl)
{
    struct Case {
        std::string data;
        std::string salt;
    };
    // The entry with NUL in front passes its length of 3, because a plain literal would end at the
    // first byte.
    const Case cases[] = {
        {"abc", ""},
        {"bc", "a"},
        {"", ""},
        {"", "only a salt"},
        {std::string("\0\xff\x01", 3), "x"},
        {sample(1000), "0123456789abcdef0123456789abcdef"},
    };
    qv2::test::TempDir dir;
    const std::string file = dir.file("input");
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.salt) + "|" + hex(c.data.substr(0, 8)));
        writeFile(file, c.salt + c.data);
        // The -r form puts the digest before the file name, so the first 64 characters are the hex
        // of the 32 bytes.
        const std::string wantHex = openssl("dgst -sha256 -r " + file).substr(0, 64);
        // The pipe carries the raw digest, not its hex text, and -A keeps the encoding on one line
        // without a line feed, so it compares byte for byte.
        const std::string wantBase64 = run("openssl dgst -sha256 -binary " + file + " | openssl base64 -A");
        // hashSha256 replaces its argument with the digest, so each output form needs its own copy
        // of the data.
        std::string gotHex = c.data;
        std::string gotBase64 = c.data;
        ASSERT_TRUE(qv2::hashSha256(gotHex, false, c.salt));
        ASSERT_TRUE(qv2::hashSha256(gotBase64, true, c.salt));
        EXPECT_EQ(gotHex, wantHex);
        EXPECT_EQ(gotHex.size(), 64u);
        EXPECT_EQ(gotBase64, wantBase64);
        // 32 bytes make 11 groups of three, the last one padded: 11 * 4 = 44 characters.
        EXPECT_EQ(gotBase64.size(), 44u);
    }
}

// Fixed digests keep this test independent of the command line. Data "bc" with salt "a" must give
// the digest of "abc"; with the salt behind the data it would be that of "bca".
TEST(Crypto, Sha256KnownVectorSaltComesFirst)
{
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string plain = "abc";
    std::string salted = "bc";
    std::string base64 = "abc";
    ASSERT_TRUE(qv2::hashSha256(plain, false, ""));
    ASSERT_TRUE(qv2::hashSha256(salted, false, "a"));
    ASSERT_TRUE(qv2::hashSha256(base64, true, ""));
    EXPECT_EQ(plain, abc);
    EXPECT_EQ(salted, abc);
    EXPECT_EQ(base64, "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

// Makes every algorithm fetch from the default library context fail while it lives.
struct NoAlgorithms {
    // The property query belongs to the whole default context, so no provider matches for the rest
    // of the process either while an object of this type lives. Keep its scope as small as the
    // calls that must fail.
    NoAlgorithms() { EVP_set_default_properties(nullptr, "provider=absent"); }
    ~NoAlgorithms() { EVP_set_default_properties(nullptr, ""); }
};

TEST(Crypto, FailingLibraryLeavesDataAndGivesZero)
{
    std::uint8_t out[32];
    {
        // The inner block ends the guard's life before the checks below, which need a working
        // library again.
        NoAlgorithms guard;
        std::string data = "abc";
        EXPECT_FALSE(qv2::hashSha256(data, true, "salt"));
        // A failed hash must leave the caller's text as it was, neither emptied nor half
        // converted.
        EXPECT_EQ(data, "abc");
        EXPECT_EQ(qv2::aesEncrypt(out, reinterpret_cast<const std::uint8_t*>("abc"), 3, key, iv), 0);
    }
    // The same kind of call succeeds now, which shows that the failures came from the guard and
    // that it left nothing behind.
    std::string data = "abc";
    EXPECT_TRUE(qv2::hashSha256(data, false, ""));
    EXPECT_EQ(data.size(), 64u);
}

TEST(Crypto, Base64MatchesOpenssl)
{
    std::vector<std::string> inputs;
    // Sizes 0 to 5 cover each remainder modulo 3, and so the forms with no, one and two padding
    // signs. 48 bytes encode to 64 characters, a usual line width, and 49 go past it, so a line
    // break put in there would show.
    for (std::size_t n : {0, 1, 2, 3, 4, 5, 48, 49, 100})
        inputs.push_back(sample(n));
    std::string allBytes;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int b = 0; b < 256; ++b)
        allBytes.push_back(static_cast<char>(b));
    inputs.push_back(allBytes);
    qv2::test::TempDir dir;
    const std::string file = dir.file("input");
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.size());
        writeFile(file, input);
        std::string text = input;
        ASSERT_TRUE(qv2::base64Encode(text));
        EXPECT_EQ(text, openssl("base64 -A -in " + file));
    }
}

TEST(Crypto, AesMatchesOpensslBothWays)
{
    struct Case {
        std::size_t length;
        std::string key;
        std::string iv;
    };
    // Longer texts: only their first 32 and 16 bytes count.
    const std::string longKey = key + "ignored tail";
    const std::string longIv = iv + "ignored";
    // The lengths sit on and beside the block limit of 16, where padding goes wrong first; the
    // last case checks that the tails of longer texts are ignored.
    const Case cases[] = {
        {0, key, iv}, {1, key, iv}, {15, key, iv}, {16, key, iv},
        {17, key, iv}, {1000, key, iv}, {33, longKey, longIv},
    };
    qv2::test::TempDir dir;
    const std::string plainFile = dir.file("plain");
    const std::string theirsFile = dir.file("theirs");
    const std::string oursFile = dir.file("ours");
    const std::string backFile = dir.file("back");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string plain = sample(c.length);
        const std::string ours = encrypt(plain, c.key, c.iv);
        // Padding is added even to whole blocks: 15 bytes give 16, 16 give 32 and 1000 give (62 +
        // 1) * 16 = 1008.
        EXPECT_EQ(ours.size(), (c.length / 16 + 1) * 16);

        writeFile(plainFile, plain);
        // Starts as a failure, so a status that was never filled in cannot pass for success.
        int status = -1;
        openssl(cipherArgs(c.key, c.iv) + " -in " + plainFile + " -out " + theirsFile, &status);
        ASSERT_EQ(status, 0);
        const std::string theirs = readFile(theirsFile);
        EXPECT_EQ(ours, theirs);
        // Decrypts the command line's output and not our own, so a mistake made the same way in
        // both of our directions cannot cancel itself out.
        EXPECT_EQ(decrypt(theirs, c.key, c.iv), c.length ? plain : "<failed>");

        writeFile(oursFile, ours);
        openssl(cipherArgs(c.key, c.iv) + " -d -in " + oursFile + " -out " + backFile, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(readFile(backFile), plain);
    }
}

TEST(Crypto, AesDecryptFailsOnBadPaddingOrLength)
{
    const std::string plain = sample(100);
    const std::string cipher = encrypt(plain, key, iv);
    std::string wrongKey = key;
    // Changes the last of the 32 key bytes, which also shows that the key counts to its end.
    wrongKey[31] = 'X';

    // openssl confirms the wrong key breaks the padding for this input.
    qv2::test::TempDir dir;
    writeFile(dir.file("cipher"), cipher);
    // Starts as success, the opposite of what is expected, so the check below needs a real
    // failure. A wrong key leaves valid-looking padding by chance about once in 256 inputs; this
    // fixed input must not be one of them.
    int status = 0;
    openssl(cipherArgs(wrongKey, iv) + " -d -in " + dir.file("cipher") + " -out /dev/null", &status);
    EXPECT_NE(status, 0);

    EXPECT_EQ(decrypt(cipher, key, iv), plain);
    EXPECT_EQ(decrypt(cipher, wrongKey, iv), "<failed>");
    // 100 bytes encrypt to 112; 111 is no multiple of 16, and the 15 bytes of the next check are
    // less than one block.
    EXPECT_EQ(decrypt(cipher.substr(0, cipher.size() - 1), key, iv), "<failed>");
    EXPECT_EQ(decrypt(cipher.substr(0, 15), key, iv), "<failed>");
    std::uint8_t out[16];
    EXPECT_EQ(qv2::aesDecrypt(out, nullptr, 0, key, iv), 0);
}

TEST(Crypto, AesRefusesShortKeyOrIvAndNegativeLength)
{
    struct Case {
        std::string key;
        std::string iv;
        int length;
    };
    // The last two cases have a good key and IV, so the length alone must cause the refusal. -32
    // is a multiple of the block size, which a check of the remainder alone would let through.
    const Case cases[] = {
        {key.substr(0, 31), iv, 16}, {"", iv, 16}, {key, iv.substr(0, 15), 16},
        {key, "", 16}, {key, iv, -1}, {key, iv, -32},
    };
    const std::string keyLine = "error: AES %s refused: key of %zu bytes (32 needed), IV of %zu bytes (16 needed)\n";
    const std::string lengthLine = "error: AES %s refused: invalid buffer or length %d\n";
    qv2::test::TempDir dir;
    // The AES functions report through the service's log, so a service with a file target must
    // exist before the first refusal and stay until the last.
    auto* service = new qv2::Quorvane(0, 0);
    service->configureLogging({{"file", {{"enabled", true}, {"severity", "error"}, {"filename", dir.file("log")}}}});
    std::uint8_t in[32] = {};
    std::uint8_t out[64];
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.key.size()) + "/" + std::to_string(c.iv.size()) + "/"
                     + std::to_string(c.length));
        // Emptied for each case, so the comparison below sees the two lines of this case and no
        // earlier ones.
        qv2::test::writeFile(dir.file("log"), "");
        EXPECT_EQ(qv2::aesEncrypt(out, in, c.length, c.key, c.iv), 0);
        EXPECT_EQ(qv2::aesDecrypt(out, in, c.length, c.key, c.iv), 0);
        std::string expected;
        // The same order as the two calls above, since the whole log text is compared.
        for (const char* what : {"encryption", "decryption"}) {
            char line[160];
            if (c.length >= 0)
                std::snprintf(line, sizeof line, keyLine.c_str(), what, c.key.size(), c.iv.size());
            else
                std::snprintf(line, sizeof line, lengthLine.c_str(), what, c.length);
            expected += line;
        }
        // Each line after its time stamp ("%b %d %T ").
        std::string logged;
        std::istringstream lines(readFile(dir.file("log")));
        // The stamp takes 3 + 1 + 2 + 1 + 8 + 1 = 16 characters; what follows must match exactly.
        for (std::string l; std::getline(lines, l);)
            logged += (l.size() > 16 ? l.substr(16) : l) + "\n";
        EXPECT_EQ(logged, expected);
    }
    std::string randomIv;
    EXPECT_EQ(qv2::aesEncryptRandomIv(out, in, 16, key.substr(0, 31), randomIv), 0);
    delete service;
}

TEST(Crypto, AesRandomIvIsFreshAndDecryptsWithOpenssl)
{
    const std::string plain = sample(128);
    std::vector<std::uint8_t> out(plain.size() + 16);
    const auto* in = reinterpret_cast<const std::uint8_t*>(plain.data());
    // Old text in the IV argument must be replaced, not added to; the size check of 16 below would
    // catch the latter.
    std::string firstIv = "stale";
    std::string secondIv;
    ASSERT_EQ(qv2::aesEncryptRandomIv(out.data(), in, 128, key, firstIv), 144);
    // Copied out now because the second call writes into the same buffer.
    const std::string first(reinterpret_cast<const char*>(out.data()), 144);
    ASSERT_EQ(qv2::aesEncryptRandomIv(out.data(), in, 128, key, secondIv), 144);
    const std::string second(reinterpret_cast<const char*>(out.data()), 144);
    ASSERT_EQ(firstIv.size(), 16u);
    // Same key and same plaintext: a different IV on each call is what makes the two cipher texts
    // differ.
    EXPECT_NE(firstIv, secondIv);
    EXPECT_NE(first, second);

    qv2::test::TempDir dir;
    writeFile(dir.file("cipher"), first);
    int status = -1;
    openssl(cipherArgs(key, firstIv) + " -d -in " + dir.file("cipher") + " -out " + dir.file("plain"), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(dir.file("plain")), plain);
}

TEST(Crypto, RandomStringLengthRangeAndFreshness)
{
    std::string out = "old text";
    // The result is a reference to the caller's own string, and length 0 still clears the old
    // text.
    EXPECT_EQ(&qv2::randomString(out, 0), &out);
    EXPECT_EQ(out, "");

    std::string a;
    std::string b;
    qv2::randomString(a, 32);
    qv2::randomString(b, 32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);

    // Enough draws that every one of the 93 characters shows up, and nothing else does.
    qv2::randomString(out, 20000);
    // '!' is 33 and '}' is 125, which makes 93 codes. At 20000 draws each is expected about 215
    // times, so a missing one points to the range and not to chance.
    ASSERT_EQ(out.size(), 20000u);
    const std::set<char> seen(out.begin(), out.end());
    EXPECT_EQ(seen.size(), 93u);
    // The set is sorted, so its ends are the smallest and largest character; with 93 different
    // values between them there is no gap.
    EXPECT_EQ(*seen.begin(), '!');
    EXPECT_EQ(*seen.rbegin(), '}');
}

TEST(Crypto, FailingGeneratorGivesNoText)
{
    // Static because OpenSSL keeps the pointer and not a copy. Only the bytes callback is filled
    // in, and its 0 means failure.
    static RAND_METHOD failing = {};
    failing.bytes = [](unsigned char*, int) { return 0; };
    RAND_set_rand_method(&failing);
    std::string out = "old text";
    qv2::randomString(out, 32);
    std::string randomIv;
    std::uint8_t in[16] = {};
    std::uint8_t cipher[32];
    const int length = qv2::aesEncryptRandomIv(cipher, in, 16, key, randomIv);
    // The method is global to the process, so it is put back before the checks and before anything
    // else may need random bytes.
    RAND_set_rand_method(RAND_OpenSSL());

    EXPECT_EQ(out, "");
    EXPECT_EQ(randomIv, "");
    EXPECT_EQ(length, 0);
    // The earlier failure must not stick: the next call, with the real generator back, gives the
    // full length.
    qv2::randomString(out, 32);
    EXPECT_EQ(out.size(), 32u);
}

} // namespace
