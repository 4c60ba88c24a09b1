// Card command 0xE1 through the real POS link (port layer, "SerialThread",
// dispatcher) over a pseudo-terminal: key injection against the key host's
// side (nuva-keyhost's core, built on mbed TLS), download status, integrity
// query, acknowledgement and module status; the protected card-data block
// decrypted with the host's DUKPT derivation (checked against the published
// ANSI X9.24-1 example here); the error reply, the card error reporter and
// the service codes; malformed and random 0xE1 payloads.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "../poslink/pos_peer.h"
#include "../thread_wakeups.h"
#include "card/card_keys.h"
#include "card/main_proc.h"
#include "config.h"
#include "kek_store.h"
#include "keyhost.h"
#include "orva_dukpt_cli.h"
#include "platform.h"
#include "pos_reply.h"
#include "secrets.h"
#include "serial.h"
#include "serial_recv.h"
#include "startup.h"
#include "sys_thread.h"
#include "sys_util.h"

namespace {

// g_root is the temporary directory under which Real places every unit path; g_hostDir holds the
// key host's own key files inside it. Both are set once in Env::SetUp and stay fixed for the whole
// run.
std::string g_root, g_hostDir;
// The test's end of the pseudo-terminal. Env::SetUp creates it before PortOpen, so the port layer
// finds the other side already there, and TearDown deletes it after PortClose.
PtyPeer* g_peer = nullptr;
// Frame id for the next request. Card and the direct PosCrc writes post-increment it, so each
// request carries a new id; as a uint8_t it wraps from 255 back to 0.
uint8_t g_id = 1;

// 32 hex digits, which StandardKeys turns into the 16-byte base key handed to the host's
// derivation.
const char kBdk[] = "0123456789ABCDEFFEDCBA9876543210";
// 20 hex digits, giving the 10-byte key serial number that StandardKeys and the key answers use.
const char kKsn[] = "FFFF9876543210E00000";

// Maps a unit path onto the temporary tree, e.g. "/dev/rtc0" becomes g_root + "/dev/rtc0". It is
// only meaningful after Env::SetUp has set g_root.
std::string Real(const std::string& unit) { return g_root + unit; }
// Returns the whole file as raw bytes. A missing file gives an empty string, because the failed
// stream yields no characters.
std::string ReadReal(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
std::string ReadUnit(const std::string& unit) { return ReadReal(Real(unit)); }
// Truncates or creates the file. The parent directory must already exist, otherwise nothing is
// written and no error is reported.
void WriteUnit(const std::string& unit, const std::string& data) {
    std::ofstream(Real(unit), std::ios::binary | std::ios::trunc) << data;
}
// True for anything stat can see, files and directories alike. The tests use it to prove that a
// key file was never created or was removed.
bool ExistsUnit(const std::string& unit) {
    struct stat st;
    return ::stat(Real(unit).c_str(), &st) == 0;
}
// Copies the characters of s as bytes, without a terminating zero.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The host's public key must be copied into the unit's place first, because KEK_ProtectFile then
// works on that copy with the key-encryption key KEK_Generate has just made. A failed ASSERT here
// only returns from this function, and Env::SetUp carries on.
void InstallPublicKey() {
    std::filesystem::copy_file(keyhost::PublicKeyPath(g_hostDir), Real(KEYS_PUBLIC_KEY),
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(KEK_Generate(16, 1), 1);
    ASSERT_EQ(KEK_ProtectFile(KEYS_PUBLIC_KEY), 1);
}

// A global environment, so it runs once before every test in this file. The tests share the state
// it builds and the key state earlier tests leave behind: several of them expect a completed
// injection or an untouched record.
class Env : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so tmpl holds the real directory name
        // afterwards.
        char tmpl[] = "/tmp/nuva-cardkeys-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        g_root = tmpl;
        g_hostDir = g_root + "/host";
        ::setenv("NUVA_ROOT", g_root.c_str(), 1);
        // The directories are made first, because WriteUnit and PtyPeer below only create files
        // and cannot create missing parents.
        for (const char* d : {"/dev", "/run", "/kvlpro/ORva"}) std::filesystem::create_directories(Real(d));
        for (const char* d : {"/dev/kvlio", "/dev/rtc0"}) WriteUnit(d, "");
        // The peer is placed on the serial device path inside the temporary tree; PortOpen at the
        // end of SetUp opens the unit's side of it.
        g_peer = new PtyPeer(Real("/dev/ttymxc3"));
        ASSERT_TRUE(g_peer->ok());
        g_Config.usbType = 0;
        g_Config.commSpeed = 2;
        // The model and product number set here reappear in the identity blocks that Identity
        // builds, so every expected answer below depends on these two strings.
        std::snprintf(g_Config.model, sizeof g_Config.model, "%s", "#####XR-K31T");
        std::snprintf(g_Config.productNumber, sizeof g_Config.productNumber, "%s", "NV12345678");
        // The unit's export secret is fixed to 16 known bytes before the key state is touched, so
        // each run derives the same values.
        const uint8_t secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ASSERT_EQ(ORVA_DUKPT_Set_Export_Secret(secret, 16), 0);
        const std::string conf = Real("/kvlpro/ORva/program.conf");
        // The service codes that MainProc_ServiceAction is checked against in the ServiceCodes
        // tests. The file is written, its permissions narrowed to 0600, and only then loaded.
        WriteUnit("/kvlpro/ORva/program.conf",
                  "SERVICE_CODE_VERSION=5913\nSERVICE_CODE_QUIT=62057\nSERVICE_CODE_SETTINGS=481526\n"
                  "SERVICE_CODE_FACTORY=9340\nSERVICE_CODE_SN_DOWNLOAD=3062\nSERVICE_CODE_SAM_INIT=7051\n"
                  "SERVICE_CODE_ERASE=2094\n");
        ::chmod(conf.c_str(), 0600);
        // Secrets_LoadFile must succeed here, or the service-code rows further down fail.
        ASSERT_EQ(Secrets_LoadFile(conf.c_str()), SECRETS_OK);
        std::string err;
        // Creates the host's key pair under g_hostDir when it is missing; InstallPublicKey below
        // copies its public half, so this call has to come first.
        ASSERT_TRUE(keyhost::EnsureKeys(g_hostDir, err)) << err;
        // Device, locks, the protected public key and then the download record into g_KeyDnInfo,
        // in that order, before any frame can arrive.
        SYS_DeviceStart();
        APP_CreateLocks();
        InstallPublicKey();
        KEYS_DnInfoLoad();
        // The hooks are wired before PortOpen, so the very first 0xE1 or 0xE3 frame already
        // reaches the card handlers.
        g_SerialRecvHooks.crcCardCommand = CardCommandHandler;
        g_SerialRecvHooks.crcCardError = CardE3ErrorHandler;
        g_SerialRecvHooks.setTransactionIdle = SetTransactionIdle;
        ASSERT_EQ(PortOpen(), 0);
    }
    // Tears down in reverse order: the port closes before the locks and device it uses, and the
    // tree is removed last.
    void TearDown() override {
        PortClose();
        APP_DestroyLocks();
        SYS_DeviceStop();
        delete g_peer;
        std::filesystem::remove_all(g_root);
    }
};
// Registered at namespace scope, so gtest knows the environment before main runs any test.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// The data of the unit's next CRC answer (empty when none came).
Bytes ReadAnswer(int timeoutMs = 5000, uint8_t* code = nullptr) {
    // An answer frame starts with 9 bytes: byte 6 is the command code, bytes 7 and 8 the
    // big-endian data length. After them come the data and three more bytes, which are read but
    // dropped. For example, a length of 46 reads 49 bytes and returns the first 46.
    const Bytes head = g_peer->Read(9, timeoutMs);
    if (head.size() < 9) return {};
    const size_t len = static_cast<size_t>(head[7] << 8 | head[8]);
    const Bytes rest = g_peer->Read(len + 3, 3000);
    if (rest.size() < len + 3) return {};
    // The code is reported only for a complete frame; on a timeout it is left untouched and the
    // result is empty.
    if (code) *code = head[6];
    return Bytes(rest.begin(), rest.begin() + static_cast<long>(len));
}

// Clear throws away bytes left from earlier exchanges, so the frame read afterwards is the answer
// to this request. The result is empty when nothing complete arrives within timeoutMs.
Bytes Card(const Bytes& data, int timeoutMs = 5000) {
    g_peer->Clear();
    g_peer->Write(PosCrc(g_id++, 0xE1, data));
    return ReadAnswer(timeoutMs);
}

// The device identity block, short or long, with a counter.
Bytes Identity(uint32_t counter, bool longForm = false) {
    // Layout: 0x00, a length byte, a 20-byte model field (two digits giving the length of the
    // 12-character model, the model, then six more characters), a 14-byte product field (length
    // digits, 10-character number, two characters), and the counter as 4 big-endian bytes. That
    // makes 38 bytes after the header, or 40 with the long form's two trailing characters.
    Bytes b{0x00, static_cast<uint8_t>(longForm ? 40 : 38)};
    for (const Bytes& part : {B("12#####XR-K31T041101"), B("10NV12345678SE")}) b.insert(b.end(), part.begin(), part.end());
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(counter >> s));
    if (longForm) b.insert(b.end(), {'T', '1'});
    return b;
}

