// Fault injection on replies. One decision per reply from a seeded generator;
// every decision consumes the same number of draws, so a run with the same
// seed and the same commands injects the same faults into the same replies.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Protocol.h"

namespace mirelund::sim {

enum class FaultKind { None, Late, Dup, Error, Hash, Drop, Stray, LineEnd };
constexpr std::size_t kFaultKinds = 8;
const char* faultName(FaultKind k);
// The `#` form of a plain reply: a '#' after the axis digit, the rest as it was.
std::string hashForm(const std::string& plain);
// Kind from its option/log name ("late", "dup", ...); false when unknown.
bool faultFromName(const std::string& name, FaultKind& out);

// A deterministic source: mt19937_64 is fixed by the language standard, and
// the arithmetic that turns its output into numbers is ours.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : gen_(seed) {}
    std::uint64_t next() { return gen_(); }
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

private:
    std::mt19937_64 gen_;
};

struct Write {
    double delayMs = 0.0;  // after the previous write of the same reply
    std::string bytes;
};

struct FaultDecision {
    FaultKind kind = FaultKind::None;
    std::vector<Write> writes;  // empty when the reply is dropped
};

class FaultInjector {
public:
    // shares[k]: probability of kind k per reply (the None entry is ignored);
    // their sum must not exceed 1.
    FaultInjector(std::uint64_t seed, const std::array<double, kFaultKinds>& shares);

    // What to put on the line for this reply. The `#` form goes on any reply
    // but an error reply, queries included: "<1p45.000000>" as "<1#p45.000000>".
    FaultDecision decide(const Reply& reply);

    const std::array<std::uint64_t, kFaultKinds>& counts() const { return counts_; }

    static constexpr double kLateMinMs = 400.0, kLateSpanMs = 300.0;
    static constexpr double kDupMinGapMs = 30.0, kDupSpanMs = 220.0;

private:
    Rng rng_;
    std::array<double, kFaultKinds> shares_;
    std::array<std::uint64_t, kFaultKinds> counts_{};
};

}  // namespace mirelund::sim
