// The PIN pad, prepaid relay, Hi-Pass, NFC app card and cash IC commands end
// to end: the real program under nuva-run with nuva-mx as the card module,
// the test as the POS, digits keyed by touch on the real keypads. Expected
// frames are written out here; CRCs come from the bitwise CRC-16/UMTS below,
// DES from the crypto tests' bit-by-bit reference, the SEED block from the
// program's primitive (checked against RFC 4269 in pinpad_block_test).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "../crypt/des_reference.h"
#include "../screens/screen_harness.h"
#include "prim_crypto.h"

using namespace screens;

namespace {

// CRC-16 with polynomial 0x8005, MSB first, initial value 0, with no reflection and no final XOR.
// Each byte goes into the high byte and is shifted out bit by bit. Callers pass the frame from the
// byte after STX up to the end of the data.
uint16_t Crc(const uint8_t* b, size_t n) {
    uint16_t c = 0;
    for (size_t k = 0; k < n; ++k) {
        c ^= uint16_t(b[k] << 8);
        for (int i = 0; i < 8; ++i) c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x8005) : uint16_t(c << 1);
    }
    return c;
}

// XOR over the half-open range b[from, to). An LRC frame runs it from LEN through ETX.
uint8_t Xor(const Bytes& b, size_t from, size_t to) {
    uint8_t x = 0;
    for (size_t i = from; i < to; ++i) x ^= b[i];
    return x;
}

// Same parsing as in the block tests: pairs of hex digits, with an odd trailing digit dropped.
Bytes HexBytes(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// An LRC answer written out: STX, LEN = len + 2, code, data, ETX, LRC.
Bytes Lrc(uint8_t code, const Bytes& data) {
    // LEN counts the code byte and ETX besides the data, hence +2, written big-endian across two
    // bytes.
    Bytes f = {0x02, uint8_t((data.size() + 2) >> 8), uint8_t(data.size() + 2), code};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(0x03);
    f.push_back(Xor(f, 1, f.size()));
    return f;
}
// Lrc(0x06, {}) written out: LEN 00 02, code 06, ETX 03, and LRC 00^02^06^03 = 07. The NAK in the
// same way gives 00^02^15^03 = 14.
const Bytes kAck = {0x02, 0x00, 0x02, 0x06, 0x03, 0x07};
const Bytes kNak = {0x02, 0x00, 0x02, 0x15, 0x03, 0x14};

// Encrypts by default. The tests decrypt only to recover a clear working key.
Bytes Des(const Bytes& key, const Bytes& in, bool decrypt = false) {
    Bytes out(8);
    des_reference::Crypt(key.data(), in.data(), out.data(), decrypt);
    return out;
}

// DES master key. The expectations decrypt the working keys sent with 0xF6/0xF7/0xF8 under it, and
// the cash IC test encrypts the challenge under it.
const Bytes kDesMaster = Text("QH3TZW8K");

// One unit for the whole program.
ScreenUnit* g_unit = nullptr;
// Declared ahead because UnitEnvironment::SetUp calls it. The default time-out appears only on
// this declaration.
bool WaitItem(int screen, int item, const std::string& failShot, int timeoutMs = 8000);

// gtest runs SetUp once for the whole program, so every test shares one running unit and its POS
// link. Each test therefore clears the link first, and several put the module settings they change
// back before they end.
class UnitEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The unit starts with the extra setting USEHIPASS=1.
        g_unit = new ScreenUnit("pinpad", {{"USEHIPASS", "1"}});
        // A failed start aborts SetUp and prints the unit's log.
        ASSERT_TRUE(g_unit->Up()) << g_unit->Log();
        // The POS link answers before the start-up has finished: wait for the
        // idle screen, or a keypad opened now would end up behind it.
        ASSERT_TRUE(WaitItem(10, 110, "pinpad-startup-no-idle", 60000));
    }
    void TearDown() override {
        delete g_unit;
        g_unit = nullptr;
    }
};
// Registering from a static initializer puts the environment in place before the tests run. gtest
// takes ownership of the object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new UnitEnvironment);

// Valid only between SetUp and TearDown, while g_unit points at the started unit.
ScreenUnit& Unit() { return *g_unit; }

// A CRC frame from the unit: header, LEN, data, CRC, ETX (empty on time-out).
Bytes ReadCrc(int timeoutMs = 5000) {
    Bytes h = Unit().pos().Read(9, timeoutMs);
    if (h.size() < 9) return h;
    const size_t len = size_t(h[7]) << 8 | h[8];
    Bytes rest = Unit().pos().Read(len + 3, timeoutMs);
    h.insert(h.end(), rest.begin(), rest.end());
    return h;
}

// An LRC frame from the unit.
Bytes ReadLrc(int timeoutMs = 5000) {
    Bytes h = Unit().pos().Read(3, timeoutMs);
    if (h.size() < 3) return h;
    const size_t len = size_t(h[1]) << 8 | h[2];
    Bytes rest = Unit().pos().Read(len + 1, timeoutMs);
    h.insert(h.end(), rest.begin(), rest.end());
    return h;
}

// Twelve bytes is a header and a trailer with no data. The CRC covers byte 1 through the last data
// byte, leaving out STX, the CRC itself and ETX.
bool CrcValid(const Bytes& f) {
    if (f.size() < 12) return false;
    const uint16_t c = Crc(f.data() + 1, f.size() - 4);
    return f[f.size() - 3] == (c >> 8) && f[f.size() - 2] == (c & 0xFF) && f.back() == 0x03;
}

