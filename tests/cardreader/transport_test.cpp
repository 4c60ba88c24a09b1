// libcardreader's lower layers against ccid-sim on a pseudo-terminal: the
// port, the block protocol with its sequence numbers, R-blocks and
// resynchronisation, and the serial CCID framing with echo, notifications,
// NAK, LRC repair and time extension.
#include <dirent.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cardreader.h"
#include "sim_harness.h"
#include "../program_command.h"

namespace {

int OpenDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

class Port : public ::testing::Test {
protected:
    void TearDown() override {
        TL_Close();
        TLSeCCID_SetCommandEcho(0);
    }
};

// ---- LRC -------------------------------------------------------------------

TEST(Lrc, XorOfTheBytes) {
    const uint8_t sync_ack[] = {0x03, 0x06};
    EXPECT_EQ(VTB_ComputeLRC(sync_ack, 2), 0x05);
    const uint8_t nak[] = {0x03, 0x15};
    EXPECT_EQ(VTB_ComputeLRC(nak, 2), 0x16);
    EXPECT_EQ(VTB_TestLRCs(0x05, 0x05), 0);
    EXPECT_EQ(VTB_TestLRCs(0x05, 0x06), 3845);
    EXPECT_EQ(VTB_GetLRC(sync_ack, 1), 0x06);
    EXPECT_STREQ(Get_TL_Version(), "TL_VERSION-V1.1");
}

// ---- port ------------------------------------------------------------------

TEST_F(Port, RefusedSettingsLeaveNoPortOpen) {
    CcidSim sim({});
    ASSERT_TRUE(sim.Started());
    const int before = OpenDescriptors();
    struct Case {
        uint32_t speed;
        uint8_t bits;
        char parity;
        uint8_t port;
    } cases[] = {{4800, 8, 'N', 1}, {115200, 8, 'M', 1}, {115200, 9, 'N', 1}, {115200, 8, 'N', 0},
                 {115200, 8, 'N', 5}, {115200, 8, 'N', 2} /* no such device */};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.speed << " " << int(c.bits) << c.parity << " port " << int(c.port));
        EXPECT_EQ(PP_Open(c.speed, c.bits, c.parity, c.port), 0);
        EXPECT_EQ(PP_Close(), 0) << "a port stayed open";
        EXPECT_EQ(OpenDescriptors(), before);
    }
    EXPECT_EQ(VP_Open(17, 115200, 8, 'N'), 3848);
    EXPECT_EQ(VP_Open(1, 4800, 8, 'N'), 3856);
    EXPECT_EQ(PP_Send(1, reinterpret_cast<const uint8_t*>("x")), 0);
}

TEST_F(Port, LineSettings) {
    CcidSim sim({});
    ASSERT_TRUE(sim.Started());
    struct Case {
        uint32_t speed;
        speed_t constant;
        uint8_t bits;
        char parity;
        bool inputCheck;
    } cases[] = {{9600, B9600, 8, 'N', false}, {230400, B230400, 7, 'E', true}, {57600, B57600, 5, 'O', false}};
    const std::string dev = std::string(std::getenv("NUVA_ROOT")) + "/dev/ttymxc1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        ASSERT_EQ(PP_Open(c.speed, c.bits, c.parity, 1), 1);
        int fd = open(dev.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        close(fd);
        // A pseudo-terminal keeps CS8 without parity whatever is asked, so
        // only the settings it stores are checked here.
        EXPECT_EQ(cfgetospeed(&t), c.constant);
        EXPECT_TRUE(t.c_cflag & CSTOPB) << "two stop bits";
        EXPECT_TRUE(t.c_cflag & CREAD);
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.inputCheck);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IGNBRK), 0u);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(PP_Close(), 1);
    }
}