// A 46-byte refusal: a sub-command byte that callers overwrite, 0xE0, the 4-byte big-endian code,
// and the 40-byte short identity.
Bytes ShortError(uint32_t code, uint32_t counter) {
    Bytes b{0, 0xE0};
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(code >> s));
    const Bytes id = Identity(counter);
    b.insert(b.end(), id.begin(), id.end());
    return b;
}

// Big-endian 16-bit length, then the bytes; e.g. n = 256 gives 0x01 0x00. Lengths above 65535
// would keep only their low 16 bits.
void PutField(Bytes& out, const uint8_t* p, size_t n) {
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), p, p + n);
}

// Builds sub-command, prefix, four decimal digits of the Base64 text's length, then the text. Step
// 1's 326 bytes of fields (2+32, 2+32, 2+256) encode to 436 characters, so the digits are "0436".
// snprintf would print five digits past 9999, but only four are copied.
Bytes WithBase64(uint8_t sub, const Bytes& prefix, const Bytes& fields) {
    const std::string b64 = keyhost::Base64Encode(fields.data(), fields.size());
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04zu", b64.size());
    Bytes out{sub};
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), digits, digits + 4);
    out.insert(out.end(), b64.begin(), b64.end());
    return out;
}

// Three fields: 32 zero bytes, a 32-byte value (byte i = i*7+1), and the host's 256-byte signature
// over that value. badSignature flips one bit of signature byte 100, so the unit's check fails
// while every length stays valid.
Bytes Step1Request(bool badSignature = false) {
    uint8_t unused[32] = {}, b[32], sig[256];
    for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    std::string err;
    EXPECT_TRUE(keyhost::SignB(g_hostDir, b, sig, err)) << err;
    if (badSignature) sig[100] ^= 0x01;
    Bytes fields;
    PutField(fields, unused, 32);
    PutField(fields, b, 32);
    PutField(fields, sig, 256);
    return WithBase64(0x12, {}, fields);
}

// Step 1 as the key host plays it: the transport key R the unit sent, or
// the refusal (r untouched).
Bytes Step1(uint8_t r[16]) {
    // Step 1 gets 15 s because the unit does key work before it answers; a good answer is at least
    // 56 bytes long.
    const Bytes a1 = Card(Step1Request(), 15000);
    EXPECT_GE(a1.size(), 56u);
    // A short answer or a non-zero status byte is a refusal. It is returned as it stands and r is
    // never written, so callers must check before using r.
    if (a1.size() < 56 || a1[1] != 0x00) return a1;
    // Bytes 8 to 11 are four decimal digits giving the Base64 length b, and the text starts at
    // byte 12; the answer's total size must be b + 56, leaving 44 bytes after the text.
    const size_t b = static_cast<size_t>(std::stoi(std::string(a1.begin() + 8, a1.begin() + 12)));
    EXPECT_EQ(a1.size(), b + 56);
    std::string request, err;
    EXPECT_TRUE(keyhost::Base64Decode(std::string(a1.begin() + 12, a1.begin() + 12 + static_cast<long>(b)), request));
    // The host opens the decoded request with its private key and recovers the unit's 16-byte
    // transport key into r.
    EXPECT_TRUE(keyhost::OpenRequest(g_hostDir, reinterpret_cast<const uint8_t*>(request.data()), r, err)) << err;
    return a1;
}

// Step 2 with a key answer built for R; the 0x13 answer.
Bytes Step2(const char* index, const uint8_t ksn[10], const uint8_t r[16], const uint8_t ikey[16],
            const uint8_t* answerKsn = nullptr) {
    // The 72-byte answer is built for r and for answerKsn when one is given. A different answerKsn
    // produces an answer that does not belong to the KSN field sent beside it.
    uint8_t answer[72];
    keyhost::BuildAnswer(r, answerKsn ? answerKsn : ksn, ikey, answer);
    Bytes fields;
    PutField(fields, ksn, 10);
    PutField(fields, answer, 72);
    // The prefix is "INFO0001" plus the two-character key index; e.g. "07" gives "INFO000107". The
    // unit later reports that index in its status and in each card-data block.
    Bytes prefix = B("INFO0001");
    prefix.insert(prefix.end(), index, index + 2);
    return Card(WithBase64(0x13, prefix, fields), 15000);
}

