// RSA wrappers of liborva_crypt-3.0 against the openssl command line: keys are
// made with `openssl genpkey` at test time; signatures and ciphertexts cross in
// both directions; plus the key-file rules and the result codes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "hex.h"
#include "orva_crypt.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

// Runs a program with an argument vector; returns its exit status.
int run(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes read_file(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path &p, const Bytes &b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

class PkCrypt : public testing::Test {
protected:
    static inline fs::path dir;
    static inline std::string pub, priv8, priv1;

    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/nuva-pkcrypt-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        priv8 = (dir / "priv_pkcs8.pem").string();
        priv1 = (dir / "priv_pkcs1.pem").string();
        pub = (dir / "pub.pem").string();
        ASSERT_EQ(0, run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", priv8}));
        ASSERT_EQ(0, run({"openssl", "pkey", "-in", priv8, "-pubout", "-out", pub}));
        ASSERT_EQ(0, run({"openssl", "rsa", "-in", priv8, "-traditional", "-out", priv1}));
        ASSERT_NE(std::string::npos, std::string(reinterpret_cast<const char *>(read_file(priv1).data()), 40)
                                         .find("BEGIN RSA PRIVATE KEY"));
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    std::string path(const char *name) const { return (dir / name).string(); }
};

const Bytes kHash = H("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");

TEST_F(PkCrypt, OurSignaturesVerifyWithOpensslAndTheReverse) {
    write_file(path("hash.bin"), kHash);
    for (const std::string &key : {priv8, priv1}) {
        SCOPED_TRACE(key);
        Bytes sig(512);
        size_t sig_len = 0;
        ASSERT_EQ(0, ORVA_PKCRYPT_pk_sign(key.c_str(), kHash.data(), 32, sig.data(), &sig_len));
        ASSERT_EQ(256u, sig_len);
        sig.resize(sig_len);
        write_file(path("sig.bin"), sig);
        EXPECT_EQ(0, run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", path("hash.bin"), "-sigfile",
                          path("sig.bin"), "-pkeyopt", "digest:sha256"}));
        EXPECT_EQ(0, ORVA_PKCRYPT_pk_verify(pub.c_str(), kHash.data(), 32, sig.data(), sig.size()));
    }

    ASSERT_EQ(0, run({"openssl", "pkeyutl", "-sign", "-inkey", priv8, "-in", path("hash.bin"), "-out",
                      path("ossl.sig"), "-pkeyopt", "digest:sha256"}));
    const Bytes sig = read_file(path("ossl.sig"));
    EXPECT_EQ(0, ORVA_PKCRYPT_pk_verify(pub.c_str(), kHash.data(), 32, sig.data(), sig.size()));
    Bytes other = kHash;
    other[31] ^= 0x01;
    EXPECT_EQ(ORVA_PKCRYPT_ERR_VERIFY, ORVA_PKCRYPT_pk_verify(pub.c_str(), other.data(), 32, sig.data(), sig.size()));
    Bytes bad = sig;
    bad[100] ^= 0x80;
    EXPECT_EQ(ORVA_PKCRYPT_ERR_VERIFY, ORVA_PKCRYPT_pk_verify(pub.c_str(), kHash.data(), 32, bad.data(), bad.size()));
    // Only whole SHA-256 hashes and whole signatures are accepted.
    EXPECT_EQ(ORVA_PKCRYPT_ERR_VERIFY, ORVA_PKCRYPT_pk_verify(pub.c_str(), kHash.data(), 20, sig.data(), sig.size()));
    EXPECT_EQ(ORVA_PKCRYPT_ERR_VERIFY, ORVA_PKCRYPT_pk_verify(pub.c_str(), kHash.data(), 32, sig.data(), 255));
    Bytes out(512);
    size_t out_len = 0;
    EXPECT_EQ(ORVA_PKCRYPT_ERR_SIGN, ORVA_PKCRYPT_pk_sign(priv8.c_str(), kHash.data(), 20, out.data(), &out_len));
}

TEST_F(PkCrypt, EncryptionCrossesWithOpensslPkeyutl) {
    const Bytes msg = B("session key material for the key host");
    Bytes ct(256);
    size_t ct_len = 0;
    ASSERT_EQ(0, ORVA_PKCRYPT_pk_encrypt(pub.c_str(), msg.data(), msg.size(), ct.data(), &ct_len, ct.size()));
    ASSERT_EQ(256u, ct_len);
    write_file(path("ct.bin"), ct);
    ASSERT_EQ(0, run({"openssl", "pkeyutl", "-decrypt", "-inkey", priv8, "-in", path("ct.bin"), "-out", path("pt.bin")}));
    EXPECT_EQ(msg, read_file(path("pt.bin")));

    write_file(path("msg.bin"), msg);
    ASSERT_EQ(0, run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-in", path("msg.bin"), "-out",
                      path("ossl.ct")}));
    const Bytes oct = read_file(path("ossl.ct"));
    for (const std::string &key : {priv8, priv1}) {
        Bytes pt(256);
        size_t pt_len = 0;
        ASSERT_EQ(0, ORVA_PKCRYPT_pk_decrypt(key.c_str(), oct.data(), oct.size(), pt.data(), &pt_len, pt.size()));
        EXPECT_EQ(X(msg), X(pt.data(), pt_len));
    }
}