TEST_F(Port, ReceiveTimesOut) {
    CcidSim sim({"--silent"});
    ASSERT_TRUE(sim.Started());
    ASSERT_EQ(TL_Open(1, 115200, 8, 'N'), 0);
    uint32_t ms = 0;
    TL_GetTimeOut(&ms);
    EXPECT_EQ(ms, 2000u) << "TL_Open sets 2000 ms";
    TL_SetTimeOut(150);
    uint8_t buf[4];
    uint16_t n = sizeof buf;
    const int64_t t0 = MonoMs();
    EXPECT_EQ(PP_Receive(&n, buf, nullptr), 2);
    const int64_t took = MonoMs() - t0;
    EXPECT_GE(took, 140);
    EXPECT_LT(took, nuvatest::Patience(1500));
    n = sizeof buf;
    EXPECT_EQ(VP_Receive(&n, buf, nullptr), 3841);
}

// ---- block protocol --------------------------------------------------------

class Block : public Port {
protected:
    uint16_t Exchange(const Bytes& data, Bytes* answer) {
        uint8_t buf[TL_FRAME_SIZE];
        uint16_t n = sizeof buf;
        uint16_t rc = TL_SendReceive(static_cast<uint16_t>(data.size()), data.data(), &n, buf);
        if (rc == 0 && answer) answer->assign(buf, buf + n);
        return rc;
    }
    uint8_t Seq() {
        uint8_t pcb = 0xFF;
        TL_GBP_GetSeqNumber(&pcb);
        return pcb;
    }
    void Open() {
        ASSERT_EQ(TL_Open(1, 115200, 8, 'N'), 0);
        TL_SetTimeOut(300);
        TL_GBP_SetNAD(0x42);
        TL_GBP_SetSeqNumber(0x00);
    }
    const Bytes select_ = Hex("00A4040000");
};

TEST_F(Block, SequenceNumberAlternates) {
    CcidSim sim({"--gbp"});
    ASSERT_TRUE(sim.Started());
    Open();
    Bytes answer;
    ASSERT_EQ(Exchange(select_, &answer), 0);
    EXPECT_EQ(answer, Hex("9000"));
    EXPECT_EQ(Seq(), 0x40);
    ASSERT_EQ(Exchange(select_, &answer), 0);
    EXPECT_EQ(Seq(), 0x00);
    auto rx = sim.Received();
    ASSERT_EQ(rx.size(), 2u);
    // NAD, PCB, LEN, data, LRC (XOR of all before).
    EXPECT_EQ(rx[0], Hex("42 00 05 00A4040000 E7"));
    EXPECT_EQ(rx[1], Hex("42 40 05 00A4040000 A7"));
}

TEST_F(Block, LongBlocksMarkTheLengthInThePcb) {
    CcidSim sim({"--gbp"});
    ASSERT_TRUE(sim.Started());
    Open();
    Bytes data(260);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    Bytes answer;
    ASSERT_EQ(Exchange(data, &answer), 0);
    ASSERT_EQ(answer.size(), 262u);  // the card echoes the data, then 90 00
    EXPECT_TRUE(std::equal(data.begin(), data.end(), answer.begin()));
    auto rx = sim.Received();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0][1], 0x01);
    EXPECT_EQ(rx[0][2], 0x04);
    EXPECT_EQ(rx[0].size(), 264u);
    uint8_t big[300] = {};
    uint16_t n = sizeof big;
    EXPECT_EQ(TL_SendReceive(288, big, &n, big), 3843) << "does not fit the 291-byte frame";
}

TEST_F(Block, AnswerTooBigForTheBufferStillMovesTheSequence) {
    CcidSim sim({"--gbp"});
    ASSERT_TRUE(sim.Started());
    Open();
    const Bytes read = Hex("00B0000014");  // answered with the APDU and 90 00
    uint8_t small[4];
    uint16_t n = sizeof small;
    EXPECT_EQ(TL_SendReceive(static_cast<uint16_t>(read.size()), read.data(), &n, small), 3843);
    EXPECT_EQ(Seq(), 0x40) << "the reader's I-block was taken";
    Bytes answer;
    ASSERT_EQ(Exchange(read, &answer), 0);
    EXPECT_EQ(answer, Hex("00B0000014 9000"));
    auto rx = sim.Received();
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[1][1], 0x40) << "the next block carries the next sequence number";
}