// The whole injection as the key host plays it; the 0x13 answer.
Bytes Inject(const char* index, const uint8_t ksn[10], const uint8_t ikey[16], const uint8_t* answerKsn = nullptr) {
    uint8_t r[16];
    const Bytes a1 = Step1(r);
    if (a1.size() < 56 || a1[1] != 0x00) return a1;
    return Step2(index, ksn, r, ikey, answerKsn);
}

// Fills ksn from kKsn and derives the initial key from kBdk and that ksn; the injection tests then
// decrypt card data with the result.
void StandardKeys(uint8_t ksn[10], uint8_t ikey[16]) {
    uint8_t bdk[16];
    keyhost::FromHex(kBdk, bdk, 16);
    keyhost::FromHex(kKsn, ksn, 10);
    keyhost::DeriveInitialKey(bdk, ksn, ikey);
}

// The counter is the low 21 bits of the KSN: the low five bits of byte 7 and all of bytes 8 and 9.
// For "FFFF9876543210E00004", bytes 7 to 9 are E0 00 04, so the counter is 0 << 16 | 0 << 8 | 4 =
// 4.
uint32_t KsnCounter(const std::string& hex) {
    uint8_t k[10];
    keyhost::FromHex(hex, k, 10);
    return (k[7] & 0x1Fu) << 16 | k[8] << 8 | k[9];
}

// The host's derivation is the one the standard publishes.
TEST(KeyHostDukpt, PublishedInitialAndTransactionKeys) {
    uint8_t ksn[10], ipek[16], key[16];
    StandardKeys(ksn, ipek);
    // The initial key is compared first; each row below then pairs a KSN with the transaction key
    // expected from it.
    EXPECT_EQ(keyhost::ToHex(ipek, 16), "6AC292FAA1315B4D858AB3A3D7D5933A");
    const struct {
        const char* ksn;
        const char* key;
    } rows[] = {{"FFFF9876543210E00001", "042666B49184CFA368DE9628D0397BC9"},
                {"FFFF9876543210E00002", "C46551CEF9FD24B0AA9AD834130D3BC7"},
                {"FFFF9876543210E00004", "279C0F6AEED0BE652B2C733E1383AE91"}};
    // Each row writes a fresh ksn into the buffer, so a row never depends on the one before it.
    for (const auto& r : rows) {
        keyhost::FromHex(r.ksn, ksn, 10);
        keyhost::DeriveTransactionKey(ipek, ksn, key);
        EXPECT_EQ(keyhost::ToHex(key, 16), r.key) << r.ksn;
    }
}

TEST(CardTrack, MaskingAndClearPart) {
    char out[64];
    const char* t = "1234567890123456=2512101123456789012";
    KEYS_MaskTrack(t, static_cast<int>(std::strlen(t)), out);
    // 36 characters in and 36 out. Card-number digits 9 to 12 and 16 become 'F' while 13 to 15
    // stay; after '=', the first four and the next eight characters become 'F', while "101" and
    // the last four stay.
    EXPECT_STREQ(out, "12345678FFFF345F=FFFF101FFFFFFFF9012");
    const struct {
        const char* track;
        const char* clear;
    } rows[] = {
        {"4111111111111111=2512101", ""},                    // first character 4
        {"8411123456789=2512", "8411123456789=2512"},        // 8411: whole track
        {"7123456789012345=2512101", "7123456789012345"},    // card number only
        {"7123456789012345", "7123456789012345"},            // no '='
        {"912345678901234567=2512101123", ""},               // longer than 27
        {"5123456789012345=<25121011234567", "5123456789012345=<25121011234567"},  // '<' after '='
        {"7123456789012345=25121011234567890", ""},          // 34 > 27, no '<'
    };
    // KEYS_ClearPart returns the length it wrote, so only n characters are compared and the buffer
    // need not end in a zero byte.
    for (const auto& r : rows) {
        char clear[64] = {};
        const int n = KEYS_ClearPart(r.track, static_cast<int>(std::strlen(r.track)), clear);
        EXPECT_EQ(std::string(clear, static_cast<size_t>(n)), r.clear) << r.track;
    }
}

TEST(CardCommand, AcknowledgementAndStatusBeforeAnyInjection) {
    // The acknowledgement is 0x22, 00 00 0B 00 00 and the 40-byte identity with the current
    // counter: 46 bytes in all.
    Bytes want{0x22, 0x00, 0x00, 0x0B, 0x00, 0x00};
    Bytes id = Identity(KEYS_Counter());
    want.insert(want.end(), id.begin(), id.end());
    EXPECT_EQ(Card({0x22}), want);
    EXPECT_EQ(want.size(), 46u);
    // The record's first byte becomes 'Y' after an injection, so the all-zero status is checked
    // only when none has happened yet.
    if (g_KeyDnInfo.bytes[0] != 'Y') {
        // The six digits are '0' before any injection; after the injection with index "07" the
        // same answer ends in "000007".
        Bytes status{0x11, 0x00, 0x00, 0x06, '0', '0', '0', '0', '0', '0'};
        status.insert(status.end(), id.begin(), id.end());
        EXPECT_EQ(Card({0x11}), status);
    }
    // Unknown sub-command and an empty request: no answer.
    EXPECT_TRUE(Card({0x77}, 500).empty());
    EXPECT_TRUE(Card({}, 500).empty());
    // 0xE3 0x12: two bytes 12 F5.
    g_peer->Clear();
    // Written directly rather than through Card, because Card always sends command 0xE1.
    g_peer->Write(PosCrc(g_id++, 0xE3, {0x12}));
    uint8_t code = 0;
    EXPECT_EQ(ReadAnswer(3000, &code), (Bytes{0x12, 0xF5}));
    EXPECT_EQ(code, 0xE3);
}