// Strips the 9-byte header and the CRC+ETX trailer. Anything shorter than 12 bytes yields no data.
Bytes DataOf(const Bytes& f) { return f.size() >= 12 ? Bytes(f.begin() + 9, f.end() - 3) : Bytes(); }


// Log lines of the module since a mark.
size_t LogMark() { return Unit().Log().size(); }
std::string LogSince(size_t mark) {
    const std::string l = Unit().Log();
    return mark < l.size() ? l.substr(mark) : "";
}
// Polls every 50 ms until the text appears after the mark or ms have passed.
bool WaitLog(size_t mark, const std::string& text, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (LogSince(mark).find(text) != std::string::npos) return true;
        ScreenUnit::Sleep(50);
    }
    return false;
}

// An item of the skin: its rectangle and first picture.
struct Item {
    int x = 0, y = 0, w = 0, h = 0;
    std::string picture;
};
// Reads the skin file's comma-separated rows for one screen. Field 1 is the item, field 3 its
// picture path, and fields 5 to 8 its x, y, width and height. Rows with fewer than nine fields are
// skipped, and a repeated item keeps its last row.
std::map<int, Item> Items(int screen) {
    std::map<int, Item> items;
    std::ifstream in(Unit().root() + "/kvlpro/SKIN/NUVA_SKIN.TXT");
    std::string l;
    while (std::getline(in, l)) {
        std::vector<std::string> f;
        std::stringstream ss(l);
        for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
        if (f.size() < 9 || f[0] != std::to_string(screen)) continue;
        items[std::atoi(f[1].c_str())] = {std::atoi(f[5].c_str()), std::atoi(f[6].c_str()), std::atoi(f[7].c_str()),
                                          std::atoi(f[8].c_str()), f[3]};
    }
    return items;
}

// Waits until one of the item's pictures is on the screen (a few pixels
// about its centre); keeps the last shot as NAME.png when it never came.
bool WaitItem(int screen, int item, const std::string& failShot, int timeoutMs) {
    const Item it = Items(screen)[item];
    const ScreenShot pic = LoadPicture(Unit().root() + it.picture);
    if (!pic.ok()) return false;
    // Compares a 5 by 5 grid around the item's centre, points 15 px apart across and 6 px apart
    // down, with the same offsets in the picture. Each point must be within a tolerance of 24, and
    // 20 of the 25 must agree.
    auto matches = [&](const ScreenShot& shot) {
        int same = 0;
        for (int dy = -12; dy <= 12; dy += 6)
            for (int dx = -30; dx <= 30; dx += 15)
                same += shot.At(it.x + it.w / 2 + dx, it.y + it.h / 2 + dy).Near(pic.At(it.w / 2 + dx, it.h / 2 + dy), 24);
        return same >= 20;  // of 25: the pressed picture differs in a few
    };
    const ScreenShot s = Unit().WaitScreen([&](const ScreenShot& shot) { return matches(shot); }, timeoutMs);
    // The final shot is matched again, so a shot returned at time-out counts as a failure and is
    // saved under failShot.
    const bool ok = s.ok() && matches(s);
    if (!ok) Unit().Shot(failShot);
    return ok;
}

// A script line for nuva-mx, waited for until the module has taken it (it
// echoes "## LINE" in the log), so the next request meets the new setting.
void Mx(const std::string& line) {
    std::vector<std::string> args = {"mx"};
    std::istringstream in(line);
    std::string echoed;
    for (std::string w; in >> w;) {
        args.push_back(w);
        echoed += (echoed.empty() ? "" : " ") + w;
    }
    const size_t mark = LogMark();
    ASSERT_EQ(Unit().Tool(args), 0) << line;
    ASSERT_TRUE(WaitLog(mark, "## " + echoed, 3000)) << line;
}

// Key centres of the keypads (screen 210 password, 220 number) from the skin.
std::map<int, std::pair<int, int>> Keys(int screen) {
    std::map<int, std::pair<int, int>> keys;
    std::ifstream in(Unit().root() + "/kvlpro/SKIN/NUVA_SKIN.TXT");
    std::string l;
    while (std::getline(in, l)) {
        std::vector<std::string> f;
        std::stringstream ss(l);
        for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
        if (f.size() < 9 || f[0] != std::to_string(screen)) continue;
        const int item = std::atoi(f[1].c_str());
        keys[item] = {std::atoi(f[5].c_str()) + std::atoi(f[7].c_str()) / 2,
                      std::atoi(f[6].c_str()) + std::atoi(f[8].c_str()) / 2};
    }
    return keys;
}

// Waits until the keypad of `screen` is up, then keys the digits and Enter.
void KeyIn(int screen, const std::string& digits, const std::string& shot = "") {
    auto keys = Keys(screen);
    ASSERT_EQ(keys.count(320), 1u);
    ASSERT_TRUE(WaitItem(screen, 320, "pinpad-keypad-not-found")) << "keypad " << screen << " with its Enter key";
    ScreenUnit::Sleep(150);  // the entry starts right after the window is drawn
    for (char d : digits) {
        const int item = d == '0' ? 319 : 310 + (d - '1');
        Unit().Tap(keys[item].first, keys[item].second);
        ScreenUnit::Sleep(40);
    }
    if (!shot.empty()) Unit().Shot(shot);
    Unit().Tap(keys[320].first, keys[320].second);
}

// ---------------------------------------------------------------- PIN pad --

