// The modelled line and adapter in virtual time: when the host can read each byte of a reply,
// and what noise does to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Line.h"

using namespace mirelund::sim;

namespace {

constexpr double kByte = 10.0 / 115200.0;  // 86.8 us
const std::string kReply = "<1p45.123456>";  // 13 bytes: on the wire by 1.128 ms

// Reads in steps of 10 us from the send at t = 0: when each chunk became readable.
std::vector<std::pair<double, std::size_t>> chunks(Line& line, const std::string& bytes, double untilS = 0.05) {
    line.send(0.0, bytes);
    std::vector<std::pair<double, std::size_t>> out;
    for (double t = 0; t <= untilS; t += 1e-5) {
        const std::string got = line.take(t);
        if (!got.empty()) out.push_back({t, got.size()});
    }
    return out;
}

struct AdapterCase {
    const char* name;
    LineConfig cfg;
    std::string bytes;
    std::vector<std::pair<double, std::size_t>> expected;  // (about when, how many bytes)
};

TEST(Line, EachAdapterHandsOverItsBytesWhenItsChipWould) {
    const std::string burst(100, 'x');
    const AdapterCase cases[] = {
        {"no model: at once", {0, AdapterKind::None, 16}, kReply, {{0.0, 13}}},
        {"the line only: byte by byte at 115200", {115200, AdapterKind::None, 16}, "<1>", {{kByte, 1}, {2 * kByte, 1}, {3 * kByte, 1}}},
        // The timer starts with the first byte and the whole reply is in long before it ends.
        {"FTDI at 16 ms", {115200, AdapterKind::Ftdi, 16}, kReply, {{kByte + 0.016, 13}}},
        // At 1 ms the timer ends before the last byte: that byte waits for a timer of its own.
        {"FTDI at 1 ms", {115200, AdapterKind::Ftdi, 1}, kReply, {{kByte + 0.001, 12}, {13 * kByte + 0.001, 1}}},
        {"FTDI sends a full packet at once", {115200, AdapterKind::Ftdi, 16}, burst,
         {{62 * kByte, 62}, {63 * kByte + 0.016, 38}}},
        {"CP210x: the next USB frame", {115200, AdapterKind::Cp210x, 16}, kReply, {{0.001, 11}, {0.002, 2}}},
        {"CH340: three idle byte times, then the next frame", {115200, AdapterKind::Ch340, 16}, kReply, {{0.002, 13}}},
    };
    for (const AdapterCase& c : cases) {
        SCOPED_TRACE(c.name);
        Line line(c.cfg);
        const auto got = chunks(line, c.bytes);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].first, c.expected[i].first, 2e-5) << "chunk " << i;
            EXPECT_EQ(got[i].second, c.expected[i].second) << "chunk " << i;
        }
        EXPECT_LT(line.nextRelease(), 0) << "nothing left";
    }
}

TEST(Line, BytesQueueBehindEachOtherAndAnUnplugLosesWhatTheAdapterHeld) {
    Line line({115200, AdapterKind::Ftdi, 16});
    line.send(0.0, "<1x>");
    line.send(0.0, "<2x>");  // the UART sends it after the first
    EXPECT_EQ(line.take(0.0160), "");
    EXPECT_EQ(line.take(0.0161), "<1x><2x>");
    line.send(0.02, "<1p?>");
    line.clear();
    EXPECT_EQ(line.take(1.0), "");
}

TEST(Noise, EachKindGarblesTheReplyAsTheLineWould) {
    for (std::size_t k = 1; k < kNoiseKinds; ++k) {
        const auto kind = static_cast<NoiseKind>(k);
        SCOPED_TRACE(noiseName(kind));
        std::array<double, kNoiseKinds> shares{};
        shares[k] = 1.0;
        Noise a(5, shares), b(5, shares);
        for (int i = 0; i < 50; ++i) {
            std::string x = kReply, y = kReply;
            ASSERT_EQ(a.apply(x), kind);
            b.apply(y);
            EXPECT_EQ(x, y) << "the same seed garbles the same way";
            EXPECT_NE(x, kReply);
            switch (kind) {
                case NoiseKind::Flip: {
                    ASSERT_EQ(x.size(), kReply.size());
                    int bits = 0;
                    for (std::size_t j = 0; j < x.size(); ++j) bits += __builtin_popcount(static_cast<unsigned char>(x[j] ^ kReply[j]));
                    EXPECT_EQ(bits, 1);
                    break;
                }
                case NoiseKind::Framing:
                    ASSERT_EQ(x.size(), kReply.size());
                    EXPECT_EQ(std::count(x.begin(), x.end(), '\0'), 1);
                    break;
                case NoiseKind::Break:
                    EXPECT_EQ(x.back(), '\0');
                    EXPECT_EQ(kReply.compare(0, x.size() - 1, x, 0, x.size() - 1), 0) << "the start as it was";
                    break;
                case NoiseKind::Garbage:
                    EXPECT_GE(x.size(), kReply.size() + 4);
                    EXPECT_LE(x.size(), kReply.size() + 16);
                    break;
                case NoiseKind::None: break;
            }
        }
        EXPECT_EQ(a.counts()[k], 50u);
    }
    std::array<double, kNoiseKinds> none{};
    Noise quiet(5, none);
    std::string x = kReply;
    EXPECT_FALSE(quiet.any());
    EXPECT_EQ(quiet.apply(x), NoiseKind::None);
    EXPECT_EQ(x, kReply);
}

}  // namespace