TEST(CardCommand, ErrorReplyLayouts) {
    // SendErrorReply takes everything but the result from g_CardTxn, so the fields set here shape
    // each row's reply.
    CardTxnRecord& T = g_CardTxn;
    T.commandByte = 0xE3;
    T.resultCode = CARD_RC_FALLBACK;
    std::memcpy(T.txnReference, "ABCDEFGHIJKLMNOPQRSTUVWX", 24);
    T.eventA = 'Y';
    T.eventB = 'N';
    const struct {
        uint8_t sub, format;
        size_t length, shift;
    } rows[] = {{0x11, 0x11, 428, 0}, {0x13, 0x13, 433, 0}, {'S', 0x11, 444, 16}};
    for (const auto& r : rows) {
        T.subCommand = r.sub;
        T.replyFormat = r.format;
        g_peer->Clear();
        SendErrorReply(CARD_RESULT_ERROR);
        uint8_t code = 0;
        const Bytes a = ReadAnswer(3000, &code);
        ASSERT_EQ(a.size(), r.length) << int(r.sub);
        EXPECT_EQ(code, 0xE3);
        const size_t s = r.shift;
        if (r.sub == 'S') {
            EXPECT_EQ(std::string(a.begin(), a.begin() + 17), "Select Dialog Box");
        }
        // Byte 1 is 0xE0 and bytes 2 to 5 are the four-byte code.
        EXPECT_EQ(a[1 + s], 0xE0);
        EXPECT_EQ(Bytes(a.begin() + 2 + s, a.begin() + 6 + s), (Bytes{0x00, 0x0B, 0x80, 0x07}));
        // The section length counts from byte 8 to the end of the format field: 386 - 8 = 378 for
        // format 0x11, and 391 - 8 = 383 for 0x13.
        const unsigned section = a[6 + s] << 8 | a[7 + s];
        EXPECT_EQ(section, r.format == 0x13 ? 383u : 378u);
        EXPECT_EQ(Bytes(a.begin() + 8 + s, a.begin() + 10 + s), (Bytes{0, 24}));
        EXPECT_EQ(std::string(a.begin() + 10 + s, a.begin() + 34 + s), "ABCDEFGHIJKLMNOPQRSTUVWX");
        EXPECT_EQ(Bytes(a.begin() + 34 + s, a.begin() + 36 + s), (Bytes{0x01, 0x50}));
        EXPECT_EQ(std::string(a.begin() + 36 + s, a.begin() + 372 + s), std::string(336, ' '));
        EXPECT_EQ(Bytes(a.begin() + 372 + s, a.begin() + 374 + s), (Bytes{0, 10}));
        EXPECT_EQ(std::string(a.begin() + 374 + s, a.begin() + 384 + s), std::string(10, ' '));
        size_t at = 384 + s;
        if (r.format == 0x13) {
            EXPECT_EQ(Bytes(a.begin() + at, a.begin() + at + 7), (Bytes{0, 5, 0x1E, 'Y', 0x1E, 'N', 0x1E}));
            at += 7;
        } else {
            EXPECT_EQ(Bytes(a.begin() + at, a.begin() + at + 2), (Bytes{0, 0}));
            at += 2;
        }
        // The reply ends with the long identity, with the two extra characters.
        EXPECT_EQ(Bytes(a.begin() + at, a.end()), Identity(KEYS_Counter(), true));
    }
}

TEST(CardCommand, ErrorReporterRows) {
    CardTxnRecord& T = g_CardTxn;
    T.commandByte = 0xE1;
    T.subCommand = 0x21;
    T.replyFormat = 0x11;
    const struct {
        int error;
        char source;
        uint8_t result;
        uint32_t code;
    } rows[] = {
        {7, 'R', 0xF3, CARD_RC_RF_CREDIT}, {51, 'C', 0xF2, CARD_RC_IC_MS_CREDIT}, {-4009, 'C', 0xE0, CARD_RC_FALLBACK},
        {-5001, 'C', 0xE0, CARD_RC_TERMINAL_NO}, {-5004, 'S', 0xE0, CARD_RC_RF_MS}, {-5003, 'C', 0xE0, CARD_RC_RF_2},
        {-4010, 'C', 0xDA, CARD_RC_OK}, {12345, 'C', 0xFF, CARD_RC_IC_MS_CREDIT},
    };
    // Each row picks a result byte and a four-byte code from the error number and the card source;
    // every reply is the 428-byte layout above.
    for (const auto& r : rows) {
        T.cardSource = r.source;
        g_peer->Clear();
        CardErrorReport(r.error);
        const Bytes a = ReadAnswer(3000);
        ASSERT_EQ(a.size(), 428u) << r.error;
        EXPECT_EQ(a[1], r.result) << r.error;
        EXPECT_EQ(uint32_t(a[2] << 24 | a[3] << 16 | a[4] << 8 | a[5]), r.code) << r.error;
    }
    g_peer->Clear();
    // 219 is 0xDB, and the reply here is only two bytes: the sub-command 0x21 and that value.
    CardErrorReport(219);
    EXPECT_EQ(ReadAnswer(3000), (Bytes{0x21, 0xDB}));
}