TEST(PinPad, RandomEchoDeviceAndUnknownSubCommands) {
    Unit().pos().Clear();
    Unit().Send(PosLrc(0xF1, {0x00}));
    const Bytes r = ReadLrc();
    ASSERT_EQ(r.size(), 15u);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 5), (Bytes{0x02, 0x00, 0x0B, 0xF1, 0x00}));
    EXPECT_EQ(r[r.size() - 1], Xor(r, 1, r.size() - 1));

    Bytes sixty = {0x01};
    // Sub-command 01 followed by 1 to 59 makes a 60-byte request. The answer echoes its first 40
    // bytes, sub-command included.
    for (int i = 1; i < 60; ++i) sixty.push_back(uint8_t(i));
    Unit().Send(PosLrc(0xF1, sixty));
    EXPECT_EQ(ReadLrc(), Lrc(0xF1, Bytes(sixty.begin(), sixty.begin() + 40))) << "only 40 bytes echoed";

    Unit().Send(PosLrc(0xF2, {0x00, 0xAA, 0x55}));
    EXPECT_EQ(ReadLrc(), Lrc(0xF2, {0x00, 0xAA, 0x55}));
    Unit().Send(PosLrc(0xF2, {0x02}));
    EXPECT_EQ(ReadLrc(), Lrc(0xF2, Cat({{0x02}, Text("VARA5001")})));
    Unit().Send(PosLrc(0xF2, {0x01}));
    // Seventeen bytes means LEN 13: code, sub-command 01, ten more bytes and ETX.
    const Bytes sn = ReadLrc();
    ASSERT_EQ(sn.size(), 17u);
    EXPECT_EQ(sn[4], 0x01);

    struct {
        const char* what;
        Bytes request;
    } naks[] = {
        {"F1 02 without the length", {0x02}},
        {"F6 00 without key index", {0x00}},
        {"F8 01 line 4", {0x01, 0x04, 'x'}},
        {"F8 02 too short for its key fields", {0x02, 0x00, 'a', 0x1C, 0x01}},
    };
    // The codes run in step with the naks table, one per entry.
    const uint8_t codes[] = {0xF1, 0xF6, 0xF8, 0xF8};
    for (size_t i = 0; i < 4; ++i) {
        Unit().Send(PosLrc(codes[i], naks[i].request));
        EXPECT_EQ(ReadLrc(), kNak) << naks[i].what;
    }
    // As the DES test shows, F7 04 needs a key index, the encrypted key and the account after its
    // first two bytes.
    Unit().Send(PosLrc(0xF7, {0x04, 0x00, 0x01}));
    EXPECT_EQ(ReadLrc(), kNak) << "F7 04 without its key and account";
}

TEST(PinPad, PlainBlockAndMaximumLength) {
    Unit().pos().Clear();
    // F1 02 04 sets the PIN maximum to 4. The F7 reply is the sub-command 00 followed by the type
    // 0 plain block 04 5678 and F padding.
    Unit().Send(PosLrc(0xF1, {0x02, 0x04}));
    EXPECT_EQ(ReadLrc(), kAck);
    Unit().Send(PosLrc(0xF7, {0x00, 0x00}));
    KeyIn(210, "56789");  // the fifth digit is beyond the maximum of 4
    EXPECT_EQ(ReadLrc(10000), Lrc(0xF7, HexBytes("00045678FFFFFFFFFF")));

    // After F1 03, six digits reach the block 06 123456, as the failure message expects.
    Unit().Send(PosLrc(0xF1, {0x03}));
    EXPECT_EQ(ReadLrc(), kAck);
    Unit().Send(PosLrc(0xF7, {0x00, 0x00}));
    KeyIn(210, "123456", "PIN_Window-pinpad-six-digits");
    EXPECT_EQ(ReadLrc(10000), Lrc(0xF7, HexBytes("0006123456FFFFFFFF"))) << "maximum back at 6";
}

TEST(PinPad, DesBlocksWithAndWithoutAccount) {
    Unit().pos().Clear();
    const Bytes encKey = HexBytes("0123456789ABCDEF");
    // The expectations use the working key decrypted under the master key.
    const Bytes key = Des(kDesMaster, encKey, true);
    // F6 00 07 followed by the encrypted working key is acknowledged. The F7 02 00 request below
    // carries no key of its own.
    Unit().Send(PosLrc(0xF6, Cat({{0x00, 0x07}, encKey})));
    EXPECT_EQ(ReadLrc(), kAck);

    // F7 02 with no account: the reply is sub-command 02 and the DES of the PIN field alone.
    Unit().Send(PosLrc(0xF7, {0x02, 0x00}));
    KeyIn(210, "12345");
    EXPECT_EQ(ReadLrc(10000), Lrc(0xF7, Cat({{0x02}, Des(key, HexBytes("12345FFFFFFFFFFF"))})))
        << "five digits: last half of the third byte F";

    // 0xF7 0x04 brings key and account: PAN 43219876543210987, PIN 1234.
    const Bytes acct = HexBytes("0000987654321098");
    // Account 0000987654321098 and PIN 1234 give the format 0 block 0412AC89ABCDEF67, as in the
    // block tests. The reply carries sub-command 04 and the DES of that block.
    Unit().Send(PosLrc(0xF7, Cat({{0x04, 0x00, 0x01}, encKey, acct})));
    KeyIn(210, "1234");
    EXPECT_EQ(ReadLrc(10000), Lrc(0xF7, Cat({{0x04}, Des(key, HexBytes("0412AC89ABCDEF67"))})));

    // 0xF8 0x02: a text for the entry screen, then key index, key and account.
    Unit().Send(PosLrc(0xF8, Cat({{0x02, 0x00}, Text("PAY 1000"), {0x1C, 0x03}, encKey, acct})));
    // The F8 02 entry answers with code F7 and sub-command 02, not with F8.
    KeyIn(210, "1234", "PIN_Window-pinpad-F8-text");
    EXPECT_EQ(ReadLrc(10000), Lrc(0xF7, Cat({{0x02}, Des(key, HexBytes("0412AC89ABCDEF67"))})));
}

