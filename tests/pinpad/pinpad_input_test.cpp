// Bad input for the PIN pad, prepaid relay, Hi-Pass, NFC and cash IC
// handlers, through the real dispatchers in one process (run under the
// sanitizer build with the unit tests): tables of malformed requests and
// module answers, then random payloads. Each must end in the handler's
// error answer, a NAK or silence, never a crash or an overread, and no PIN
// digit may stay behind in the PIN pad state, the cash IC context or the
// module send buffer.
//
// The POS line is a pseudo-terminal the test holds (no receive thread: the
// test calls the dispatchers the way "SerialThread" does); the card module
// is nuva-mx. Screens are not part of this process: the message screen and
// the keypads find no window and do nothing (an entry ends empty). Waits
// that only the POS ends are ended by a byte the test writes after a while.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../crypt/des_reference.h"
#include "../mx/mx_sim_process.h"
#include "card/pin_pad.h"
#include "config.h"
#include "frame_codec.h"
#include "mx_link.h"
#include "pos_reply.h"
#include "prepaid/hipass.h"
#include "prepaid/nfc_cash_ic.h"
#include "prepaid/prepaid_relay.h"
#include "secrets.h"
#include "serial.h"
#include "serial_recv.h"
#include "startup.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string g_root;
int g_posMaster = -1;

// Everything the unit wrote on the POS line within ms.
Bytes DrainPos(int ms) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p = {g_posMaster, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) break;
        uint8_t buf[4096];
        const ssize_t n = read(g_posMaster, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Runs one dispatch; a POS byte ends any wait that lasts longer than 1.5 s
// (the byte is then taken off the unit's side again).
void DispatchNudged(bool crc, const Bytes& frame) {
    std::atomic<bool> done{false};
    std::thread nudge([&] {
        for (int i = 0; i < 15 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            const uint8_t ack = 0x06;
            if (write(g_posMaster, &ack, 1) != 1) {}
        }
    });
    if (crc)
        DispatchCrcCommand(frame.data(), int(frame.size()) - 3);  // as ParseFrame gives it: no CRC, no ETX
    else
        DispatchLrcCommand(frame.data(), int(frame.size()));
    done = true;
    nudge.join();
    tcflush(g_PosPort.descriptor.load(), TCIFLUSH);
    g_SerialRecv.pending = 0;
}

Bytes Crc(uint8_t cmd, const Bytes& data) {
    Bytes f(data.size() + CRC_FRAME_OVERHEAD);
    f.resize(BuildCrcFrame(f.data(), f.size(), 0x10, FRAME_ADDR_POS_TO_UNIT, cmd, data.data(), data.size()));
    return f;
}
Bytes Lrc(uint8_t code, const Bytes& data) {
    Bytes f(data.size() + LRC_FRAME_OVERHEAD);
    f.resize(BuildLrcFrame(f.data(), f.size(), code, data.data(), data.size()));
    return f;
}

bool AllZero(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

bool Contains(const void* p, size_t n, const std::string& needle) {
    return std::string(static_cast<const char*>(p), n).find(needle) != std::string::npos;
}

class PinPadInput : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = std::make_unique<Sim>(g_root, std::vector<std::string>{});
        ASSERT_TRUE(sim_->ready());
        ASSERT_EQ(MX_Open(), 0);
        DrainPos(50);
    }
    void TearDown() override {
        MX_Close();
        sim_.reset();
    }
    void Module(const std::string& line) {
        const size_t from = sim_->Count();
        sim_->Say(line);
        ASSERT_GE(sim_->WaitFor("## " + line, 3000, from), 0) << line;
    }
    // No PIN digit anywhere once a command has returned.
    void ExpectNoPin(const char* what) {
        EXPECT_TRUE(AllZero(g_PinPad.pinDigits, sizeof g_PinPad.pinDigits)) << what;
        EXPECT_TRUE(AllZero(g_CashIc.request, sizeof g_CashIc.request) || g_CashIc.request[0] != '*') << what;
        EXPECT_FALSE(Contains(g_MxLink.sendBuf, sizeof g_MxLink.sendBuf, "*\x04" "1234")) << what;
    }
    std::unique_ptr<Sim> sim_;
};

