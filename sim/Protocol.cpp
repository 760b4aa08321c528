/*
 * Turns text on the wire into actions on the mount, and the mount's state back into text.
 * FrameParser cuts received bytes into frames and keeps an unfinished one between calls.
 * Controller::handle splits a frame into axis digit, letters and argument, acts on that axis or on
 * the mount, and builds the answer with makeReply or makeError. The controller keeps no state
 * besides its reference to the mount, and the caller supplies the time, which must not run
 * backwards for an axis.
 */
#include "Protocol.h"

#include <charconv>
#include <cmath>

namespace mirelund::sim {

// std::to_chars ignores the locale, so 45 becomes "45.000000" everywhere. A value too long for the
// buffer, such as 1e60, comes out as "0.000000".
std::string formatNumber(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    if (r.ec != std::errc()) return "0.000000";
    return std::string(buf, r.ptr);
}

// from_chars takes no leading space or plus sign but does take an exponent, so "1e3" is 1000.
// Comparing r.ptr with the end refuses "45x", and isfinite refuses "inf" and "nan", which
// from_chars itself accepts.
std::optional<double> parseNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    double v = 0.0;
    const char* b = text.data();
    const char* e = b + text.size();
    const auto r = std::from_chars(b, e, v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) return std::nullopt;
    return v;
}

void FrameParser::feed(const char* data, std::size_t n, std::vector<std::string>& frames) {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = data[i];
        if (c == '<') {
            // Outside a frame buf_ is empty and this adds 0. For "<1p<1t?>" it counts the 3 bytes
            // of "<1p", and "<1t?>" is delivered.
            discarded_ += buf_.size();
            buf_.assign(1, c);
            inFrame_ = true;
        } else if (!inFrame_) {
            ++discarded_;
        } else if (c == '>') {
            buf_.push_back(c);
            frames.push_back(buf_);
            buf_.clear();
            inFrame_ = false;
        } else {
            buf_.push_back(c);
            // Tested only after a byte other than '>', so a frame of exactly 256 bytes with its
            // '>' still passes.
            if (buf_.size() >= kMaxFrame) {
                discarded_ += buf_.size();
                buf_.clear();
                inFrame_ = false;
            }
        }
    }
}

namespace {

// Without a value this is the bare echo, "<1p>".
Reply makeReply(char axis, const std::string& letters, const std::string& value = {},
                bool query = false) {
    Reply r;
    r.axis = axis;
    r.letters = letters;
    r.query = query;
    r.text = std::string("<") + axis + letters + value + ">";
    return r;
}

// A bad argument on axis 1 gives "<1e2>".
Reply makeError(char axis, ErrorCode code) {
    Reply r;
    r.axis = axis;
    r.error = true;
    r.text = std::string("<") + axis + "e" + std::to_string(static_cast<int>(code)) + ">";
    return r;
}

bool isLetter(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

std::optional<Reply> Controller::handle(const std::string& frame, double t) {
    if (frame.size() < 3 || frame.front() != '<' || frame.back() != '>') return std::nullopt;
    const char axisChar = frame[1];
    if (axisChar < '0' || axisChar > '9') return std::nullopt;
    // The error carries the digit received: "<3p?>" is answered "<3e4>".
    if (axisChar != '1' && axisChar != '2') return makeError(axisChar, kNoSuchAxis);
    const int n = axisChar - '0';

    // "<1ve15.0>" gives the body "ve15.0", the letters "ve" and the argument "15.0".
    const std::string body = frame.substr(2, frame.size() - 3);
    std::size_t k = 0;
    while (k < body.size() && isLetter(body[k])) ++k;
    const std::string letters = body.substr(0, k);
    const std::string arg = body.substr(k);
    if (letters.empty() || letters.size() > 2) return makeError(axisChar, kUnknownCommand);

    const bool ask = arg == "?";
    // Empty for "?" and for a missing argument too, so the !num tests below also refuse those.
    const auto num = parseNumber(arg);
    Axis& ax = mount_.axis(n);
    auto echo = [&] { return makeReply(axisChar, letters); };
    auto value = [&](const std::string& v) { return makeReply(axisChar, letters, v, true); };
    auto bad = [&] { return makeError(axisChar, kBadArgument); };

    if (letters == "p") {
        if (ask) return value(formatNumber(ax.position(t)));
        if (!num) return bad();
        ax.startGoto(t, *num);
        return echo();
    }
    if (letters == "y") {
        if (!num) return bad();
        ax.setPosition(t, *num);
        return echo();
    }
    if (letters == "v") {
        if (ask) return value(formatNumber(ax.velocity(t)));
        if (!num) return bad();
        ax.startMove(t, *num);
        return echo();
    }
    if (letters == "ve") {
        if (ask) return value(formatNumber(ax.trackingVelocity()));
        if (!num) return bad();
        ax.setTracking(t, *num);
        return echo();
    }
    if (letters == "t") {
        if (!ask) return bad();
        return value(ax.moving(t) ? "1" : "0");
    }
    if (letters == "x") {
        if (!arg.empty()) return bad();
        ax.stop(t);
        return echo();
    }
    if (letters == "a") {
        if (!ask) return bad();
        return value(formatNumber(ax.accel()));
    }
    if (letters == "zs") {
        if (!ask) return bad();
        return value(formatNumber(ax.slewSpeed()));
    }
    if (letters == "zv") {
        if (!ask) return bad();
        return value(mount_.firmware());
    }
    if (letters == "d") {
        // Direction and limits belong to the whole mount and are reached through axis 1 only.
        if (n != 1) return makeError(axisChar, kWrongAxis);
        if (ask) return value(mount_.direction() > 0 ? "1" : "-1");
        if (!num || (*num != 1.0 && *num != -1.0)) return bad();
        mount_.setDirection(*num > 0 ? 1 : -1);
        return echo();
    }
    if (letters == "la" || letters == "lt" || letters == "lh") {
        if (n != 1) return makeError(axisChar, kWrongAxis);
        Limits& l = mount_.limits();
        bool& have = letters == "la" ? l.haveLatitude : letters == "lt" ? l.haveMeridian : l.haveHorizon;
        double& v = letters == "la" ? l.latitude : letters == "lt" ? l.meridian : l.horizon;
        // A limit that was never set answers with an empty value, "<1la>", the same text as the
        // echo of a set; only the query flag differs.
        if (ask) return value(have ? formatNumber(v) : "");
        if (!num) return bad();
        if (letters == "la" && std::fabs(*num) > 90.0) return bad();
        have = true;
        v = *num;
        return echo();
    }
    return makeError(axisChar, kUnknownCommand);
}

}  // namespace mirelund::sim