// F7 01 01 opens the number keypad (screen 220). Enter with no digits answers code FB with data 01
// instead of a block.
TEST(PinPad, EmptyEntryUnderF701AnswersFB) {
    Unit().pos().Clear();
    // Entry type 1: number keypad; Enter at once.
    Unit().Send(PosLrc(0xF7, Cat({{0x01, 0x01}, HexBytes("0000987654321098")})));
    KeyIn(220, "", "NUM_Window-pinpad-empty");
    EXPECT_EQ(ReadLrc(10000), Lrc(0xFB, {0x01}));
}

TEST(PinPad, SeedBlock) {
    Unit().pos().Clear();
    const Bytes master = Text("QH3TZW8KRB5XVD2P");
    const Bytes encKey = HexBytes("00112233445566778899AABBCCDDEEFF");
    // F7 05 00 02 with a 16-byte encrypted key asks for a SEED block.
    Unit().Send(PosLrc(0xF7, Cat({{0x05, 0x00, 0x02}, encKey})));
    KeyIn(210, "2468");
    const Bytes r = ReadLrc(10000);
    // 23 bytes: STX, LEN (2 bytes), code, sub-command 05, the 16-byte block, ETX and LRC.
    ASSERT_EQ(r.size(), 23u) << Hex(r);
    // Open the block on the test side: working key, then the block.
    uint32_t rk[32];
    // The test undoes both SEED steps itself. The master key decrypts the working key, which then
    // decrypts the block found at bytes 5 to 20.
    Bytes key = encKey;
    SeedEncRoundKey(rk, master.data());
    SeedDecrypt(key.data(), rk);
    Bytes block(r.begin() + 5, r.begin() + 21);
    SeedEncRoundKey(rk, key.data());
    SeedDecrypt(block.data(), rk);
    EXPECT_EQ(block, HexBytes("2468FFFFFFFFFFFFFFFFFFFFFFFFFFFF"));
    EXPECT_EQ(r[4], 0x05);
}

