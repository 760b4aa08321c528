/*
 * Turns one finished reply into the timed writes that go on the line, spoiled or not. decide lays
 * the shares end to end, takes the kind in whose stretch a uniform draw lands, builds that kind's
 * writes and counts it. The generator's state carries over between calls, so the order of replies
 * decides which of them are hit. The name functions share one table, indexed by the enum's value.
 */
#include "Faults.h"

namespace mirelund::sim {

namespace {
constexpr const char* kNames[kFaultKinds] = {"none", "late", "dup", "error",
                                             "hash", "drop", "stray", "lineend"};
// Stray bytes never contain '<' or '>': noise on the line, not a frame.
constexpr char kNoise[] = "#$%&*+-.0123456789:;=?@ABXYZabxyz\r\n\t\x01\x7f\xff";
}  // namespace

const char* faultName(FaultKind k) { return kNames[static_cast<std::size_t>(k)]; }

std::string hashForm(const std::string& plain) {
    if (plain.size() < 3 || plain[0] != '<') return plain;
    return plain.substr(0, 2) + "#" + plain.substr(2);
}

bool faultFromName(const std::string& name, FaultKind& out) {
    for (std::size_t i = 0; i < kFaultKinds; ++i)
        if (name == kNames[i]) {
            out = static_cast<FaultKind>(i);
            return true;
        }
    return false;
}

FaultInjector::FaultInjector(std::uint64_t seed, const std::array<double, kFaultKinds>& shares)
    : rng_(seed), shares_(shares) {
    shares_[0] = 0.0;
}

FaultDecision FaultInjector::decide(const Reply& reply) {
    // Always four draws per reply, whatever is chosen.
    const double uKind = rng_.uniform();
    const double uParam = rng_.uniform();
    const std::uint64_t strayLen = 1 + rng_.next() % 8;
    // Noise varies in length, so its bytes come from a generator seeded by the fourth draw; taking
    // them from rng_ would shift the faults of later replies.
    Rng sub(rng_.next());

    FaultKind kind = FaultKind::None;
    double acc = 0.0;
    // With shares of 0.1 for Late and 0.2 for Dup, a draw of 0.25 passes 0.1 but not 0.3, giving
    // Dup; a draw beyond the sum leaves None.
    for (std::size_t i = 1; i < kFaultKinds; ++i) {
        acc += shares_[i];
        if (uKind < acc) {
            kind = static_cast<FaultKind>(i);
            break;
        }
    }
    // An error reply has no # form; it goes out plain and is counted under None.
    if (kind == FaultKind::Hash && reply.error) kind = FaultKind::None;

    FaultDecision d;
    d.kind = kind;
    const std::string& text = reply.text;
    switch (kind) {
        case FaultKind::None: d.writes.push_back({0.0, text}); break;
        case FaultKind::Late: d.writes.push_back({kLateMinMs + kLateSpanMs * uParam, text}); break;
        case FaultKind::Dup:
            d.writes.push_back({0.0, text});
            d.writes.push_back({kDupMinGapMs + kDupSpanMs * uParam, text});
            break;
        case FaultKind::Error:
            d.writes.push_back({0.0, std::string("<") + reply.axis + "e0>"});
            break;
        case FaultKind::Hash:
            d.writes.push_back({0.0, hashForm(text)});
            break;
        case FaultKind::Drop: break;
        case FaultKind::Stray: {
            std::string noise;
            for (std::uint64_t i = 0; i < strayLen; ++i)
                noise.push_back(kNoise[sub.next() % (sizeof kNoise - 1)]);
            d.writes.push_back({0.0, noise + text});
            break;
        }
        case FaultKind::LineEnd: d.writes.push_back({0.0, text + "\r\n"}); break;
    }
    ++counts_[static_cast<std::size_t>(kind)];
    return d;
}

}  // namespace mirelund::sim