TEST_F(Block, RBlockFromTheReaderRepeatsTheBlock) {
    // Bit 4 of the R-block names the I-block the reader expects.
    struct Case {
        const char* rBlock;
        const char* count;
        uint16_t rc;
        const char* second;  // the block sent after the R-block
    } cases[] = {
        {"0x82", "1", 0, "42 00 05 00A4040000 E7"},
        {"0x81", "1", 0, "42 00 05 00A4040000 E7"},
        {"0x92", "1", 0, "42 40 05 00A4040000 A7"},
        {"0x82", "2", 3844, "42 00 05 00A4040000 E7"},
        {"0x81", "2", 3845, "42 00 05 00A4040000 E7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " x " << c.rBlock);
        CcidSim sim({"--gbp", "--r-block", c.rBlock, "--r-count", c.count});
        ASSERT_TRUE(sim.Started());
        Open();
        EXPECT_EQ(Exchange(select_, nullptr), c.rc);
        auto rx = sim.Received();
        ASSERT_EQ(rx.size(), 2u) << "at most two attempts";
        EXPECT_EQ(rx[1], Hex(c.second));
        TL_Close();
    }
}

TEST_F(Block, DamagedAnswerIsAskedForWithAnRBlock) {
    // The R-block names the sequence number of the block in hand.
    struct Case {
        const char* skip;      // clean exchanges before the damaged one
        const char* rBlock;    // what the library sends then
        uint8_t seqAfter;
    } cases[] = {{"0", "42 81 00 C3", 0x40}, {"1", "42 91 00 D3", 0x00}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rBlock);
        CcidSim sim({"--gbp", "--skip", c.skip, "--bad-lrc", "1"});
        ASSERT_TRUE(sim.Started());
        Open();
        const int clean = std::atoi(c.skip);
        for (int i = 0; i < clean; ++i) ASSERT_EQ(Exchange(select_, nullptr), 0);
        Bytes answer;
        ASSERT_EQ(Exchange(select_, &answer), 0);
        EXPECT_EQ(answer, Hex("9000"));
        EXPECT_EQ(Seq(), c.seqAfter);
        auto rx = sim.Received();
        ASSERT_EQ(rx.size(), static_cast<size_t>(clean + 2));
        EXPECT_EQ(rx.back(), Hex(c.rBlock));
        TL_Close();
    }
}

TEST_F(Block, WrongSequenceResynchronises) {
    CcidSim sim({"--gbp", "--wrong-seq", "1"});
    ASSERT_TRUE(sim.Started());
    Open();
    EXPECT_EQ(Exchange(select_, nullptr), 3842);
    auto rx = sim.Received();
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[1], Hex("42 C0 00 82"));
    EXPECT_EQ(Seq(), 0x00);
    Bytes answer;
    EXPECT_EQ(Exchange(select_, &answer), 0) << "in step again after the resynchronisation";
}

TEST_F(Block, ResetAndItsRefusal) {
    {
        CcidSim sim({"--gbp"});
        ASSERT_TRUE(sim.Started());
        Open();
        TL_GBP_SetSeqNumber(0x40);
        EXPECT_EQ(TL_Reset(), 0);
        EXPECT_EQ(Seq(), 0x00);
        TL_Close();
    }
    {
        CcidSim sim({"--gbp", "--refuse-resync"});
        ASSERT_TRUE(sim.Started());
        Open();
        TL_GBP_SetSeqNumber(0x40);
        EXPECT_EQ(TL_Reset(), 3843);
        EXPECT_EQ(Seq(), 0x00);
    }
}

