// The decoded view of the POS line that nuva-pos and the web view share:
// items cut from a byte stream however it arrives, and what a person reads
// of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pos_script.h"
#include "pos_view.h"

namespace {

using posview::Bytes;

Bytes Frame(const std::string& line) {
    std::vector<posscript::Step> steps;
    std::vector<std::string> errors;
    EXPECT_TRUE(posscript::ParseLine(line, posscript::Origin{"test", 1}, posscript::ParseContext{}, steps, errors))
        << (errors.empty() ? "" : errors.front());
    int id = 1;
    return steps.empty() ? Bytes{} : posscript::SendBytes(steps.front(), id);
}

TEST(PosView, StreamCutsItemsHoweverTheBytesArrive) {
    const Bytes echo = Frame("crc DE \"안녕\"");
    const Bytes lrc = Frame("lrc F7 00 01");
    Bytes all = echo;
    all.push_back(0x06);  // ACK
    all.insert(all.end(), lrc.begin(), lrc.end());
    // Every split point: the same three items, none early, none lost.
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        posview::Stream s;
        auto items = s.Feed(all.data(), cut);
        const auto rest = s.Feed(all.data() + cut, all.size() - cut);
        items.insert(items.end(), rest.begin(), rest.end());
        ASSERT_EQ(items.size(), 3u) << "split at " << cut;
        EXPECT_EQ(items[0], echo);
        EXPECT_EQ(items[1], Bytes{0x06});
        EXPECT_EQ(items[2], lrc);
        EXPECT_FALSE(s.HasPartial());
    }
    // A frame cut short stays back until the line is taken as quiet, then
    // comes out as garbage.
    posview::Stream s;
    EXPECT_TRUE(s.Feed(echo.data(), 5).empty());
    EXPECT_TRUE(s.Flush().empty());
    const auto stale = s.Flush(true);
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(posview::DecodeItem(stale[0]).kind, FRAME_KIND_GARBAGE);
}

TEST(PosView, ItemTextShowsChecksAndKoreanText) {
    Bytes echo = Frame("crc DE \"안녕\"");
    FrameDecoded d = posview::DecodeItem(echo);
    std::string text = posview::ItemText("->", echo.data(), echo.size(), d);
    EXPECT_FALSE(posview::CheckFailed(d));
    EXPECT_NE(text.find("cmd=DE"), std::string::npos) << text;
    EXPECT_NE(text.find("good"), std::string::npos) << text;
    EXPECT_NE(text.find("\"안녕\""), std::string::npos) << text;

    // The same frame with its CRC swapped and with a data byte changed.
    for (int fault = 0; fault < 2; ++fault) {
        Bytes bad = echo;
        if (fault == 0) std::swap(bad[bad.size() - 3], bad[bad.size() - 2]);
        else bad[9] ^= 0x01;
        d = posview::DecodeItem(bad);
        ASSERT_EQ(d.kind, FRAME_KIND_CRC);
        EXPECT_TRUE(posview::CheckFailed(d)) << fault;
        text = posview::ItemText("->", bad.data(), bad.size(), d);
        EXPECT_NE(text.find("BAD"), std::string::npos) << text;
        EXPECT_NE(posview::ItemJson("->", bad.data(), bad.size(), d).find("\"ok\":false"), std::string::npos);
    }
}

}  // namespace