TEST(PinPad, ShowMessageAcknowledgesAndEndsOnPosData) {
    Unit().pos().Clear();
    // F8 00 shows text fields split by 1C and is acknowledged at once. The message then stays up.
    Unit().Send(PosLrc(0xF8, Cat({{0x00}, Text("TOTAL 1000"), {0x1C}, Text("THANK YOU")})));
    EXPECT_EQ(ReadLrc(), kAck);
    ScreenUnit::Sleep(500);
    Unit().Shot("MSG_Window-pinpad-message");
    const auto t0 = std::chrono::steady_clock::now();
    // A CRC link test, code 40, ends the message, and its 13-byte answer must arrive within 5 s.
    Unit().Send(PosCrc(0x01, 0x40));
    EXPECT_EQ(ReadCrc().size(), 13u) << "the link test is answered once the message ends";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// ----------------------------------------------------------- prepaid relay --

// The date and time packed into data bytes 2..8, as BCD digits.
bool PackedNow(const Bytes& data) {
    if (data.size() < 9) return false;
    char t[15] = {};
    for (int i = 0; i < 7; ++i) {
        const uint8_t b = data[2 + i];
        if ((b >> 4) > 9 || (b & 15) > 9) return false;
        t[2 * i] = char('0' + (b >> 4));
        t[2 * i + 1] = char('0' + (b & 15));
    }
    std::tm tm{};
    std::sscanf(t, "%4d%2d%2d%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    const double off = std::difftime(std::mktime(&tm), std::time(nullptr));
    return off > -300 && off < 300;
}

TEST(Prepaid, RelaysStampOrKeepTheModuleAnswer) {
    Unit().pos().Clear();
    // The module data puts AA in bytes 2 to 8 and ends in "123". A stamped reply therefore differs
    // from the module's answer only in those seven bytes.
    Mx("set prepaid-data 00 11 AA AA AA AA AA AA AA 31 32 33");
    struct Case {
        const char* what;
        uint8_t cmd;
        Bytes request;
        bool stamped;
    } cases[] = {
        {"0xD0 1: charge, stamped", 0xD0, {0x01, 0x00}, true},
        {"0xD0 6: no screen, stamped", 0xD0, {0x06}, true},
        {"0xD6 7: payment, stamped", 0xD6, {0x07, 0x00}, true},
        {"0xD6 17: card kind, unchanged", 0xD6, {0x17 - 6, 0x00}, false},  // 17 decimal = 0x11
    };
    // Sets case 3's sub-command to 17 decimal, the value its name gives.
    cases[3].request[0] = 17;
    for (const auto& c : cases) {
        Unit().Send(PosCrc(0x20, c.cmd, c.request));
        const Bytes f = ReadCrc(8000);
        ASSERT_GE(f.size(), 24u) << c.what;
        // Byte 6 of the reply is the command, and bytes 2 to 5 are the fixed header 0E 01 0B 01.
        EXPECT_EQ(f[6], c.cmd) << c.what;
        EXPECT_EQ(Bytes(f.begin() + 2, f.begin() + 6), (Bytes{0x0E, 0x01, 0x0B, 0x01})) << c.what;
        EXPECT_TRUE(CrcValid(f)) << c.what << ": " << Hex(f);
        const Bytes d = DataOf(f);
        EXPECT_EQ(Bytes(d.end() - 3, d.end()), Text("123")) << c.what;
        if (c.stamped) {
            EXPECT_TRUE(PackedNow(d)) << c.what << ": " << Hex(d);
        } else {
            EXPECT_EQ(Bytes(d.begin() + 2, d.begin() + 9), Bytes(7, 0xAA)) << c.what;
        }
        // Drains anything further the unit sends before the next case.
        Unit().pos().Collect(300);
    }
}

TEST(Prepaid, ErrorFrameOfAnotherCommandEndsD6AndIsStamped) {
    Unit().pos().Clear();
    // The module answers D6 with a frame coded C0. The unit forwards C0 and still stamps the time.
    Mx("set answer D6 C0:FF0000000000000000AB");
    Unit().Send(PosCrc(0x21, 0xD6, {0x07}));
    const Bytes f = ReadCrc(8000);
    // Reset before the assertions, so a failure below does not leave the module answering C0.
    Mx("set answer D6 default");
    ASSERT_GE(f.size(), 22u) << Hex(f);
    EXPECT_EQ(f[6], 0xC0);
    EXPECT_TRUE(CrcValid(f));
    EXPECT_TRUE(PackedNow(DataOf(f)));
}

TEST(Prepaid, ImmediateAndSilentCommands) {
    Unit().pos().Clear();
    Unit().Send(PosCrc(0x30, 0xD6, {16}));
    // Built by hand. The sequence 0x31 is the request's 0x30 plus one, followed by the header, D6,
    // LEN 00 0B and eleven zero bytes. The CRC runs over everything after STX.
    Bytes expect = {0x02, 0x31, 0x0E, 0x01, 0x0B, 0x01, 0xD6, 0x00, 0x0B, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint16_t c = Crc(expect.data() + 1, expect.size() - 1);
    expect.insert(expect.end(), {uint8_t(c >> 8), uint8_t(c), 0x03});
    EXPECT_EQ(ReadCrc(), expect);

    const size_t mark = LogMark();
    // D1 01, D2 01 and D0 63 get no reply, and none of them reaches the module.
    Unit().Send(PosCrc(0x32, 0xD1, {0x01}));
    Unit().Send(PosCrc(0x33, 0xD2, {0x01}));
    Unit().Send(PosCrc(0x34, 0xD0, {0x63}));  // unknown sub-command
    EXPECT_TRUE(Unit().pos().Collect(800).empty()) << "no reply at all";
    EXPECT_EQ(LogSince(mark).find("<- frame D"), std::string::npos) << "no module traffic";
}

TEST(Prepaid, DisplayFramesShowAndTheWaitGoesOn) {
    Unit().pos().Clear();
    // Display mode 2 with six lines: the shot 120 ms after the request catches the display frames
    // on screen. The module's answer still follows afterwards.
    Mx("set display 2");
    Mx("set display-lines LINE ONE|LINE TWO|LINE THREE|LINE FOUR|LINE FIVE|LINE SIX");
    Unit().Send(PosCrc(0x40, 0xD0, {0x07}));
    ScreenUnit::Sleep(120);
    Unit().Shot("MSG_Window-prepaid-display-frame");
    const Bytes f = ReadCrc(8000);
    Mx("set display 0");
    ASSERT_GE(f.size(), 12u);
    EXPECT_EQ(f[6], 0xD0) << "the answer after the display frames is forwarded";
}

TEST(Prepaid, PosDataAbandonsTheRelay) {
    Unit().pos().Clear();
    const size_t mark = LogMark();
    // 0xD0 15 never forwards the module's answer: only the POS ends it.
    Unit().Send(PosCrc(0x50, 0xD0, {15}));
    // Once its frame shows in the log, the module has received D0. Its answer must then not reach
    // the POS.
    ASSERT_TRUE(WaitLog(mark, "<- frame D0", 5000));
    ScreenUnit::Sleep(300);
    EXPECT_TRUE(Unit().pos().Collect(200).empty()) << "the module's answer is dropped";
    // A POS frame, here a link test, ends the relay. First comes an error reply D0 with data 15
    // and result DA, then a 31 frame that stops the module, and only then the link test answer.
    Unit().Send(PosCrc(0x52, 0x40));
    const Bytes err = ReadCrc(8000);
    ASSERT_GE(err.size(), 16u) << Hex(err);
    EXPECT_EQ(err[6], 0xD0);
    const Bytes d = DataOf(err);
    EXPECT_EQ(d[0], 15);
    EXPECT_EQ(d[1], 0xDA) << "error reply, result 0xDA";
    EXPECT_TRUE(CrcValid(err));
    EXPECT_TRUE(WaitLog(mark, "<- frame 31", 3000)) << "module stop handshake";
    EXPECT_EQ(ReadCrc(5000).size(), 13u) << "then the link test is answered";
}

// ---------------------------------------------------------------- Hi-Pass --

TEST(HiPass, WaitTimesAndStatusCases) {
    Unit().pos().Clear();
    // Status 0 after data byte 0 = 3: one second, then the module gets 0x30.
    Mx("set hipass 00 00 00");
    size_t mark = LogMark();
    Unit().Send(PosCrc(0x60, 0xD7, {0x03, 0x00}));
    Bytes r = ReadCrc();
    // The expected CRC is computed from the received bytes themselves. So this checks both the CRC
    // and the content: sequence 61, D7, LEN 1 and status 00.
    EXPECT_EQ(r, (Bytes{0x02, 0x61, 0x0E, 0x01, 0x0B, 0x01, 0xD7, 0x00, 0x01, 0x00,
                        uint8_t(Crc(r.data() + 1, 9) >> 8), uint8_t(Crc(r.data() + 1, 9)), 0x03}));
    // The 0x30 to the module must follow 0.7 to 2.5 s after the reply, around the one second set
    // by data byte 0 = 3.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitLog(mark, "<- frame 30", 4000));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GT(waited, std::chrono::milliseconds(700));
    EXPECT_LT(waited, std::chrono::milliseconds(2500));

    // 01 05: five seconds; the POS answering in time keeps the module going.
    mark = LogMark();
    // With 01 05, no 30 may appear within 3 s, and it must then come within a further 3.5 s,
    // around the five seconds asked for.
    Unit().Send(PosCrc(0x62, 0xD7, {0x01, 0x05}));
    EXPECT_EQ(ReadCrc().size(), 13u);
    ScreenUnit::Sleep(3000);
    EXPECT_EQ(LogSince(mark).find("<- frame 30"), std::string::npos) << "still within 5 s";
    t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitLog(mark, "<- frame 30", 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3500));

    struct {
        const char* what;
        const char* module;
        Bytes expectData;  // status and data of the reply; empty: no reply
    } cases[] = {
        {"status 1 carries the payload", "01 00 00 41 42", {0x01, 0x41, 0x42}},
        {"0xFF with code 0xF8: status only", "FF F8 D1", {0xFF}},
        {"0xFF with code 0x12: nothing", "FF 12 00", {}},
        {"0xFF with code 0x7E: the payload", "FF 7E D2 99", {0xFF, 0x99}},
        {"unknown status: nothing", "05 00 00", {}},
    };
    // Each case sets the module's status, code and payload, then asks with a one-second wait. An
    // empty expectation collects for 1.5 s and must see nothing.
    for (const auto& c : cases) {
        Mx(std::string("set hipass ") + c.module);
        Unit().Send(PosCrc(0x64, 0xD7, {0x02, 0x01}));  // wait time 1 s
        const Bytes f = c.expectData.empty() ? Unit().pos().Collect(1500) : ReadCrc();
        if (c.expectData.empty()) {
            EXPECT_TRUE(f.empty()) << c.what << ": " << Hex(f);
        } else {
            EXPECT_EQ(f.size() > 6 ? f[6] : 0, 0xD7) << c.what;
            EXPECT_EQ(DataOf(f), c.expectData) << c.what;
        }
        // The pause lets the one-second wait end, and the clear drops any late frames before the
        // next case.
        ScreenUnit::Sleep(1500);
        Unit().pos().Clear();
    }
    // Back to status 00 for the later tests.
    Mx("set hipass 00 00 00");
}

// run/sound of the running unit: "COUNT FILE" of the last prompt played.
std::string SoundState() {
    ScreenUnit::Sleep(200);  // the sound thread takes the request
    std::ifstream in(Unit().root() + "/run/sound");
    std::string l;
    std::getline(in, l);
    return l;
}

TEST(HiPass, LocalControlAndDisplay) {
    Unit().pos().Clear();
    struct {
        const char* what;
        uint8_t cmd;
        Bytes request;
        uint8_t status;
    } cases[] = {
        {"0xD8 01 00", 0xD8, {0x01, 0x00}, 0x00},
        {"0xD8 07: unknown case", 0xD8, {0x07}, 0xF8},
        {"0xD8 01 alone is too short", 0xD8, {0x01}, 0xF8},
        {"0xDF with one byte", 0xDF, {0xE0}, 0xF8},
    };
    // Each of these answers at once with a 13-byte frame whose single data byte is the status: 00
    // accepted, F8 refused.
    for (const auto& c : cases) {
        Unit().Send(PosCrc(0x70, c.cmd, c.request));
        const Bytes f = ReadCrc();
        ASSERT_EQ(f.size(), 13u) << c.what;
        EXPECT_EQ(f[6], c.cmd) << c.what;
        EXPECT_EQ(f[9], c.status) << c.what;
        // Drains what follows before the next case.
        Unit().pos().Collect(1200);
    }

    // 0xDF E0 53 and E0 00: the same screen, the first with FINDCARD.
    const std::string soundBefore = SoundState();
    // E0 53 must change run/sound to a FINDCARD.WAV entry. E0 00 must bring a screen at least 99%
    // like it and leave run/sound unchanged.
    Unit().Send(PosCrc(0x72, 0xDF, {0xE0, 0x53}));
    EXPECT_EQ(DataOf(ReadCrc()), Bytes{0x00});
    const ScreenShot loud = Unit().Shot("MSG_Window-hipass-E0-sound");
    const std::string soundLoud = SoundState();
    EXPECT_NE(soundLoud, soundBefore);
    EXPECT_NE(soundLoud.find("FINDCARD.WAV"), std::string::npos) << soundLoud;
    ScreenUnit::Sleep(3300);
    Unit().Send(PosCrc(0x74, 0xDF, {0xE0, 0x00}));
    EXPECT_EQ(DataOf(ReadCrc()), Bytes{0x00});
    const ScreenShot quiet = Unit().Shot("MSG_Window-hipass-E0-silent");
    EXPECT_GT(loud.Same(quiet), 0.99);
    EXPECT_EQ(SoundState(), soundLoud) << "E0 00 plays nothing";
    ScreenUnit::Sleep(3300);

    // Data byte 0 = 2 with two text fields: reply, then 2 s.
    Unit().Send(PosCrc(0x76, 0xDF, Cat({{0x02}, Text("FIELD ONE"), {0x1C}, Text("FIELD TWO")})));
    EXPECT_EQ(DataOf(ReadCrc()), Bytes{0x00});
    Unit().Shot("MSG_Window-hipass-text-fields");
    ScreenUnit::Sleep(2300);
}

TEST(HiPass, PosDataDuringTheModuleWait) {
    Unit().pos().Clear();
    // The module never answers D7.
    Mx("set answer D7 none");
    const size_t mark = LogMark();
    Unit().Send(PosCrc(0x78, 0xD7, {0x02, 0x01}));
    ASSERT_TRUE(WaitLog(mark, "<- frame D7", 3000));
    // POS data during the wait ends it with data FF 00 0A 00 01. The 31 stop frame then goes to
    // the module, and only after that is the link test answered.
    Unit().Send(PosCrc(0x7A, 0x40));
    const Bytes f = ReadCrc();
    Mx("set answer D7 default");
    EXPECT_EQ(DataOf(f), (Bytes{0xFF, 0x00, 0x0A, 0x00, 0x01}));
    EXPECT_TRUE(WaitLog(mark, "<- frame 31", 4000));
    EXPECT_EQ(ReadCrc(6000).size(), 13u);
}

// Lamp states of the running unit ("N=0|1" lines of run/lamps).
std::string Lamps() {
    // Lines are joined with spaces, so a lit lamp is found with find("N=1").
    std::ifstream in(Unit().root() + "/run/lamps");
    std::string l, all;
    while (std::getline(in, l)) all += l + " ";
    return all;
}

TEST(HiPass, BalanceInquiryFromTheIdleButton) {
    Unit().pos().Clear();
    // Lamp bytes 02 and 08 and three text lines for the balance screen.
    Mx("set balance-lamps 02 08");
    Mx("set balance-lines BALANCE|12,000 WON|THANK YOU");
    auto keys = Keys(10);
    ASSERT_EQ(keys.count(110), 1u);
    const size_t mark = LogMark();
    ASSERT_TRUE(WaitItem(10, 110, "pinpad-idle-not-found")) << "idle screen with its Hi-Pass button";
    // Tapping item 110 of idle screen 10 asks the module for the balance (frame 20) with no POS
    // request.
    Unit().Tap(keys[110].first, keys[110].second);
    ASSERT_TRUE(WaitLog(mark, "<- frame 20", 5000)) << "the module is asked for the balance";
    // The balance stays up for 3 s with the lamp of the last 0x21 frame (8: lamp 5).
    ScreenUnit::Sleep(600);
    Unit().Shot("MSG_Window-hipass-balance");
    EXPECT_NE(Lamps().find("5=1"), std::string::npos) << Lamps();
    // Polls every 50 ms for up to 15 s until lamp 2, the idle lamp, is on again.
    for (int waited = 0; waited < 15000 && Lamps().find("2=1") == std::string::npos; waited += 50) ScreenUnit::Sleep(50);
    EXPECT_NE(Lamps().find("2=1"), std::string::npos) << "idle lamps again: " << Lamps();
    EXPECT_TRUE(Unit().pos().Collect(100).empty()) << "nothing goes to the POS";
}

// ------------------------------------------------------ NFC and cash IC ----

TEST(Nfc, ForwardsTheModuleFrameUnchanged) {
    Unit().pos().Clear();
    // The module's D4 answer is forwarded as is. 15 bytes is 9 header bytes, three data bytes and
    // the 3-byte trailer.
    Mx("set nfc-data E0 01 02");
    Unit().Send(PosCrc(0x80, 0xD4, {0x01}));
    const Bytes f = ReadCrc(8000);
    ASSERT_EQ(f.size(), 15u) << Hex(f);
    EXPECT_EQ(f[6], 0xD4);
    EXPECT_EQ(DataOf(f), (Bytes{0xE0, 0x01, 0x02}));
    EXPECT_TRUE(CrcValid(f));
    Mx("set nfc-data 00 41 42");
    ScreenUnit::Sleep(2500);
}

// The cash IC PIN field mask of this root.
Bytes CashMask() {
    // The text after "CASHIC_PIN_MASK=" (16 characters) is read as hex. A missing key gives an
    // empty mask, which the size check then fails.
    std::ifstream in(Unit().root() + "/kvlpro/ORva/program.conf");
    std::string l;
    while (std::getline(in, l))
        if (l.rfind("CASHIC_PIN_MASK=", 0) == 0) return HexBytes(l.substr(16));
    return {};
}

// "%04d" length field of a cash IC reply.
std::string LengthField(const Bytes& d) { return d.size() >= 5 ? std::string(d.begin() + 1, d.begin() + 5) : ""; }

TEST(CashIc, CardReadPinCheckAndFurtherStep) {
    Unit().pos().Clear();
    const Bytes challenge = HexBytes("1122334455667788");
    Mx("set cash-challenge 1122334455667788");
    Mx("set cash-count 03");
    Mx("set cash-pin 1234");

    // E2 1A '0' '1' reads the card. The reply holds data 1A, the length, 1C-separated fields, the
    // challenge DES-encrypted under kDesMaster as hex, the count "03", and then the identity
    // block.
    Unit().Send(PosCrc(0x90, 0xE2, {0x1A, '0', '1'}));
    Bytes d = DataOf(ReadCrc(8000));
    ASSERT_GE(d.size(), 33u) << Hex(d);
    EXPECT_EQ(d[0], 0x1A);
    // The length counts the bytes from data byte 5 up to the 42-byte identity: 28 here for bytes 5
    // to 32. The PIN OK reply gives 20 (8 + 12), the refusal 11 (8 + 3), and the short form 8.
    EXPECT_EQ(LengthField(d), "0028");
    EXPECT_EQ(Bytes(d.begin() + 5, d.begin() + 13), (Bytes{0x1C, 0x00, 0x1C, 0, 0, 0, 0, 0x1C}));
    std::string hex;
    for (uint8_t b : Des(kDesMaster, challenge)) {
        char t[3];
        std::snprintf(t, sizeof t, "%02X", b);
        hex += t;
    }
    EXPECT_EQ(std::string(d.begin() + 13, d.begin() + 29), hex) << "challenge under the challenge key";
    EXPECT_EQ(Bytes(d.begin() + 29, d.begin() + 33), (Bytes{0x1C, '0', '3', 0x1C}));
    EXPECT_EQ(d.size(), 33u + 42u) << "then the long device identity block";

    // "*": the POS's PIN block, masked, under the challenge.
    const Bytes mask = CashMask();
    ASSERT_EQ(mask.size(), 8u);
    // Builds a "*" request. The plain block is XORed with the mask, DES-encrypted with the
    // challenge as key, and written as 16 hex characters after '*' and five '0', closed by 1C.
    auto pinRequest = [&](const std::string& field) {
        Bytes p = HexBytes(field);
        for (int i = 0; i < 8; ++i) p[i] ^= mask[i];
        std::string e;
        for (uint8_t b : Des(challenge, p)) {
            char t[3];
            std::snprintf(t, sizeof t, "%02X", b);
            e += t;
        }
        return Cat({{'*', '0', '0', '0', '0', '0'}, Text(e), {0x1C}});
    };
    size_t mark = LogMark();
    Unit().Send(PosCrc(0x92, 0xE2, pinRequest("041234FFFFFFFFFF")));
    d = DataOf(ReadCrc(8000));
    // The unit recovers the PIN: the module log shows '*', the length 4 and the digits as ASCII.
    EXPECT_TRUE(WaitLog(mark, "data=2A 04 31 32 33 34 ", 2000)) << "the module gets *, 4 and the digits";
    ASSERT_GE(d.size(), 13u) << Hex(d);
    EXPECT_EQ(d[6], 0x00);
    // From byte 13 up to the identity: "0", 1C, PINOK0001, 1C.
    EXPECT_EQ(Bytes(d.begin() + 13, d.end() - 42), Cat({Text("0"), {0x1C}, Text("PINOK0001"), {0x1C}}));
    EXPECT_EQ(LengthField(d), "0020");

    // With the module expecting 9999, the reply codes C4 and carries '9' and two 1C.
    Mx("set cash-pin 9999");
    Unit().Send(PosCrc(0x94, 0xE2, pinRequest("041234FFFFFFFFFF")));
    d = DataOf(ReadCrc(8000));
    ASSERT_GE(d.size(), 16u) << Hex(d);
    EXPECT_EQ(d[6], 0xC4) << "module answer 99";
    EXPECT_EQ(LengthField(d), "0011");
    EXPECT_EQ(Bytes(d.begin() + 13, d.begin() + 16), (Bytes{'9', 0x1C, 0x1C}));

    // ":" with a module answer of 5 data bytes: those, the CRC, ETX, identity.
    Mx("set cash-step ok");
    Mx("set cash-step-data STEP5");
    // ':' 01 with an ok step returns the module's five data bytes, its two CRC bytes and the ETX
    // at index 7, then the identity block.
    Unit().Send(PosCrc(0x96, 0xE2, {':', 0x01}));
    d = DataOf(ReadCrc(8000));
    ASSERT_EQ(d.size(), 5u + 3u + 42u) << Hex(d);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 5), Text("STEP5"));
    EXPECT_EQ(d[7], 0x03);

    Mx("set cash-step fail");
    // A failed step answers E0 in the 8-byte short form.
    Unit().Send(PosCrc(0x98, 0xE2, {':', 0x01}));
    d = DataOf(ReadCrc(8000));
    ASSERT_GE(d.size(), 13u);
    EXPECT_EQ(d[6], 0xE0);
    EXPECT_EQ(LengthField(d), "0008");
    Mx("set cash-step ok");
    Mx("set cash-pin 1234");
}

