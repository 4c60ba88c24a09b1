// nuva-mx behaviour model: what the simulated card module answers.
//
// The model knows nothing about devices or time. The front end (main.cpp)
// feeds it the bytes that the unit writes on the module line; the model cuts
// them into items (raw "@@@INFO@@@" markers, CRC frames in the POS's role,
// the firmware boot loader's start marker, packets and end bytes) and
// answers through an emit callback, each answer with a delay in ms and a tag
// so that a pending card read can be called off when the unit sends 0x31.
// Settings choose which card is presented, which status the module reports,
// how long it takes, and when it stays silent; the same names serve as
// command-line options and as "set" lines of a script.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace nuvamx {

using Bytes = std::vector<uint8_t>;

// One answer of the module: the bytes to write after delayMs, a line for the
// log, and the tag of the exchange it belongs to (0 = none). An answer to a
// request of the unit may be written in two pieces (setting "split").
struct Emission {
    unsigned delayMs = 0;
    Bytes bytes;
    std::string label;
    int tag = 0;
    bool answer = false;
};

// An override: the answer to a request command is a frame with answerCmd and
// data, or nothing at all when silent.
struct AnswerOverride {
    bool silent = false;
    uint8_t answerCmd = 0;
    Bytes data;
};

struct Settings {
    // Introduction.
    bool silent = false;             // answer nothing at all
    int infoSilent = 0;              // ignore this many "@@@INFO@@@" markers
    Bytes info1;                     // 22 bytes of module information
    Bytes info2;                     // the 32 bytes that follow
    std::string clock = "now";       // 0x43 answer: "now" or YYYYMMDDhhmmss

    // Module status (0xC4 without data): second data byte '0' when well.
    bool statusOk = true;

    // Credit reads 0xEC / 0xE6 / 0xE7.
    char card = 'C';                 // C chip, M stripe, R / B contactless, N none
    std::string track2 = "9410000000000018=30122011234500000000";
    Bytes chip;                      // chip data of a chip or contactless card
    uint8_t result = 0x00;           // status of the answer: 00, CF, E8, FF, F2, CD, ...
    std::string fallbackCode = "01"; // the two code bytes after status 0xCF
    int progress = 1;                // 0xA1 frames before the answer
    unsigned delayMs = 200;          // from the request to the answer: at least this,
    unsigned delayMaxMs = 200;       // at most this (drawn at random per read)
    Bytes events;                    // event frames (0xE8, 0xE9) sent meanwhile
    uint8_t creditCmd = 0;           // answer command; 0 = the request's
    int release = 0;                 // 0x31 requests left unanswered before 0xB3

    // IC completion 0xED.
    uint8_t completeStatus = 0x00;
    Bytes completeData;              // answer bytes after the status
    int completeSkip = 0;            // 0xB3 / 0xE0-0x12 frames sent first

    // Relays: prepaid 0xD0 / 0xD6, NFC app card 0xD4.
    Bytes prepaidData;               // data of the 0xD0 / 0xD6 answer
    Bytes nfcData;                   // data of the 0xD4 answer
    int display = 0;                 // 0xDF display frames before the answer
    std::vector<std::string> displayLines;  // six lines (UTF-8, sent as EUC-KR)

    // Hi-Pass 0xD7, balance 0x20 (0x21 lamp frames first), end 0x30.
    uint8_t hipassStatus = 0x00, hipassError = 0x00, hipassSub = 0x00;
    Bytes hipassPayload;
    Bytes balanceLamps;              // data byte 0 of each 0x21 frame
    std::vector<std::string> balanceLines;  // three 40-byte text fields

    // Cash IC 0xE2.
    std::string cashCount = "03";    // two digits in the 0x1A answer
    Bytes cashChallenge;             // 8 bytes
    std::string cashPin = "1234";    // the PIN the card accepts
    std::string cashRefuse = "99";   // the 0x31 answer to a wrong PIN
    bool cashStepOk = true;          // ':' answered 0xE2 (else 0x31)
    Bytes cashStepData;

    // Firmware boot loader: answer per send ("start", "lt", "end" or a packet
    // number) overriding the normal answer once; "silent" sends nothing.
    std::map<std::string, std::vector<std::string>> fwFaults;
    std::string fwOut;               // where the received image is written