TEST_F(Block, SilentReaderEndsInAResynchronisationAttempt) {
    CcidSim sim({"--gbp", "--silent"});
    ASSERT_TRUE(sim.Started());
    Open();
    const int64_t t0 = MonoMs();
    EXPECT_EQ(Exchange(select_, nullptr), 3841);
    // 300 ms for the block, 500 ms for the resynchronisation request.
    const int64_t took = MonoMs() - t0;
    EXPECT_GE(took, 750);
    EXPECT_LT(took, nuvatest::Patience(3000));
    auto rx = sim.Received();
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[1], Hex("42 C0 00 82"));
    uint32_t ms = 0;
    TL_GetTimeOut(&ms);
    EXPECT_EQ(ms, 300u) << "time-out restored";
}

// ---- serial CCID -----------------------------------------------------------

class SerialCcid : public Port {
protected:
    void Open(uint32_t timeoutMs = 200) {
        ASSERT_EQ(TL_Open(1, 115200, 8, 'N'), 0);
        TL_SetTimeOut(timeoutMs);
    }
    // GetSlotStatus; the answer's message type, or 0 on failure.
    uint16_t SlotStatus(Bytes* answer = nullptr) {
        CCID_REQUEST req{};
        EXPECT_EQ(PreLCCID_PC_to_RDR_IccPowerOff_GetSlotStatus('e', &req), 0);
        req.ucConnectionType = 1;
        uint16_t rc = TLSeCCID_SendReceive(&req);
        if (rc == 0 && answer) answer->assign(req.pucResponse, req.pucResponse + *req.pusResponseLength);
        return rc;
    }
};

TEST_F(SerialCcid, FrameOnTheLine) {
    CcidSim sim({});
    ASSERT_TRUE(sim.Started());
    Open();
    PreLCCID_SetSlotNb(0);
    PreLCCID_SetSequenceNb(0x07);
    Bytes answer;
    ASSERT_EQ(SlotStatus(&answer), 0);
    auto rx = sim.Received();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0], Hex("03 06 65 00000000 00 07 000000 67"));
    EXPECT_EQ(answer, Hex("81 00000000 00 07 01 00 00"));
}

TEST_F(SerialCcid, ReaderQuirksThatStillGiveTheAnswer) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool echo;
        size_t framesReceived;  // by the simulator
    } cases[] = {
        {"notification before the answer", {"--notify", "1"}, false, 1},
        {"echo", {"--echo"}, true, 1},
        {"notification before the echo", {"--echo", "--notify-echo", "1", "--notify", "1"}, true, 1},
        {"bad LRC answered with NAK", {"--bad-lrc", "1"}, false, 2},
        {"bad LRC with echo", {"--echo", "--bad-lrc", "1"}, true, 2},
        {"reader NAK", {"--nak", "1"}, false, 2},
        {"noise before the answer", {"--garbage", "3"}, false, 2},
        {"time extension", {"--time-ext", "0"}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CcidSim sim(c.args);
        ASSERT_TRUE(sim.Started());
        Open();
        TLSeCCID_SetCommandEcho(c.echo ? 1 : 0);
        Bytes answer;
        ASSERT_EQ(SlotStatus(&answer), 0);
        ASSERT_EQ(answer.size(), 10u);
        EXPECT_EQ(answer[0], 0x81);
        auto rx = sim.Received();
        ASSERT_EQ(rx.size(), c.framesReceived);
        if (rx.size() == 2) {
            if (std::string(c.what) == "reader NAK") {
                EXPECT_EQ(rx[1], rx[0]) << "command sent again";
            } else {
                EXPECT_EQ(rx[1], Hex("03 15 16")) << "asks for the answer again";
            }
        }
        TL_Close();
    }
}

TEST_F(SerialCcid, FailuresGiveTheirCodes) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool echo;
        uint16_t rc;
    } cases[] = {
        {"bad LRC twice", {"--bad-lrc", "2"}, false, 3843},
        {"NAK twice", {"--nak", "2"}, false, 3843},
        {"silent", {"--silent"}, false, 3841},
        {"silent, echo expected", {"--silent"}, true, 3841},
        {"notification flood", {"--flood"}, false, 3841},
        {"notification flood instead of the echo", {"--echo", "--flood"}, true, 3841},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CcidSim sim(c.args);
        ASSERT_TRUE(sim.Started());
        Open(200);
        TLSeCCID_SetCommandEcho(c.echo ? 1 : 0);
        const int64_t t0 = MonoMs();
        EXPECT_EQ(SlotStatus(), c.rc);
        EXPECT_LT(MonoMs() - t0, nuvatest::Patience(2000)) << "bounded by the time-outs";
        TL_Close();
    }
}

