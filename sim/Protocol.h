// The controller's side of the serial protocol: cutting the byte stream into
// frames, and answering one frame from the state of the mount.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "MotionModel.h"

namespace mirelund::sim {

// Numbers on the wire: fixed, six decimals, '.' whatever the locale.
std::string formatNumber(double v);
// The whole text must be one finite decimal number.
std::optional<double> parseNumber(const std::string& text);

// Splits received bytes into frames "<...>". A '<' always starts a new frame
// (an unfinished one before it is dropped); bytes outside a frame are dropped;
// a frame that reaches kMaxFrame bytes without '>' is dropped and everything up
// to the next '<' with it. Memory stays bounded by kMaxFrame.
class FrameParser {
public:
    static constexpr std::size_t kMaxFrame = 256;

    void feed(const char* data, std::size_t n, std::vector<std::string>& frames);
    std::size_t discarded() const { return discarded_; }  // bytes thrown away so far
    std::size_t pending() const { return buf_.size(); }

private:
    std::string buf_;
    bool inFrame_ = false;
    std::size_t discarded_ = 0;
};

struct Reply {
    std::string text;     // plain form, e.g. "<1p45.000000>"
    char axis = '1';
    std::string letters;  // the command's letters, empty for an error reply
    bool query = false;   // carries a value the driver reads
    bool error = false;
};

// Error replies: "<Ne" followed by one of these codes.
enum ErrorCode { kUnknownCommand = 1, kBadArgument = 2, kWrongAxis = 3, kNoSuchAxis = 4 };

class Controller {
public:
    explicit Controller(Mount& mount) : mount_(mount) {}
    // Answer one complete frame at time t; nothing when the axis digit cannot
    // be read.
    std::optional<Reply> handle(const std::string& frame, double t);

private:
    Mount& mount_;
};

}  // namespace mirelund::sim