TEST_F(PinPadInput, MalformedPinPadRequestsAreRefused) {
    const Bytes nak = {0x02, 0x00, 0x02, 0x15, 0x03, 0x14};
    struct Case {
        const char* what;
        uint8_t code;
        Bytes data;
        Bytes answer;  // empty: anything but a crash
    } cases[] = {
        {"F1 02 without its byte", 0xF1, {0x02}, nak},
        {"F6 00 without key index", 0xF6, {0x00}, nak},
        {"F6 01 without key index", 0xF6, {0x01}, nak},
        {"F7 00 without entry type", 0xF7, {0x00}, nak},
        {"F7 04 one byte short of its account", 0xF7, Bytes{0x04, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0}, nak},
        {"F7 05 short of its key", 0xF7, {0x05, 0x00, 0x01, 0x11}, nak},
        {"F8 01 line 9", 0xF8, {0x01, 0x09, 'a'}, nak},
        {"F8 01 without line", 0xF8, {0x01}, nak},
        {"F8 02 separator, too short", 0xF8, {0x02, 0x00, 'x', 0x1C, 0x01, 0x02}, nak},
        {"F8 02 no separator, too short", 0xF8, Bytes(20, 0x41), nak},
        {"F2 00 of the largest frame", 0xF2, Bytes(250, 0x00), {}},
        {"F8 00 without separator", 0xF8, Bytes(200, 0xB0), {}},
    };
    cases[9].data[0] = 0x02;
    for (const auto& c : cases) {
        DispatchNudged(false, Lrc(c.code, c.data));
        const Bytes got = DrainPos(200);
        if (!c.answer.empty()) {
            EXPECT_EQ(got, c.answer) << c.what;
        }
        ExpectNoPin(c.what);
    }
}

TEST_F(PinPadInput, MalformedModuleAnswersEndInTheErrorPathOrAreForwarded) {
    struct Case {
        const char* what;
        const char* module;  // nuva-mx line
        uint8_t cmd;
        Bytes request;
    } cases[] = {
        {"prepaid answer too short to stamp", "set answer D0 D0:00", 0xD0, {0x01}},
        {"prepaid answer with no data", "set answer D6 D6:", 0xD6, {0x07}},
        {"Hi-Pass answer of one byte", "set answer D7 D7:01", 0xD7, {0x02, 0x01}},
        {"Hi-Pass 7E answer without payload", "set answer D7 D7:FF7E", 0xD7, {0x02, 0x01}},
        {"NFC answer without data", "set answer D4 D4:", 0xD4, {0x01}},
        {"cash IC read: one byte", "set answer E2 E2:1A", 0xE2, {0x1A}},
        {"cash IC read: count, no challenge", "set answer E2 E2:1A3033", 0xE2, {0x1A}},
        {"cash IC read: count not digits", "set answer E2 E2:1AFF3011223344556677", 0xE2, {0x1A}},
        {"cash IC PIN: refusal of one byte", "set answer E2 31:39", 0xE2, Bytes{'*', 0, 0, 0, 0, 0, 'Z', 'Z'}},
        {"cash IC PIN: answer of 2 bytes", "set answer E2 E2:2A30", 0xE2, Bytes{'*', 0, 0, 0, 0, 0, '1', '2'}},
        {"cash IC step: empty answer", "set answer E2 E2:", 0xE2, {':'}},
        {"display frame of 3 bytes", "set answer D0 DF:000102", 0xD0, {0x07}},
    };
    for (const auto& c : cases) {
        Module(c.module);
        DispatchNudged(true, Crc(c.cmd, c.request));
        DrainPos(200);
        ExpectNoPin(c.what);
    }
    for (const char* cmd : {"D0", "D6", "D7", "D4", "E2"}) Module(std::string("set answer ") + cmd + " default");
}