TEST(CashIc, RefusalsAndUnknownSubCommand) {
    Unit().pos().Clear();
    Mx("set cash-count 00");
    // A count of 00 refuses the read with E0: 13 bytes, then the 42-byte identity.
    Unit().Send(PosCrc(0xA0, 0xE2, {0x1A}));
    Bytes d = DataOf(ReadCrc(8000));
    ASSERT_GE(d.size(), 13u);
    EXPECT_EQ(d[6], 0xE0) << "count 00";
    EXPECT_EQ(LengthField(d), "0008");
    EXPECT_EQ(d.size(), 13u + 42u);
    Mx("set cash-count 03");

    // Sub-command 0x20 gets no reply within 800 ms.
    Unit().Send(PosCrc(0xA2, 0xE2, {0x20}));
    EXPECT_TRUE(Unit().pos().Collect(800).empty()) << "sub-command 0x20: no reply";

    // POS data while the module reads the card: result 0xDA, short form.
    Mx("set answer E2 none");
    const size_t mark = LogMark();
    Unit().Send(PosCrc(0xA4, 0xE2, {0x1A}));
    ASSERT_TRUE(WaitLog(mark, "<- frame E2", 3000));
    // POS data during the card read gives DA in the short form, and then the link test is
    // answered.
    Unit().Send(PosCrc(0xA6, 0x40));
    d = DataOf(ReadCrc(8000));
    Mx("set answer E2 default");
    ASSERT_GE(d.size(), 13u);
    EXPECT_EQ(d[6], 0xDA);
    EXPECT_EQ(LengthField(d), "0008");
    EXPECT_EQ(ReadCrc(6000).size(), 13u);
}

}  // namespace