TEST_F(PkCrypt, MessageLengthLimitsAndRandomPadding) {
    Bytes ct(256), ct2(256), pt(256);
    size_t len = 0;
    const Bytes m245(245, 0x42), m246(246, 0x42);
    ASSERT_EQ(0, ORVA_PKCRYPT_pk_encrypt(pub.c_str(), m245.data(), 245, ct.data(), &len, ct.size()));
    EXPECT_EQ(ORVA_PKCRYPT_ERR_ENCRYPT, ORVA_PKCRYPT_pk_encrypt(pub.c_str(), m246.data(), 246, ct.data(), &len, 256));
    EXPECT_EQ(ORVA_PKCRYPT_ERR_ENCRYPT, ORVA_PKCRYPT_pk_encrypt(pub.c_str(), m245.data(), 16, ct.data(), &len, 255));

    // Same input twice: different ciphertexts, both decrypt.
    const Bytes m(16, 0x07);
    ASSERT_EQ(0, ORVA_PKCRYPT_pk_encrypt(pub.c_str(), m.data(), 16, ct.data(), &len, 256));
    ASSERT_EQ(0, ORVA_PKCRYPT_pk_encrypt(pub.c_str(), m.data(), 16, ct2.data(), &len, 256));
    EXPECT_NE(ct, ct2);
    for (const Bytes *c : {&ct, &ct2}) {
        size_t pt_len = 0;
        ASSERT_EQ(0, ORVA_PKCRYPT_pk_decrypt(priv1.c_str(), c->data(), 256, pt.data(), &pt_len, pt.size()));
        EXPECT_EQ(X(m), X(pt.data(), pt_len));
    }
    // Output too small, damaged ciphertext, wrong input length.
    size_t pt_len = 0;
    EXPECT_EQ(ORVA_PKCRYPT_ERR_DECRYPT, ORVA_PKCRYPT_pk_decrypt(priv1.c_str(), ct.data(), 256, pt.data(), &pt_len, 15));
    Bytes damaged = ct;
    damaged[5] ^= 0x01;
    EXPECT_EQ(ORVA_PKCRYPT_ERR_DECRYPT,
              ORVA_PKCRYPT_pk_decrypt(priv1.c_str(), damaged.data(), 256, pt.data(), &pt_len, 256));
    EXPECT_EQ(ORVA_PKCRYPT_ERR_DECRYPT, ORVA_PKCRYPT_pk_decrypt(priv1.c_str(), ct.data(), 128, pt.data(), &pt_len, 256));
}

TEST_F(PkCrypt, KeyFileRulesAndCodes) {
    const std::string missing = path("missing.pem");
    const std::string junk = path("junk.pem");
    write_file(junk, B("this is not a key file at all\nsecond line\n"));
    const std::string big_priv = path("big_priv.pem");
    Bytes big = read_file(priv8);
    big.insert(big.begin(), 2049 - big.size(), '\n');
    write_file(big_priv, big);
    const std::string big_pub = path("big_pub.pem");
    big = read_file(pub);
    big.insert(big.begin(), 1025 - big.size(), '\n');
    write_file(big_pub, big);

    Bytes buf(512), sig(256, 1);
    size_t len = 0;
    const Bytes m(16, 0x01);
    const struct {
        const char *name;
        const std::string *pub_path;
        const std::string *priv_path;
        int enc, dec, sign, verify;
    } table[] = {
        {"missing file", &missing, &missing, 205, 205, 205, 205},
        {"random text", &junk, &junk, 305, 206, 206, 406},
        {"over the buffer size", &big_pub, &big_priv, 205, 205, 205, 205},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.enc, ORVA_PKCRYPT_pk_encrypt(c.pub_path->c_str(), m.data(), 16, buf.data(), &len, 512));
        EXPECT_EQ(c.dec, ORVA_PKCRYPT_pk_decrypt(c.priv_path->c_str(), sig.data(), 256, buf.data(), &len, 512));
        EXPECT_EQ(c.sign, ORVA_PKCRYPT_pk_sign(c.priv_path->c_str(), kHash.data(), 32, buf.data(), &len));
        EXPECT_EQ(c.verify, ORVA_PKCRYPT_pk_verify(c.pub_path->c_str(), kHash.data(), 32, sig.data(), 256));
    }

    // Files at exactly the size limits still work.
    big = read_file(priv8);
    big.insert(big.begin(), 2048 - big.size(), '\n');
    write_file(big_priv, big);
    EXPECT_EQ(0, ORVA_PKCRYPT_pk_sign(big_priv.c_str(), kHash.data(), 32, buf.data(), &len));
    big = read_file(pub);
    big.insert(big.begin(), 1024 - big.size(), '\n');
    write_file(big_pub, big);
    EXPECT_EQ(0, ORVA_PKCRYPT_pk_verify(big_pub.c_str(), kHash.data(), 32, buf.data(), len));
}

}  // namespace
