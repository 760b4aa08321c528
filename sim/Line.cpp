#include "Line.h"

#include <cmath>

namespace mirelund::sim {

namespace {

constexpr const char* kAdapterNames[] = {"none", "ftdi", "cp210x", "ch340"};
constexpr const char* kNoiseNames[kNoiseKinds] = {"none", "flip", "framing", "break", "garbage"};

double nextFrame(double t) { return std::ceil(t / Line::kUsbFrameS - 1e-9) * Line::kUsbFrameS; }

}  // namespace

bool adapterFromName(const std::string& name, AdapterKind& out) {
    for (std::size_t i = 0; i < 4; ++i)
        if (name == kAdapterNames[i]) {
            out = static_cast<AdapterKind>(i);
            return true;
        }
    return false;
}

const char* adapterName(AdapterKind k) { return kAdapterNames[static_cast<std::size_t>(k)]; }

void Line::send(double t, const std::string& bytes) {
    const double b = byteSeconds();
    double at = std::max(t, wireFree_);
    for (char c : bytes) {
        at += b;
        bytes_.push_back({at, c});
    }
    wireFree_ = at;
}

void Line::clear() {
    bytes_.clear();
    wireFree_ = 0.0;
}

// When the group of bytes at the front goes to the host in one USB packet. Every byte that
// can still join the group is on the wire by that time, so a release time once reached is
// final.
double Line::nextRelease() const {
    if (bytes_.empty()) return -1.0;
    const double b = byteSeconds();
    const auto& q = bytes_;
    switch (c_.adapter) {
        case AdapterKind::None: return q.front().onWire;
        case AdapterKind::Cp210x: return nextFrame(q.front().onWire);
        case AdapterKind::Ftdi: {
            const double timer = q.front().onWire + c_.latencyMs / 1000.0;
            if (q.size() >= kFtdiPacket && q[kFtdiPacket - 1].onWire <= timer) return q[kFtdiPacket - 1].onWire;
            return timer;
        }
        case AdapterKind::Ch340: {
            std::size_t i = 0;
            while (i + 1 < q.size() && i + 1 < kCh340Packet && q[i + 1].onWire - q[i].onWire <= 3 * b + 1e-12) ++i;
            if (i + 1 == kCh340Packet) return nextFrame(q[i].onWire);
            return nextFrame(q[i].onWire + 3 * b);
        }
    }
    return q.front().onWire;
}

std::string Line::take(double now) {
    std::string out;
    for (;;) {
        const double r = nextRelease();
        if (r < 0 || r > now) break;
        // Everything on the wire by the release time goes with it, up to the packet's size.
        std::size_t limit = bytes_.size();
        if (c_.adapter == AdapterKind::Ftdi) limit = kFtdiPacket;
        if (c_.adapter == AdapterKind::Ch340) limit = kCh340Packet;
        if (c_.adapter == AdapterKind::None) limit = 1;
        std::size_t n = 0;
        while (n < bytes_.size() && n < limit && bytes_[n].onWire <= r + 1e-12) {
            out.push_back(bytes_[n].c);
            ++n;
        }
        if (n == 0) {  // cannot happen: the front byte is on the wire by its own release
            out.push_back(bytes_.front().c);
            n = 1;
        }
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<long>(n));
    }
    return out;
}

const char* noiseName(NoiseKind k) { return kNoiseNames[static_cast<std::size_t>(k)]; }

bool noiseFromName(const std::string& name, NoiseKind& out) {
    for (std::size_t i = 1; i < kNoiseKinds; ++i)
        if (name == kNoiseNames[i]) {
            out = static_cast<NoiseKind>(i);
            return true;
        }
    return false;
}

Noise::Noise(std::uint64_t seed, const std::array<double, kNoiseKinds>& shares)
    : rng_(seed ^ 0x6e6f697365ULL), shares_(shares) {
    shares_[0] = 0.0;
}

bool Noise::any() const {
    for (double s : shares_)
        if (s > 0) return true;
    return false;
}

NoiseKind Noise::apply(std::string& bytes) {
    // Always four draws per reply, whatever is chosen.
    const double uKind = rng_.uniform();
    const std::uint64_t where = rng_.next();
    const std::uint64_t what = rng_.next();
    Rng sub(rng_.next());
    NoiseKind kind = NoiseKind::None;
    double acc = 0.0;
    for (std::size_t i = 1; i < kNoiseKinds; ++i) {
        acc += shares_[i];
        if (uKind < acc) {
            kind = static_cast<NoiseKind>(i);
            break;
        }
    }
    if (bytes.empty()) kind = NoiseKind::None;
    const std::size_t at = bytes.empty() ? 0 : where % bytes.size();
    switch (kind) {
        case NoiseKind::None: break;
        case NoiseKind::Flip: bytes[at] = static_cast<char>(bytes[at] ^ (1u << (what % 8))); break;
        case NoiseKind::Framing: bytes[at] = '\0'; break;
        case NoiseKind::Break:
            // The line held low from here: one NUL, and the rest of the reply never sent.
            bytes.resize(at);
            bytes.push_back('\0');
            break;
        case NoiseKind::Garbage: {
            std::string burst;
            const std::uint64_t n = 4 + what % 13;
            for (std::uint64_t i = 0; i < n; ++i) burst.push_back(static_cast<char>(sub.next() & 0xff));
            bytes.insert(at, burst);
            break;
        }
    }
    ++counts_[static_cast<std::size_t>(kind)];
    return kind;
}

}  // namespace mirelund::sim