// Injection, status, card-data blocks, integrity: one unit's life in order.
TEST(CardKeys, InjectionThenProtectedCardDataThenTamperedFile) {
    uint8_t ksn[10], ikey[16];
    // This test walks one unit's whole life in order, and the tests after it in this file rely on
    // the injected key and the record it leaves.
    StandardKeys(ksn, ikey);

    // A key answer for another serial number fails step 2 and changes nothing.
    uint8_t otherKsn[10];
    keyhost::FromHex("FFFF9876543210E00001", otherKsn, 10);
    const KeyDnInfo before = g_KeyDnInfo;
    const std::string dnFileBefore = ReadUnit(KEYS_DNINFO);
    // The refusal is the 46-byte short form with code CARD_RC_OK and 0x13 as its first byte.
    Bytes refused = ShortError(CARD_RC_OK, KEYS_Counter());
    refused[0] = 0x13;
    // The answer is built for a KSN other than the one sent beside it, so step 2 is refused.
    EXPECT_EQ(Inject("09", ksn, ikey, otherKsn), refused);
    // Neither the record in memory nor the record file may change, and no plain key text file may
    // appear.
    EXPECT_EQ(std::memcmp(before.bytes, g_KeyDnInfo.bytes, KEYS_DNINFO_SIZE), 0);
    EXPECT_EQ(ReadUnit(KEYS_DNINFO), dnFileBefore);
    EXPECT_FALSE(ExistsUnit(KEYS_FUTURE_KEY_TXT));

    // Step 2 without step 1: the zero state fails.
    Bytes fields;
    uint8_t junk[72] = {};
    PutField(fields, ksn, 10);
    PutField(fields, junk, 72);
    // A step 2 with zeroed answer data and no step 1 before it; only the 0xE0 in byte 1 is
    // checked.
    Bytes prefix = B("INFO000109");
    EXPECT_EQ(Card(WithBase64(0x13, prefix, fields), 15000)[1], 0xE0);

    // The real injection.
    Bytes ok{0x13, 0x00};
    Bytes id = Identity(KEYS_Counter());
    ok.insert(ok.end(), id.begin(), id.end());
    // The 42-byte success is 0x13, 0x00 and the identity with the current counter.
    ASSERT_EQ(Inject("07", ksn, ikey), ok);
    Bytes status{0x11, 0x00, 0x00, 0x06, '0', '0', '0', '0', '0', '7'};
    status.insert(status.end(), id.begin(), id.end());
    EXPECT_EQ(Card({0x11}), status);
    const std::string dn = ReadUnit(KEYS_DNINFO);
    // The record file is 36 bytes: 'Y', "INFO0001", one byte at offset 9, and the key index "07"
    // at offsets 10 and 11.
    ASSERT_EQ(dn.size(), 36u);
    EXPECT_EQ(dn.substr(0, 9), "YINFO0001");
    EXPECT_EQ(dn.substr(10, 2), "07");
    // After a successful injection neither the plain future-key file nor the public key stays on
    // storage.
    EXPECT_FALSE(ExistsUnit(KEYS_FUTURE_KEY));
    EXPECT_FALSE(ExistsUnit(KEYS_PUBLIC_KEY));

    // Protected card-data blocks: decrypted on the host side, counters move on.
    const uint32_t counter0 = KEYS_Counter();
    uint32_t lastKsn = 0;
    for (int i = 0; i < 3; ++i) {
        // The track fills only part of the KEYS_TRACK_MAX buffer, and the rest is zero, so after
        // the wipe the whole buffer can be compared against zero bytes.
        char track[KEYS_TRACK_MAX] = "1234567890123456=2512101123456789012";
        char cardNumber[16] = {};
        const CardDataInput in{track, static_cast<int>(std::strlen(track)), 'S', ' ', cardNumber};
        uint8_t block[KEYS_BLOCK_AREA] = {};
        int n = 0;
        ASSERT_EQ(KEYS_BuildCardDataBlock(in, block, &n), 1);
        // KEYS_BuildCardDataBlock clears the whole caller's track buffer, not just the track's
        // length.
        EXPECT_EQ(std::string(track, sizeof track), std::string(sizeof track, '\0'));  // wiped
        keyhost::CardDataBlock parsed;
        std::string err, plain;
        ASSERT_TRUE(keyhost::ParseCardDataBlock(block, static_cast<size_t>(n), parsed, err)) << err;
        EXPECT_EQ(parsed.length, static_cast<size_t>(n));
        EXPECT_EQ(parsed.keyIndex, "07");
        EXPECT_EQ(parsed.maskedTrack, "12345678FFFF345F=FFFF101FFFFFFFF9012");
        EXPECT_EQ(parsed.sourceTag, "MS");
        // The clear part is empty because this 36-character track is longer than 27 and has no
        // '<', as in the ClearPart rows.
        EXPECT_EQ(parsed.clearPart, "");  // 36 characters, no '<'
        // Decryption uses the initial key, so a successful result proves the block was made with
        // the injected key.
        ASSERT_TRUE(keyhost::DecryptCardData(parsed, ikey, plain, err)) << err;
        EXPECT_EQ(plain, "1234567890123456=2512101123456789012");
        const uint32_t c = KsnCounter(parsed.ksnHex);
        // KSN counters must rise strictly from block to block, and KEYS_Counter rises by exactly
        // one per block.
        EXPECT_GT(c, lastKsn);
        lastKsn = c;
        EXPECT_EQ(KEYS_Counter(), counter0 + static_cast<uint32_t>(i) + 1);
        EXPECT_FALSE(ExistsUnit(KEYS_FUTURE_KEY));
    }
    EXPECT_EQ(lastKsn, 4u);  // the first transaction after loading uses counter 2
    // The identity block reports the counter.
    id = Identity(KEYS_Counter());
    // The acknowledgement's identity now carries the counter after the three blocks.
    const Bytes ack = Card({0x22});
    ASSERT_EQ(ack.size(), 46u);
    EXPECT_EQ(Bytes(ack.begin() + 6, ack.end()), id);

    // Integrity query: passes, sets the clock, records Y + time.
    Bytes q{0x51};
    const Bytes when = B("20261215103000");
    q.insert(q.end(), when.begin(), when.end());
    Bytes pass{0x51, 0x00, '0', '1'};
    pass.insert(pass.end(), when.begin(), when.end());
    pass.push_back('Y');
    pass.insert(pass.end(), id.begin(), id.end());
    EXPECT_EQ(Card(q), pass);
    // The integrity file starts with 'Y' followed by the first eight time characters.
    EXPECT_EQ(ReadUnit(KEYS_INTEGRITY).substr(0, 9), "Y20261215");

    // One changed byte of the stored state: the check fails, the files stay
    // exactly as they were, and the failure stays reported.
    std::string txt = ReadUnit(KEYS_FUTURE_KEY_TXT);
    // XOR with 0x20 changes one stored byte, which is enough for the integrity check to fail.
    txt[100] ^= 0x20;
    WriteUnit(KEYS_FUTURE_KEY_TXT, txt);
    const std::string dat = ReadUnit(std::string(KEYS_FUTURE_KEY) + ".dat");
    const Bytes fail = [&] {
        Bytes b = ShortError(CARD_RC_INTEGRITY, KEYS_Counter());
        b[0] = 0x51;
        return b;
    }();
    // The query is sent twice to show that a failed check rewrites none of the key files and that
    // 'N' with 14 spaces stays recorded.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Card(q), fail) << round;
        EXPECT_EQ(ReadUnit(KEYS_FUTURE_KEY_TXT), txt);
        EXPECT_EQ(ReadUnit(std::string(KEYS_FUTURE_KEY) + ".dat"), dat);
        EXPECT_FALSE(ExistsUnit(KEYS_FUTURE_KEY));
        EXPECT_EQ(ReadUnit(KEYS_INTEGRITY), "N" + std::string(14, ' '));
    }
    // The module status then reports CARD_RC_INTEGRITY with 0x00 as byte 1.
    Bytes module = ShortError(CARD_RC_INTEGRITY, KEYS_Counter());
    module[0] = 0x41;
    module[1] = 0x00;
    EXPECT_EQ(Card({0x41}, 8000), module);
    char track[KEYS_TRACK_MAX] = "4111111111111111=2512101";
    const CardDataInput in{track, 23, 'C', ' ', nullptr};
    uint8_t block[KEYS_BLOCK_AREA] = {};
    int n = 0;
    // Once the check has failed, no block is built: the result is 0 and n stays 0.
    EXPECT_EQ(KEYS_BuildCardDataBlock(in, block, &n), 0);
    EXPECT_EQ(n, 0);

    // A new injection replaces the damaged state.
    ASSERT_EQ(Inject("08", ksn, ikey)[1], 0x00);
    EXPECT_EQ(Card(q)[1], 0x00);
    char track2[KEYS_TRACK_MAX] = "4111111111111111=2512101";
    const CardDataInput in2{track2, 23, 'C', ' ', nullptr};
    ASSERT_EQ(KEYS_BuildCardDataBlock(in2, block, &n), 1);
    keyhost::CardDataBlock parsed;
    std::string err;
    ASSERT_TRUE(keyhost::ParseCardDataBlock(block, static_cast<size_t>(n), parsed, err));
    EXPECT_EQ(parsed.sourceTag, "IC");
    EXPECT_EQ(parsed.keyIndex, "08");
    // The last five bytes are the length "0001" and one separator byte, since a track starting
    // with '4' has an empty clear part.
    EXPECT_EQ(std::string(block + n - 5, block + n), std::string("0001\x1C"));  // empty clear part
}