TEST_F(PinPadInput, CashIcPinReachesTheModuleAndLeavesNoDigitBehind) {
    // The POS's block for PIN 1234 under the challenge of the last card read,
    // masked with this unit's mask (A5 x 8, see main).
    const uint8_t challenge[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    std::memcpy(g_CashIc.challenge, challenge, 8);
    uint8_t p[8] = {0x04, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, e[8];
    for (auto& b : p) b ^= 0xA5;
    des_reference::Crypt(challenge, p, e, false);
    Bytes req = {'*', '0', '0', '0', '0', '0'};
    char hex[3];
    for (uint8_t b : e) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        req.push_back(uint8_t(hex[0]));
        req.push_back(uint8_t(hex[1]));
    }
    req.push_back(0x1C);
    Module("set cash-pin 1234");
    const size_t from = sim_->Count();
    DispatchNudged(true, Crc(0xE2, req));
    EXPECT_GE(sim_->WaitFor("data=2A 04 31 32 33 34 ", 2000, from), 0) << "the module gets *, 4, 1234";
    const Bytes reply = DrainPos(300);
    ASSERT_GE(reply.size(), 22u);
    EXPECT_EQ(reply[9 + 6], 0x00) << "PIN accepted";
    EXPECT_TRUE(AllZero(g_CashIc.request, sizeof g_CashIc.request)) << "module request wiped";
    EXPECT_FALSE(Contains(g_MxLink.sendBuf, sizeof g_MxLink.sendBuf, "1234")) << "send buffer wiped";
    EXPECT_FALSE(Contains(g_CashIc.reply, sizeof g_CashIc.reply, "1234"));
}

TEST_F(PinPadInput, RandomPayloadsThroughTheDispatchers) {
    std::mt19937 rng(20261215);
    const uint8_t crcCodes[] = {0xD0, 0xD1, 0xD2, 0xD4, 0xD6, 0xD7, 0xD8, 0xDF, 0xE2};
    const uint8_t lrcCodes[] = {0xF1, 0xF2, 0xF6, 0xF7, 0xF8};
    for (int i = 0; i < 100; ++i) {
        const bool crc = i % 2 == 0;
        Bytes data(rng() % 48);
        for (auto& b : data) b = uint8_t(rng());
        if (!data.empty() && rng() % 2) data[0] = uint8_t(rng() % 24);  // listed sub-commands more often
        if (crc) {
            const uint8_t cmd = crcCodes[rng() % sizeof crcCodes];
            if (cmd == 0xDF && !data.empty()) data[0] = uint8_t(0xE0 + rng() % 4);  // no long text waits
            DispatchNudged(true, Crc(cmd, data));
        } else {
            if (!data.empty()) data[0] = uint8_t(rng() % 7);
            DispatchNudged(false, Lrc(lrcCodes[rng() % sizeof lrcCodes], data));
        }
        DrainPos(20);
        ExpectNoPin("random payload");
        if (HasFailure()) break;
    }
    // The link still answers afterwards.
    const Bytes link = Crc(0x40, {});
    DispatchCrcCommand(link.data(), int(link.size()) - 3);
    const Bytes a = DrainPos(300);
    ASSERT_GE(a.size(), 13u);
    EXPECT_EQ(a[a.size() - 13 + 6], 0x40);
}

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/nuva-pinpad-input.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_root = tmpl;
    for (const char* d : {"/dev", "/run", "/kvlpro", "/kvlpro/ORva"}) mkdir((g_root + d).c_str(), 0755);
    if (FILE* f = std::fopen((g_root + "/dev/rtc0").c_str(), "w")) std::fclose(f);
    setenv("NUVA_ROOT", g_root.c_str(), 1);
    APP_CreateLocks();
    std::snprintf(g_Config.productNumber, sizeof g_Config.productNumber, "%s", "1234567890");
    {
        const std::string conf = g_root + "/kvlpro/ORva/program.conf";
        std::ofstream(conf) << "PINPAD_MASTER_KEY=QH3TZW8KRB5XVD2P\nCASHIC_PIN_MASK=A5A5A5A5A5A5A5A5\n";
        chmod(conf.c_str(), 0600);
        if (Secrets_LoadFile(conf.c_str()) != SECRETS_OK) return 2;
    }
    g_posMaster = posix_openpt(O_RDWR | O_NOCTTY);
    if (g_posMaster < 0 || grantpt(g_posMaster) != 0 || unlockpt(g_posMaster) != 0) return 3;
    termios t;
    tcgetattr(g_posMaster, &t);
    cfmakeraw(&t);
    tcsetattr(g_posMaster, TCSANOW, &t);
    if (symlink(ptsname(g_posMaster), (g_root + "/dev/ttymxc3").c_str()) != 0) return 4;
    if (Serial_Open(&g_PosPort, 3, 38400) != 0) return 5;

    SerialRecv_Hooks& H = g_SerialRecvHooks;
    H.crcPrepaid = PrepaidRelay_Command;
    H.crcPrepaidBalance = PrepaidRelay_Query;
    H.crcNfcAppCard = NfcAppCard_Hook;
    H.crcHipass = HiPass_CommandHook;
    H.crcHipassDisplay = HiPass_DisplayHook;
    H.crcCashIcCard = CashIc_Hook;
    H.lrcPinPad = PinPad_Command;
    H.lrcPinPadEntry = PinPad_Entry;

    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    Serial_Close(&g_PosPort);
    close(g_posMaster);
    APP_DestroyLocks();
    std::string rm = g_root;
    std::error_code ec;
    std::filesystem::remove_all(rm, ec);
    return rc;
}
