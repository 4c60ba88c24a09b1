// The signature screen end to end: the program under nuva-run, the POS
// asking for a signature (0xA1), a customer drawing with injected touches,
// the point frames on the line, Clear and OK, and the signature frame
// opened on the POS side with the test's own DES and OpenSSL's MD5.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

#include "unit_idle.h"
#include "sign_check.h"
#include "sign_codec.h"

using namespace screens;

namespace {

const uint8_t kSeed[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
constexpr int kX0 = 8, kY0 = 44;  // signing area 310/110

// 0xA1 request: digest flag, payload coding, key seed, guide texts.
Bytes SignRequest(char digest, char coding, const Bytes& texts) {
    return PosLrc(0xA1, Cat({Bytes{static_cast<uint8_t>(digest), static_cast<uint8_t>(coding)},
                             Bytes(kSeed, kSeed + 8), texts}));
}

// Point frames (STX B1 c r ETX LRC) among the bytes; anything else is left in rest.
std::vector<std::pair<int, int>> Points(const Bytes& in, Bytes* rest = nullptr) {
    std::vector<std::pair<int, int>> out;
    size_t i = 0;
    while (i + 6 <= in.size() && in[i] == 0x02 && in[i + 1] == 0xB1) {
        EXPECT_EQ(in[i + 4], 0x03);
        EXPECT_EQ(in[i + 5], 0xB1 ^ in[i + 2] ^ in[i + 3] ^ 0x03);
        out.emplace_back(in[i + 2], in[i + 3]);
        i += 6;
    }
    if (rest) rest->assign(in.begin() + static_cast<long>(i), in.end());
    return out;
}

// Point frames until the given dot came (the machine may be slow), then
// whatever follows within a short quiet time.
std::vector<std::pair<int, int>> PointsUntil(PosLine& pos, std::pair<int, int> last, int timeoutMs = 8000) {
    Bytes got;
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        Bytes more = pos.Read(6, 50);
        got.insert(got.end(), more.begin(), more.end());
        auto pts = Points(got);
        if (!pts.empty() && std::find(pts.begin(), pts.end(), last) != pts.end()) break;
    }
    Bytes tail = pos.Collect(150);
    got.insert(got.end(), tail.begin(), tail.end());
    return Points(got);
}

// Dot of a screen point.
std::pair<int, int> Dot(int x, int y) { return {(x - 8) / 3, (y - 44) / 3}; }

// A stroke through the points (screen coordinates): press, moves, release.
void Stroke(ScreenUnit& u, const std::vector<std::pair<int, int>>& pts) {
    ASSERT_TRUE(u.Touch("press", pts[0].first, pts[0].second));
    for (size_t i = 1; i < pts.size(); ++i) ASSERT_TRUE(u.Touch("move", pts[i].first, pts[i].second));
    ASSERT_TRUE(u.Touch("release", pts.back().first, pts.back().second));
}

// Reads until a whole signature frame came; point and code frames before
// it go to `before`.
Bytes ReadSignatureFrame(PosLine& pos, Bytes* before = nullptr) {
    Bytes got;
    for (int i = 0; i < 100; ++i) {
        Bytes more = pos.Read(1, 50);
        got.insert(got.end(), more.begin(), more.end());
        size_t at = 0;
        while (at + 6 <= got.size() && got[at] == 0x02 && (got[at + 1] == 0xB1 || (got[at + 1] == 0 && got[at + 2] == 2)))
            at += 6;
        if (got.size() >= at + 4 && got[at + 3] == 0xB2) {
            const size_t need = (static_cast<size_t>(got[at + 1]) << 8 | got[at + 2]) + 4;
            if (got.size() < at + need) {
                Bytes tail = pos.Read(at + need - got.size(), 3000);
                got.insert(got.end(), tail.begin(), tail.end());
            }
            if (before) before->assign(got.begin(), got.begin() + static_cast<long>(at));
            return Bytes(got.begin() + static_cast<long>(at), got.end());
        }
    }
    if (before) *before = got;
    return {};
}

bool SignScreenShown(const ScreenShot& s) {
    // The signing area's panel colour fills the area's corner.
    return s.ok() && s.At(kX0 + 4, kY0 + 4) == s.At(kX0 + 380, kY0 + 188) && s.At(kX0 + 4, kY0 + 4) != s.At(2, 2);
}

TEST(SignatureScreen, StrokeClearAndOkGiveTheSignatureFrame) {
    ScreenUnit unit("sign", {{"SIGNWAIT", "0"}});
    ASSERT_TRUE(UpToIdle(unit)) << unit.Log();
    unit.Send(SignRequest('1', 'E', Cat({Text("Total 12,000"), {0x1C}, Text("Thank you")})));
    ASSERT_TRUE(SignScreenShown(unit.WaitScreen(SignScreenShown, 5000, "SIGN_Window"))) << unit.Log();

    // A horizontal stroke: every dot once, in order, at its scaled place.
    std::vector<std::pair<int, int>> line;
    for (int x = 20; x <= 200; x += 15) line.emplace_back(x, 200);
    Stroke(unit, line);
    auto dots = PointsUntil(unit.pos(), Dot(200, 200));
    ASSERT_GE(dots.size(), 55u);
    std::set<std::pair<int, int>> seen(dots.begin(), dots.end());
    EXPECT_EQ(seen.size(), dots.size()) << "no dot is sent twice";
    // The line starts where the finger came down.
    EXPECT_TRUE(seen.count({(20 - kX0) / 3, (200 - kY0) / 3}));
    EXPECT_TRUE(seen.count({(200 - kX0) / 3, (200 - kY0) / 3}));

    // The same stroke again sets nothing new: no frames.
    Stroke(unit, line);
    EXPECT_TRUE(Points(unit.pos().Collect(600)).empty());
    unit.Shot("SIGN_Window-signed");

    // Clear from the POS: the marker point goes back and the area is clean.
    unit.Send({0x02, 0xB1, 0xEE, 0xEE, 0x03, 0xB2});
    EXPECT_EQ(unit.pos().Read(6, 2000), (Bytes{0x02, 0xB1, 0xEE, 0xEE, 0x03, 0xB2}));
    ScreenShot cleared = unit.WaitScreen([](const ScreenShot& s) { return s.Count(20, 196, 190, 10, Rgb{255, 255, 255}) == 0; },
                                         3000, "SIGN_Window-cleared");
    EXPECT_EQ(cleared.Count(20, 196, 190, 10, Rgb{255, 255, 255}), 0);

    // A point 2 pixels below the area is not drawn and breaks the line: the
    // next point starts afresh, so nothing lies between columns 47 and 64.
    Stroke(unit, {{100, 230}, {150, 230}, {150, 238}, {200, 230}});
    auto drawn = PointsUntil(unit.pos(), Dot(200, 230));
    ASSERT_FALSE(drawn.empty());
    for (auto [c, r] : drawn) EXPECT_FALSE(c > Dot(150, 230).first && c < Dot(200, 230).first) << c << "," << r;

    // A new signature: a diagonal and a short vertical line; then OK.
    Stroke(unit, {{60, 60}, {120, 120}, {180, 180}});
    Stroke(unit, {{300, 60}, {300, 100}, {300, 150}});
    auto more = PointsUntil(unit.pos(), Dot(300, 150));
    ASSERT_FALSE(more.empty());
    drawn.insert(drawn.end(), more.begin(), more.end());
    ASSERT_FALSE(drawn.empty());
    uint8_t expected[1024] = {};
    for (auto [c, r] : drawn) {
        ASSERT_LT(c, 128);
        ASSERT_LT(r, 64);
        EXPECT_FALSE(SignBitmap_Get(expected, c, r)) << "dot sent twice " << c << "," << r << " of " << drawn.size();
        SignBitmap_Set(expected, c, r);
    }
    unit.Tap(402 + 36, 44 + 46);  // OK
    Bytes before;
    const Bytes frame = ReadSignatureFrame(unit.pos(), &before);
    ASSERT_FALSE(frame.empty()) << unit.Log();
    EXPECT_TRUE(Points(before).size() * 6 == before.size()) << "nothing but points before it: " << Hex(before);

    const signcheck::Bytes key = signcheck::SignatureKey(signcheck::kFactoryMasterKey, kSeed);
    const signcheck::Opened o = signcheck::Open(frame, key, 'E');
    ASSERT_EQ(o.error, "") << Hex(frame);
    EXPECT_EQ(o.type, "10");
    uint8_t bitmap[1024];
    ASSERT_EQ(SignMethod1_Decompress(o.compressed.data(), o.compressed.size(), bitmap), 0);
    EXPECT_EQ(Bytes(bitmap, bitmap + 1024), Bytes(expected, expected + 1024)) << "the frame holds the drawn dots";
    signcheck::Bytes digestInput = key;
    digestInput.insert(digestInput.end(), o.compressed.begin(), o.compressed.end());
    EXPECT_EQ(o.digest, signcheck::Md5Hex(digestInput));
    for (size_t i = 22; i < frame.size() - 35; ++i) {
        EXPECT_FALSE(frame[i] < 0x20 || (frame[i] == 0x23 && (i + 1 >= frame.size() || frame[i + 1] < 0x40)))
            << "escaped payload byte at " << i;
        if (frame[i] == 0x23) ++i;
    }
    EXPECT_NE(unit.Log().find("Compress Type : 10"), std::string::npos);
    EXPECT_EQ(unit.Log().find(signcheck::kFactoryMasterKey), std::string::npos) << "the key is never logged";
}

TEST(SignatureScreen, IdleTimeEndsTheCaptureAndThePosFetchesTheSignature) {
    ScreenUnit unit("signwait", {{"SIGNWAIT", "3"}});
    ASSERT_TRUE(UpToIdle(unit)) << unit.Log();
    // Nothing signed yet: 0xA2 answers NAK, then a frame of an empty signature.
    unit.Send(PosLrc(0xA2));
    Bytes first;
    const Bytes empty = ReadSignatureFrame(unit.pos(), &first);
    EXPECT_EQ(first, (Bytes{0x02, 0x00, 0x02, 0x15, 0x03, 0x00 ^ 0x02 ^ 0x15 ^ 0x03}));
    EXPECT_FALSE(empty.empty());

    unit.Send(SignRequest('0', 'B', {}));
    ASSERT_TRUE(SignScreenShown(unit.WaitScreen(SignScreenShown, 5000)));
    Stroke(unit, {{100, 100}, {150, 130}});
    // A slow second stroke, longer than the idle time: every move starts
    // the time again, so the capture is not cut off while the pen moves.
    ASSERT_TRUE(unit.Touch("press", 160, 130));
    for (int i = 1; i <= 4; ++i) {
        ScreenUnit::Sleep(400);
        ASSERT_TRUE(unit.Touch("move", 160 + 10 * i, 130));
    }
    EXPECT_TRUE(SignScreenShown(unit.Shot())) << "still signing 1.6 s after the pen came down";
    ASSERT_TRUE(unit.Touch("release", 200, 130));
    ScreenUnit::Sleep(500);
    EXPECT_TRUE(SignScreenShown(unit.Shot("SIGN_Window-waiting"))) << "half a second after the pen: still signing";
    ScreenShot after = unit.WaitScreen([](const ScreenShot& s) { return !SignScreenShown(s); }, 4000);
    EXPECT_FALSE(SignScreenShown(after)) << "ended by the idle time";
    const Bytes points = unit.pos().Collect(100);
    Bytes rest;
    Points(points, &rest);
    EXPECT_TRUE(rest.empty()) << "result 1 sends no signature by itself: " << Hex(rest);

    unit.Send(PosLrc(0xA2));
    Bytes none;
    const Bytes frame = ReadSignatureFrame(unit.pos(), &none);
    EXPECT_TRUE(none.empty()) << "a ready signature has no NAK: " << Hex(none);
    const signcheck::Opened o = signcheck::Open(frame, signcheck::SignatureKey(signcheck::kFactoryMasterKey, kSeed), 'B');
    ASSERT_EQ(o.error, "") << Hex(frame);
    EXPECT_EQ(std::string(frame.end() - 34, frame.end() - 2), std::string(32, '\0')) << "no digest asked for";
    uint8_t bitmap[1024];
    ASSERT_EQ(SignMethod1_Decompress(o.compressed.data(), o.compressed.size(), bitmap), 0);
    EXPECT_TRUE(SignBitmap_Get(bitmap, (100 - kX0) / 3, (100 - kY0) / 3));
    EXPECT_TRUE(SignBitmap_Get(bitmap, (150 - kX0) / 3, (130 - kY0) / 3));

    // 0xA0 during a capture: ACK, no signature.
    unit.Send(SignRequest('1', '0', {}));
    ASSERT_TRUE(SignScreenShown(unit.WaitScreen(SignScreenShown, 5000)));
    unit.Send(PosLrc(0xA0));
    const Bytes ack = unit.pos().Read(6, 3000);
    EXPECT_EQ(ack, (Bytes{0x02, 0x00, 0x02, 0x06, 0x03, 0x00 ^ 0x02 ^ 0x06 ^ 0x03}));
    EXPECT_FALSE(SignScreenShown(unit.WaitScreen([](const ScreenShot& s) { return !SignScreenShown(s); }, 3000)));

    // 0xAC during a capture: BC, no signature.
    unit.Send(SignRequest('1', '0', {}));
    ASSERT_TRUE(SignScreenShown(unit.WaitScreen(SignScreenShown, 5000)));
    unit.Send(PosLrc(0xAC));
    EXPECT_EQ(unit.pos().Read(6, 3000), (Bytes{0x02, 0x00, 0x02, 0xBC, 0x03, 0x00 ^ 0x02 ^ 0xBC ^ 0x03}));
    EXPECT_FALSE(SignScreenShown(unit.WaitScreen([](const ScreenShot& s) { return !SignScreenShown(s); }, 3000)));
    EXPECT_TRUE(unit.pos().Collect(200).empty());

    // OK on an empty area: finished (result 2), sent at once, all dots clear.
    unit.Send(SignRequest('1', 'E', {}));
    ASSERT_TRUE(SignScreenShown(unit.WaitScreen(SignScreenShown, 5000)));
    unit.Tap(402 + 36, 44 + 46);
    Bytes none2;
    const Bytes blank = ReadSignatureFrame(unit.pos(), &none2);
    EXPECT_TRUE(none2.empty()) << Hex(none2);
    const signcheck::Opened b = signcheck::Open(blank, signcheck::SignatureKey(signcheck::kFactoryMasterKey, kSeed), 'E');
    ASSERT_EQ(b.error, "") << Hex(blank);
    ASSERT_EQ(SignMethod1_Decompress(b.compressed.data(), b.compressed.size(), bitmap), 0);
    EXPECT_EQ(Bytes(bitmap, bitmap + 1024), Bytes(1024, 0));
}

}  // namespace