// The key-serial-number counter of one protected block of a stripe track.
uint32_t BlockCounter() {
    char track[KEYS_TRACK_MAX] = "1234567890123456=2512101123456789012";
    const CardDataInput in{track, static_cast<int>(std::strlen(track)), 'S', ' ', nullptr};
    uint8_t block[KEYS_BLOCK_AREA] = {};
    int n = 0;
    // Returns 0 when the block cannot be built or parsed; real counters start at 2, so callers
    // read 0 as a failure.
    if (KEYS_BuildCardDataBlock(in, block, &n) != 1) return 0;
    keyhost::CardDataBlock parsed;
    std::string err;
    return keyhost::ParseCardDataBlock(block, static_cast<size_t>(n), parsed, err) ? KsnCounter(parsed.ksnHex) : 0;
}

// A block never writes the DUKPT state in the clear, not even for a moment;
// and whatever part of a block's rewrite of the key files a power loss kept
// from storage, the start-up repair brings back the state of the last block
// that left (from its flushed journal record), so no key comes twice.
TEST(CardKeys, TheStateIsNeverPlainOnStorageAndALostRewriteIsRestoredAtStart) {
    const std::string dir = Real("/kvlpro/ORva");
    // The watch is set before the block is built, so every create, rename target and write in the
    // key directory during that block is queued. IN_NONBLOCK lets the drain loop stop when the
    // queue is empty.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY), 0);
    uint32_t last = BlockCounter();
    ASSERT_GT(last, 0u);
    std::set<std::string> touched;
    alignas(inotify_event) char events[8192];
    // Reads until read returns 0 or -1, which happens once the queue is empty. Each event is a
    // fixed header followed by len name bytes, so the pointer moves past both.
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
        for (char* p = events; p < events + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->len > 0) touched.insert(e->name);
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    // Set equality means the block touched exactly these four names and no other file, including
    // any short-lived one, in that directory.
    EXPECT_EQ(touched, (std::set<std::string>{"Vnq_fkt.txt", "Vnq_fkt.dat", "Vnq_fkt_DnInfo.txt", "Vnq_fkt.jnl"}));

    const std::string txt = KEYS_FUTURE_KEY_TXT, dat = std::string(KEYS_FUTURE_KEY) + ".dat", dn = KEYS_DNINFO;
    const std::string journal = "/kvlpro/ORva/Vnq_fkt.jnl";
    struct Case {
        const char* what;
        bool oldTxt, oldDat, oldDn;  // the file as it was before the block
        bool tornJournal;            // the block's journal record cut short
    } cases[] = {
        {"nothing of the rewrite reached storage", true, true, true, false},
        {"only the state's digest", true, false, true, false},
        {"the state but not its digest or record", false, true, true, false},
        {"everything but the record", false, false, true, false},
        {"everything", false, false, false, false},
        {"the journal write itself was cut short", true, true, true, true},
    };
    for (const Case& c : cases) {
        // Snapshots of the three files and the record, taken around one block, give both states a
        // power loss could leave.
        const std::string before[3] = {ReadUnit(txt), ReadUnit(dat), ReadUnit(dn)};
        const KeyDnInfo recordBefore = g_KeyDnInfo;
        const uint32_t sent = BlockCounter();
        ASSERT_GT(sent, last) << c.what;
        const std::string after[3] = {ReadUnit(txt), ReadUnit(dat), ReadUnit(dn)};
        const KeyDnInfo recordAfter = g_KeyDnInfo;
        // The power loss: storage keeps the chosen mix, the program's memory is gone.
        WriteUnit(txt, c.oldTxt ? before[0] : after[0]);
        WriteUnit(dat, c.oldDat ? before[1] : after[1]);
        WriteUnit(dn, c.oldDn ? before[2] : after[2]);
        if (c.tornJournal) {
            std::string j = ReadUnit(journal);
            // The journal is two 1024-byte slots.
            ASSERT_EQ(j.size(), 2048u);
            // The newest record is the one with the larger sequence number.
            const auto seqAt = [&](size_t at) {
                uint64_t v = 0;
                // The sequence number is 8 bytes little-endian at offset 4 of a slot: the loop
                // starts from the highest byte, at offset 11.
                for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(j[at + 4 + i]);
                return v;
            };
            // Flips byte 300 of the newer slot, so that record no longer counts and recovery has
            // to fall back on the older one.
            j[(seqAt(0) > seqAt(1024) ? 0 : 1024) + 300] ^= 0x5A;
            WriteUnit(journal, j);
        }
        // Clears the in-memory record to mimic a restart before recovery and reload.
        std::memset(g_KeyDnInfo.bytes, 0, sizeof g_KeyDnInfo.bytes);
        KEYS_RecoverAtStart();
        KEYS_DnInfoLoad();
        // A torn journal means the block never counts as sent, so the state before it comes back;
        // otherwise every mix must come back as the state after it.
        const std::string* expected = c.tornJournal ? before : after;
        EXPECT_EQ(ReadUnit(txt), expected[0]) << c.what;
        EXPECT_EQ(ReadUnit(dat), expected[1]) << c.what;
        EXPECT_EQ(ReadUnit(dn), expected[2]) << c.what;
        const KeyDnInfo& record = c.tornJournal ? recordBefore : recordAfter;
        EXPECT_EQ(std::memcmp(record.bytes, g_KeyDnInfo.bytes, KEYS_DNINFO_SIZE), 0) << c.what;
        // A block that never left may reuse its counter; one that left never.
        const uint32_t next = BlockCounter();
        if (c.tornJournal) {
            EXPECT_EQ(next, sent) << c.what;
        } else {
            EXPECT_GT(next, sent) << c.what;
        }
        // The next row's block must go above the counter just used.
        last = next;
        EXPECT_FALSE(ExistsUnit(KEYS_FUTURE_KEY)) << c.what;
    }
}