    // Generic overrides by request command.
    std::map<uint8_t, AnswerOverride> answers;

    // Every answer to a request written in two pieces, cut at a random byte,
    // with a random pause of 0..splitMaxMs between them; -1 = in one piece.
    int splitMaxMs = -1;
    // Random draws (answer delay, split): the same seed gives the same run.
    std::mt19937 rng{1};

    Settings();
};

// Applies "name value..." to the settings. Returns an empty string or the
// reason why the setting was refused.
std::string ApplySetting(Settings& s, const std::string& name, const std::string& value);

// Checks one script line ("set card rf", "key 12", "expect E3 5000", ...)
// without running it. Returns an empty string for a good line (also for a
// blank line or a comment), else what is wrong with it.
std::string CheckScriptLine(const std::string& line);

// Names of every setting, for the usage text.
std::vector<std::string> SettingNames();

// Parses hexadecimal bytes ("0A FF", "0aff", "0A:FF"). nullopt on bad input.
std::optional<Bytes> ParseHex(const std::string& text);
std::string ToHex(const uint8_t* data, size_t len);
// UTF-8 to EUC-KR (the module's display texts); bytes unchanged when the
// conversion fails.
Bytes ToEucKr(const std::string& utf8);

// Builds a module frame: STX, id, 0E 01 0B 01, cmd, LEN, data, CRC, ETX.
Bytes ModuleFrame(uint8_t id, uint8_t cmd, const Bytes& data);

// Current date and time as 14 digits (for "clock now").
std::string NowDigits();

// What the model saw, for the script's "expect" and for the log.
struct Received {
    enum Kind { FRAME, INFO, FW_START, FW_END, OTHER } kind;
    uint8_t cmd = 0;       // FRAME: command byte
    std::string line;      // log line
};

class Model {
public:
    using EmitFn = std::function<void(Emission)>;
    using SeenFn = std::function<void(const Received&)>;
    using CancelFn = std::function<void(int tag)>;

    Model(Settings& settings, EmitFn emit, SeenFn seen, CancelFn cancel);

    // Bytes written by the unit.
    void Feed(const uint8_t* data, size_t len);

    // Unsolicited traffic, by the script.
    void SendKey(uint8_t key);
    void SendNotice(uint8_t cmd);
    void SendFrame(uint8_t cmd, const Bytes& data);

    // The bytes of the card-data layout (557 bytes, status first).
    Bytes CardData(uint8_t status) const;

    bool InBootLoader() const { return fw_ != FwState::Off; }

private:
    enum class FwState { Off, WaitLt, Packets };

    void Emit(unsigned delayMs, Bytes bytes, std::string label, int tag = 0, bool answer = false);
    // A frame to the unit; `answer`: it answers a request (may be split).
    void Answer(uint8_t id, uint8_t cmd, const Bytes& data, unsigned delayMs = 0,
                int tag = 0, const std::string& note = {}, bool answer = true);
    void HandleFrame(const uint8_t* frame, size_t len);
    void HandleMarker(const std::string& marker);
    size_t FeedBootLoader();
    bool FwFault(const std::string& key, Bytes& out);
    void FwAnswer(const std::string& key, uint8_t normal);

    void Credit(uint8_t id, uint8_t cmd);
    void Completion(uint8_t id);
    void Release(uint8_t id);
    void Relay(uint8_t id, uint8_t cmd, const Bytes& data);
    void HiPass(uint8_t id, uint8_t cmd);
    void CashIc(uint8_t id, const Bytes& data);
    Bytes DisplayFrame(uint8_t id) const;

    Settings& s_;
    EmitFn emit_;
    SeenFn seen_;
    CancelFn cancel_;
    Bytes in_;
    int infoSeen_ = 0;
    int releaseSeen_ = 0;
    int nextTag_ = 1;
    int creditTag_ = 0;
    FwState fw_ = FwState::Off;
    uint32_t fwPacket_ = 0;
    Bytes fwImage_;
    std::map<std::string, size_t> fwFaultUsed_;
};

}  // namespace nuvamx
