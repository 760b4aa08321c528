// The serial line between the controller and the host's USB adapter, modelled: bytes leave
// at the line's rate, and the adapter holds what it received as its kind of chip does before
// the host sees it. Noise garbles a reply on its way. Pure logic in caller-given time, so the
// tests run it in virtual time; the server feeds it and writes what it releases.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>

#include "Faults.h"

namespace mirelund::sim {

enum class AdapterKind { None, Ftdi, Cp210x, Ch340 };
// "none", "ftdi", "cp210x", "ch340"; false when unknown.
bool adapterFromName(const std::string& name, AdapterKind& out);
const char* adapterName(AdapterKind k);

struct LineConfig {
    long baud = 0;                     // 0: no line model, bytes arrive at once
    AdapterKind adapter = AdapterKind::None;
    double latencyMs = 16.0;           // FTDI latency timer
};

// One direction of the line, controller to host, ending in the adapter.
class Line {
public:
    explicit Line(const LineConfig& c) : c_(c) {}

    // Seconds one byte takes on the wire: start bit, 8 data bits, stop bit.
    double byteSeconds() const { return c_.baud > 0 ? 10.0 / static_cast<double>(c_.baud) : 0.0; }
    // Bytes handed to the controller's UART at time t; they leave one after another.
    void send(double t, const std::string& bytes);
    // Bytes the adapter has passed to the host by time `now`, in order.
    std::string take(double now);
    // When the next byte will be released; a negative value when nothing waits.
    double nextRelease() const;
    // The adapter is gone: whatever it held is lost.
    void clear();

    // The FTDI chip's buffer: it sends a USB packet at 62 bytes, or when its latency timer,
    // started by the first byte in an empty buffer, runs out.
    static constexpr std::size_t kFtdiPacket = 62;
    // The CH340 passes bytes on once the line has been idle three byte times, or at 32 bytes.
    static constexpr std::size_t kCh340Packet = 32;
    static constexpr double kUsbFrameS = 0.001;  // a full-speed adapter is polled once a frame

private:
    struct Byte {
        double onWire;  // its stop bit is done
        char c;
    };
    LineConfig c_;
    double wireFree_ = 0.0;
    std::deque<Byte> bytes_;
};

enum class NoiseKind { None, Flip, Framing, Break, Garbage };
constexpr std::size_t kNoiseKinds = 5;
const char* noiseName(NoiseKind k);
bool noiseFromName(const std::string& name, NoiseKind& out);

// Noise on a reply's bytes, from its own seeded generator (so the fault seeds stay as they
// were). In raw mode a byte with a framing error, and a break, reach the host as a NUL.
class Noise {
public:
    Noise(std::uint64_t seed, const std::array<double, kNoiseKinds>& shares);
    bool any() const;
    // Garbles `bytes` in place; returns what it did.
    NoiseKind apply(std::string& bytes);
    const std::array<std::uint64_t, kNoiseKinds>& counts() const { return counts_; }

private:
    Rng rng_;
    std::array<double, kNoiseKinds> shares_;
    std::array<std::uint64_t, kNoiseKinds> counts_{};
};

}  // namespace mirelund::sim