TEST_F(SerialCcid, EachWaitHasTheWholeTimeOut) {
    // Every gap on the line is well under the time-out, but the whole answer
    // takes longer than one time-out: a notification after 350 ms and the
    // answer 350 ms later (time-out 500 ms); an echo and an answer sent one
    // byte every 20 ms (13-byte frames, time-out 300 ms). Under an emulator
    // every time is stretched alike.
    const auto ms = [](int v) { return std::to_string(nuvatest::Patience(v)); };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool echo;
        int timeoutMs;
    } cases[] = {
        {"slow notification, slower answer", {"--notify", "1", "--delay", ms(350), "--note-gap", ms(350)}, false, 500},
        {"slow line with echo", {"--echo", "--byte-gap", ms(20)}, true, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CcidSim sim(c.args);
        ASSERT_TRUE(sim.Started());
        Open(static_cast<uint32_t>(nuvatest::Patience(c.timeoutMs)));
        TLSeCCID_SetCommandEcho(c.echo ? 1 : 0);
        Bytes answer;
        ASSERT_EQ(SlotStatus(&answer), 0);
        EXPECT_EQ(answer[0], 0x81);
        EXPECT_EQ(sim.Received().size(), 1u) << "nothing sent again";
        TL_Close();
    }
}

TEST_F(SerialCcid, TimeExtensionStretchesTheNextWaitOnly) {
    struct Case {
        int errorByte;
        int delayMs;
        uint16_t rc;
    } cases[] = {
        {3, 450, 0},     // three time-outs of 200 ms cover 450 ms
        {1, 450, 3841},  // 1: no longer wait
        {3, 900, 3841},  // beyond three time-outs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "error byte " << c.errorByte << ", " << c.delayMs << " ms");
        // Under an emulator every time is stretched alike.
        const uint32_t timeout = static_cast<uint32_t>(nuvatest::Patience(200));
        CcidSim sim({"--time-ext", std::to_string(c.errorByte), "--ext-delay",
                     std::to_string(nuvatest::Patience(c.delayMs))});
        ASSERT_TRUE(sim.Started());
        Open(timeout);
        Bytes answer;
        EXPECT_EQ(SlotStatus(&answer), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(answer[7] & 0x80, 0) << "the real answer, not the extension";
            EXPECT_EQ(sim.Received().size(), 1u) << "nothing sent again";
        }
        uint32_t ms = 0;
        TL_GetTimeOut(&ms);
        EXPECT_EQ(ms, timeout);
        TL_Close();
    }
}

TEST_F(SerialCcid, OversizedAnswersAreRefusedBeforeCopying) {
    struct Case {
        int answerLen;
        uint16_t rc;
    } cases[] = {{258, 0}, {259, 3843}, {600, 3843}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answerLen);
        CcidSim sim({"--answer-len", std::to_string(c.answerLen)});
        ASSERT_TRUE(sim.Started());
        Open(300);
        // The card answers only once powered.
        CCID_REQUEST req{};
        ASSERT_EQ(PreLCCID_PC_to_RDR_IccPowerOn(&req, 0), 0);
        req.ucConnectionType = 1;
        ASSERT_EQ(TLSeCCID_SendReceive(&req), 0);
        const uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
        ASSERT_EQ(PreLCCID_PC_to_RDR_XfrBlock(&req, sizeof apdu, apdu, 0), 0);
        req.ucConnectionType = 1;
        EXPECT_EQ(*req.pusResponseLength, 268);
        EXPECT_EQ(TLSeCCID_SendReceive(&req), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(*req.pusResponseLength, 10 + c.answerLen);
        }
        TL_Close();
    }
}

}  // namespace