// Malformed requests of every key sub-command: the error form, and the
// stored key state and record unchanged.
TEST(CardKeys, MalformedAndRandomPayloadsChangeNothing) {
    const std::string fkt = ReadUnit(KEYS_FUTURE_KEY_TXT), fktDat = ReadUnit(std::string(KEYS_FUTURE_KEY) + ".dat");
    const std::string dn = ReadUnit(KEYS_DNINFO);
    const KeyDnInfo mem = g_KeyDnInfo;
    // Builds one length-prefixed field of len copies of fill.
    auto field = [](size_t len, uint8_t fill) {
        Bytes f;
        const Bytes data(len, fill);
        PutField(f, data.data(), data.size());
        return f;
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // The length 0xFFFF announces 65535 bytes, but only three follow.
    const Bytes overlong{0xFF, 0xFF, 1, 2, 3};
    const struct {
        const char* what;
        Bytes request;
    } rows[] = {
        {"12 alone", {0x12}},
        {"12 short digits", {0x12, '0', '0'}},
        {"12 non-digit length", B("\x12" "00a4QUJD")},
        {"12 length past the data", B("\x12" "0040QUJD")},
        {"12 bad Base64", B("\x12" "0004QU*D")},
        {"12 field overruns", WithBase64(0x12, {}, overlong)},
        {"12 field 1 of 33 bytes", WithBase64(0x12, {}, cat({field(33, 1), field(32, 2), field(256, 3)}))},
        {"12 only two fields", WithBase64(0x12, {}, cat({field(32, 1), field(32, 2)}))},
        {"12 bad signature", WithBase64(0x12, {}, cat({field(32, 1), field(32, 2), field(256, 3)}))},
        {"13 shorter than its header", B("\x13" "INFO00")},
        {"13 no Base64", B("\x13" "INFO0001070000")},
        {"13 KSN of 9 bytes", WithBase64(0x13, B("INFO000107"), cat({field(9, 1), field(72, 2)}))},
        {"13 field B of 128 bytes", WithBase64(0x13, B("INFO000107"), cat({field(10, 1), field(128, 2)}))},
        {"13 field A overruns", WithBase64(0x13, B("INFO000107"), overlong)},
        {"51 short time", B("\x51" "2026")},
    };
    for (const auto& r : rows) {
        // Each malformed row expects the 46-byte short error with CARD_RC_OK and the row's own
        // sub-command byte first.
        Bytes want = ShortError(CARD_RC_OK, KEYS_Counter());
        want[0] = r.request[0];
        EXPECT_EQ(Card(r.request, 15000), want) << r.what;
    }
    // Random payloads through the dispatcher.
    std::mt19937 rng(20261215);
    const uint8_t subs[] = {0x11, 0x12, 0x13, 0x22, 0x41};
    for (int i = 0; i < 150; ++i) {
        // Payloads are 1 to 600 random bytes, with one of the key sub-commands as the first byte.
        Bytes p(1 + rng() % 600);
        for (auto& b : p) b = static_cast<uint8_t>(rng());
        p[0] = subs[rng() % sizeof subs];
        // Half the time, four decimal digits are placed where the Base64 length sits: at offset 1,
        // or at offset 11 for a 0x13 payload longer than 15 bytes, after "INFO000107". Since b
        // runs up to the size plus 19, the length sometimes points past the data.
        if (rng() % 2 && p.size() > 5) {  // a plausible length field in front
            const int b = static_cast<int>(rng() % (p.size() + 20));
            char digits[8];
            std::snprintf(digits, sizeof digits, "%04d", b % 10000);
            std::memcpy(p.data() + (p[0] == 0x13 && p.size() > 15 ? 11 : 1), digits, 4);
        }
        const Bytes a = Card(p, 15000);
        // Every random payload must get an answer that starts with its own sub-command byte.
        ASSERT_FALSE(a.empty()) << i;
        EXPECT_EQ(a[0], p[0]) << i;
    }
    // A few integrity queries with random times (each check takes a second).
    for (int i = 0; i < 3; ++i) {
        // Payloads of 15 to 34 bytes, so the 14 time characters are always present but random.
        Bytes p(15 + rng() % 20);
        for (auto& b : p) b = static_cast<uint8_t>(rng());
        p[0] = 0x51;
        const Bytes a = Card(p, 15000);
        ASSERT_GE(a.size(), 46u) << i;
        EXPECT_EQ(a[0], 0x51);
    }
    // After all the malformed and random requests, the files, the record and the absent files are
    // exactly as they were.
    EXPECT_EQ(ReadUnit(KEYS_FUTURE_KEY_TXT), fkt);
    EXPECT_EQ(ReadUnit(std::string(KEYS_FUTURE_KEY) + ".dat"), fktDat);
    EXPECT_EQ(ReadUnit(KEYS_DNINFO), dn);
    EXPECT_EQ(std::memcmp(mem.bytes, g_KeyDnInfo.bytes, KEYS_DNINFO_SIZE), 0);
    EXPECT_FALSE(ExistsUnit(KEYS_FUTURE_KEY));
    EXPECT_FALSE(ExistsUnit(KEYS_PUBLIC_KEY));
}

// A step 2 that no good step 1 on this opening of the link armed, within
// the time limit and only once, is refused: neither a key answer forged for
// the all-zero state nor the real answer to a step 1 whose state is spent
// changes a key file, the record, the key index or the DUKPT state.
TEST(CardKeys, StepTwoWithoutItsStepOneChangesNothing) {
    uint8_t ksn[10], ikey[16], zero[16] = {}, attackerKey[16];
    StandardKeys(ksn, ikey);
    for (int i = 0; i < 16; ++i) attackerKey[i] = static_cast<uint8_t>(0x99 ^ i);
    const std::string fkt = ReadUnit(KEYS_FUTURE_KEY_TXT), fktDat = ReadUnit(std::string(KEYS_FUTURE_KEY) + ".dat");
    const std::string dn = ReadUnit(KEYS_DNINFO);
    const KeyDnInfo mem = g_KeyDnInfo;
    // This test needs a completed injection left by the earlier tests, and its status answer of 50
    // bytes: 10 bytes and the 40-byte identity.
    ASSERT_EQ(mem.bytes[0], 'Y');
    const Bytes status = Card({0x11});
    ASSERT_EQ(status.size(), 50u);

    // Each row prepares the unit, then sends a step 2 with the key answer
    // built for the R it names (the all-zero state, or the unit's own R).
    struct Row {
        const char* what;
        // before leaves in r the transport key that the step 2 answer will be built for.
        std::function<void(uint8_t r[16])> before;  // leaves the R to answer for in r
    };
    const Row rows[] = {
        {"no step 1 at all", [&](uint8_t r[16]) { std::memcpy(r, zero, 16); }},
        {"after a step 1 with a bad signature",
         [&](uint8_t r[16]) {
             EXPECT_EQ(Card(Step1Request(true), 15000)[1], 0xE0);
             std::memcpy(r, zero, 16);
         }},
        {"after a step 2 that failed",
         [&](uint8_t r[16]) {
             uint8_t real[16];
             ASSERT_EQ(Step1(real)[1], 0x00);
             uint8_t otherKsn[10];
             keyhost::FromHex("FFFF9876543210E00001", otherKsn, 10);
             EXPECT_EQ(Step2("99", ksn, real, ikey, otherKsn)[1], 0xE0);
             std::memcpy(r, zero, 16);
         }},
        {"the real answer after a step 2 used the state",
         [&](uint8_t r[16]) {
             ASSERT_EQ(Step1(r)[1], 0x00);
             // A step 2 built for the all-zero state with a key other than the real one is
             // refused, and it must spend the state of this step 1.
             EXPECT_EQ(Step2("99", ksn, zero, attackerKey)[1], 0xE0);
         }},
        {"the real answer after the time limit",
         [&](uint8_t r[16]) {
             // With a limit of 0, waiting until the tick changes guarantees the limit has passed
             // before step 2.
             KEYS_SetInjectionTimeLimit(0);
             ASSERT_EQ(Step1(r)[1], 0x00);
             const uint32_t t0 = SYS_GetTicks();
             while (SYS_GetTicks() == t0) ::usleep(200);
         }},
        {"the real answer after the link was opened again",
         [&](uint8_t r[16]) {
             ASSERT_EQ(Step1(r)[1], 0x00);
             // Reopening the link must throw away the state armed by the step 1 before it.
             PortRestartIfOpen();
         }},
    };
    for (const auto& row : rows) {
        uint8_t r[16];
        row.before(r);
        Bytes refused = ShortError(CARD_RC_OK, KEYS_Counter());
        refused[0] = 0x13;
        const bool zeroR = std::memcmp(r, zero, 16) == 0;
        // The all-zero R is answered with the wrong key, the unit's own R with the real one; both
        // must be refused the same way.
        EXPECT_EQ(Step2("99", ksn, r, zeroR ? attackerKey : ikey), refused) << row.what;
        // The limit is restored after the step 2, so only the time-limit row runs with 0.
        KEYS_SetInjectionTimeLimit(KEYS_INJECTION_LIMIT_MS);
        EXPECT_EQ(ReadUnit(KEYS_FUTURE_KEY_TXT), fkt) << row.what;
        EXPECT_EQ(ReadUnit(std::string(KEYS_FUTURE_KEY) + ".dat"), fktDat) << row.what;
        EXPECT_EQ(ReadUnit(KEYS_DNINFO), dn) << row.what;
        EXPECT_EQ(std::memcmp(mem.bytes, g_KeyDnInfo.bytes, KEYS_DNINFO_SIZE), 0) << row.what;
        EXPECT_EQ(Card({0x11}), status) << row.what;
    }
    // The card data is still protected under the real key.
    char track[KEYS_TRACK_MAX] = "4111111111111111=2512101";
    const CardDataInput in{track, static_cast<int>(std::strlen(track)), 'C', ' ', nullptr};
    uint8_t block[KEYS_BLOCK_AREA] = {};
    int n = 0;
    ASSERT_EQ(KEYS_BuildCardDataBlock(in, block, &n), 1);
    keyhost::CardDataBlock parsed;
    std::string err, plain;
    ASSERT_TRUE(keyhost::ParseCardDataBlock(block, static_cast<size_t>(n), parsed, err)) << err;
    // The block must still use the injected index and key, not index "99" from any refused step 2.
    EXPECT_NE(parsed.keyIndex, "99");
    ASSERT_TRUE(keyhost::DecryptCardData(parsed, ikey, plain, err)) << err;
    EXPECT_EQ(plain, "4111111111111111=2512101");
}

TEST(MainProcThread, SleepsUntilARequestAndConsumesOthersThan164) {
    ASSERT_EQ(MainProc_Start(), 0);
    const pid_t task = wakeups::TaskNamed("MainProcThread");
    ASSERT_GT(task, 0);
    // Counts the thread's wake-ups over 1500 ms. Polling every 100 ms would give about 15, so at
    // most 3 shows that the thread sleeps until a request arrives.
    const long woke = wakeups::Over(task, 1500);
    EXPECT_GE(woke, 0);
    EXPECT_LE(woke, 3);  // no 100 ms polling
    // Each of these values must be taken off the queue; the test polls up to 100 times 5 ms before
    // it checks.
    for (int value : {7, 163, 165}) {
        MainProc_PostRequest(value);
        for (int i = 0; i < 100 && MainProc_PeekRequest() != MAIN_REQUEST_NONE; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(MainProc_PeekRequest(), MAIN_REQUEST_NONE) << value;
    }
    const auto t0 = std::chrono::steady_clock::now();
    // Stop must return within 500 ms, so the sleeping thread is woken rather than left to time
    // out.
    MainProc_Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST(ServiceCodes, LeadingCharactersOfTheSettingsCodes) {
    const struct {
        const char* entry;
        ServiceAction action;
    } rows[] = {
        {"5913", SERVICE_VERSION}, {"591377", SERVICE_VERSION}, {"591", SERVICE_NONE}, {"", SERVICE_NONE},
        {"62057", SERVICE_QUIT},   {"481526", SERVICE_SETTINGS}, {"9340", SERVICE_FACTORY},
        {"3062", SERVICE_SN_DOWNLOAD}, {"7051", SERVICE_SAM_INIT}, {"2094", SERVICE_ERASE},
        {"209412", SERVICE_ERASE}, {"1234", SERVICE_NONE},
    };
    // An entry that starts with a configured code maps to it even when longer, while a shorter
    // prefix or an empty entry maps to SERVICE_NONE.
    for (const auto& r : rows) EXPECT_EQ(MainProc_ServiceAction(r.entry), r.action) << r.entry;
}

TEST(ServiceCodes, EraseRemovesKeyFilesAndSerialNumberKeepsSettingsAndRestarts) {
    WriteUnit("/kvlpro/SN.TXT", "PRODUCTNUMBER = NV12345678\r\n");
    WriteUnit("/kvlpro/ORva/dukpt.conf", "x");
    ASSERT_TRUE(ExistsUnit(KEYS_PUBLIC_KEY_TXT));
    // The erase ends its process, so it runs in a child; reaching _exit(1) means the action
    // returned instead. The child shares the temporary tree on disk, so the parent sees its
    // deletions.
    const pid_t pid = ::fork();
    if (pid == 0) {
        MainProc_RunServiceAction(SERVICE_ERASE);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 75 is the exit status the host takes as a restart.
    EXPECT_EQ(WEXITSTATUS(status), 75);  // the host's restart
    EXPECT_FALSE(ExistsUnit("/kvlpro/SN.TXT"));
    // The key files, the KEK digest and the journal are gone, while dukpt.conf and program.conf
    // stay; the service codes stay loadable.
    for (const char* f : {KEYS_PUBLIC_KEY_TXT, KEYS_FUTURE_KEY_TXT, KEYS_DNINFO, KEK_DIGEST_PATH, "/kvlpro/ORva/Vnq_fkt.jnl"})
        EXPECT_FALSE(ExistsUnit(f)) << f;
    EXPECT_TRUE(ExistsUnit("/kvlpro/ORva/dukpt.conf"));
    EXPECT_TRUE(ExistsUnit("/kvlpro/ORva/program.conf"));
}

}  // namespace
