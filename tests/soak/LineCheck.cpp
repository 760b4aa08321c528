#include "LineCheck.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>

namespace soak {
namespace {

// How long after the purge, at most, the simulator reads the frame that followed it.
constexpr double kLatencyS = 0.002;

// The value of "key" in one flat line of the simulator's log: a JSON string unescaped to its
// bytes, or a number's text. Empty optional-like flag through `found`.
std::string field(const std::string& line, const std::string& key, bool& found) {
    found = false;
    const std::string pat = "\"" + key + "\":";
    const std::size_t at = line.find(pat);
    if (at == std::string::npos) return {};
    std::size_t i = at + pat.size();
    found = true;
    if (i < line.size() && line[i] != '"') {
        std::size_t e = i;
        while (e < line.size() && line[e] != ',' && line[e] != '}') ++e;
        return line.substr(i, e - i);
    }
    std::string out;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
            out += line[i];
            continue;
        }
        const char c = line[++i];
        if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 't') out += '\t';
        else if (c == 'u' && i + 4 < line.size()) {
            out += static_cast<char>(std::strtol(line.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 4;
        } else out += c;
    }
    return out;
}

std::string field(const std::string& line, const std::string& key) {
    bool found;
    return field(line, key, found);
}

// The wire log's text of a chunk: printable bytes as they are, the rest as \xNN.
std::string unescapeWire(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += static_cast<char>(std::strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct SimFrame {
    double t;
    std::string text;
};
struct SimWrite {
    double t;
    std::size_t start;  // offset in the stream of written bytes
    std::size_t frame;  // the frame it answers
};

std::string shown(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
        else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    return out;
}

}  // namespace

bool answers(const std::string& cmd, const std::string& frame) {
    if (cmd.size() < 2 || frame.size() < 2 || cmd[0] != '<' || frame[0] != '<') return false;
    if (!std::isdigit(static_cast<unsigned char>(cmd[1])) || frame[1] != cmd[1]) return false;
    if (frame.size() > 2 && frame[2] == 'e' && (cmd.size() < 3 || cmd[2] != 'e')) return true;
    // The command a frame echoes is the one of the controller's set whose letters are the
    // longest the frame begins with (after its '#' in that form): "<2ve" echoes "ve", never "v".
    static const char* const kLetters[] = {"d", "zs", "a", "v", "zv", "la", "lt", "lh", "p", "y", "ve", "t", "x"};
    auto echoed = [](const std::string& text, std::size_t at) {
        std::string best;
        for (const char* l : kLetters)
            if (text.compare(at, std::strlen(l), l) == 0 && std::strlen(l) > best.size()) best = l;
        return best;
    };
    std::size_t n = 2;
    while (n < cmd.size() && std::isalpha(static_cast<unsigned char>(cmd[n]))) ++n;
    const std::string letters = cmd.substr(2, n - 2);
    const std::size_t at = frame.size() > 2 && frame[2] == '#' ? 3 : 2;
    return !letters.empty() && echoed(frame, at) == letters;
}

double replyValue(const std::string& reply) {
    const std::size_t at = reply.size() > 2 && reply[2] == '#' ? 1 : 0;
    std::size_t n = 2 + at;
    while (n < reply.size() && std::isalpha(static_cast<unsigned char>(reply[n]))) ++n;
    return n < reply.size() ? std::atof(reply.c_str() + n) : 0.0;
}

LineCheck checkLine(const std::string& simLog, const std::string& wireLog,
                    const std::vector<std::size_t>& boundaries) {
    LineCheck out;

    // ---- the simulator's side ----
    std::vector<SimFrame> frames;
    std::vector<SimWrite> writes;
    std::string stream;
    std::deque<std::size_t> owed;   // frames whose reply has not been written yet
    std::vector<int> dupCopies;     // copies written so far, per frame
    std::istringstream sim(simLog);
    for (std::string line; std::getline(sim, line);) {
        if (line.find("\"summary\"") != std::string::npos) {
            out.simFrames = static_cast<std::size_t>(std::atol(field(line, "frames").c_str()));
            const std::size_t f = line.find("\"faults\":{");
            if (f != std::string::npos) {
                std::istringstream kinds(line.substr(f + 10, line.find('}', f) - f - 10));
                for (std::string kv; std::getline(kinds, kv, ',');) {
                    const std::size_t colon = kv.find(':');
                    if (colon == std::string::npos) continue;
                    out.faults[kv.substr(1, colon - 2)] = std::atol(kv.c_str() + colon + 1);
                }
            }
            continue;
        }
        if (line.find("\"state\":") != std::string::npos) continue;
        const std::string dir = field(line, "dir");
        if (dir.empty()) {
            if (field(line, "event") == "hangup") owed.clear();  // what was owed is dropped
            continue;
        }
        const double t = std::atof(field(line, "t").c_str());
        if (dir == "rx") {
            frames.push_back({t, field(line, "frame")});
            dupCopies.push_back(0);
            owed.push_back(frames.size() - 1);
            continue;
        }
        const std::string fault = field(line, "fault"), cmd = field(line, "cmd");
        if (fault == "drop") {  // logged as the frame is answered: the newest frame
            if (owed.empty() || frames[owed.back()].text != cmd) {
                out.error = "simulator log: a dropped reply to " + cmd + " follows no such frame";
                return out;
            }
            owed.pop_back();
            continue;
        }
        if (owed.empty() || frames[owed.front()].text != cmd) {
            out.error = "simulator log: a write answering " + shown(cmd) +
                        " is not for the oldest frame owed a reply";
            return out;
        }
        const std::size_t f = owed.front();
        writes.push_back({t, stream.size(), f});
        stream += field(line, "frame");
        if (fault != "dup" || ++dupCopies[f] == 2) owed.pop_front();
    }

    auto writeAt = [&](std::size_t offset) {  // the write that put this byte on the line
        auto it = std::upper_bound(writes.begin(), writes.end(), offset,
                                   [](std::size_t o, const SimWrite& w) { return o < w.start; });
        return it - writes.begin() - 1;
    };

    // ---- the host's side ----
    std::size_t pos = 0;            // next unread byte of the stream
    bool purged = false;            // a TX (and its purge) since the last chunk
    std::size_t lastFrame = 0;
    std::string readBytes;          // what the current read has gathered...
    std::vector<std::size_t> readAt;  // ...and where each byte came from in the stream
    Command cur;
    bool haveCur = false;
    bool acceptedSinceTx = false;   // the current command took a reply since its last TX
    std::size_t nextBoundary = 0;

    auto close = [&]() {
        if (!haveCur) return;
        if (cur.answered && !cur.errorReply) {
            ++out.accepted;
            const bool thisCommand = frames[cur.replyFor].text == cur.text;
            const bool thisSending =
                std::find(cur.sent.begin(), cur.sent.end(), cur.replyFor) != cur.sent.end();
            auto detail = [&] {
                return cur.text + " took " + shown(cur.reply) + ", written for " + shown(frames[cur.replyFor].text) +
                       " (frame " + std::to_string(cur.replyFor) + (thisCommand ? ", an earlier sending)" : ")");
            };
            if (thisCommand && !thisSending &&
                cur.replyWrittenAt >= frames[cur.sent.front()].t - kLatencyS) {
                cur.stale = true;
                ++out.stale;
                if (out.staleDetails.size() < 10) out.staleDetails.push_back(detail());
            } else if (!thisCommand || !thisSending) {
                cur.wrong = true;
                ++out.wrong;
                if (out.wrongDetails.size() < 10) out.wrongDetails.push_back(detail());
            }
        }
        out.commands.push_back(cur);
        haveCur = false;
    };

    std::istringstream wire(wireLog);
    std::size_t offset = 0;
    for (std::string line; std::getline(wire, line); offset += line.size() + 1) {
        // "<timestamp> TX|RX <count> <bytes>" or "<timestamp> -- <note>"
        const std::size_t s1 = line.find(' ');
        if (s1 == std::string::npos ||
            (line.compare(s1 + 1, 3, "TX ") != 0 && line.compare(s1 + 1, 3, "RX ") != 0))
            continue;
        const bool tx = line[s1 + 1] == 'T';
        const std::size_t s3 = line.find(' ', s1 + 4);
        const std::size_t count = static_cast<std::size_t>(std::atol(line.c_str() + s1 + 4));
        const std::string bytes = unescapeWire(s3 == std::string::npos ? "" : line.substr(s3 + 1));
        if (bytes.size() != count) {
            out.error = "wire log: a chunk of " + std::to_string(count) + " bytes holds " +
                        std::to_string(bytes.size());
            return out;
        }
        if (tx) {
            const std::size_t n = out.frames++;
            if (n >= frames.size() || frames[n].text != bytes) {
                out.error = "frame " + std::to_string(n) + ": the host sent " + shown(bytes) +
                            ", the simulator received " +
                            (n < frames.size() ? shown(frames[n].text) : std::string("nothing"));
                return out;
            }
            // A resend of the same text is another try of the same command, unless a reply
            // was taken since the last sending: the driver never sends again after success.
            // Nor does it send a command more than three times, and the caller's operations
            // (their boundaries given) never share a command.
            while (nextBoundary < boundaries.size() && boundaries[nextBoundary] <= offset) {
                ++nextBoundary;
                acceptedSinceTx = true;  // whatever came before is another command
            }
            if (!haveCur || cur.text != bytes || acceptedSinceTx || cur.sent.size() == 3) {
                close();
                cur = Command{};
                cur.text = bytes;
                cur.wireOffset = offset;
                haveCur = true;
            }
            cur.sent.push_back(n);
            acceptedSinceTx = false;
            purged = true;
            lastFrame = n;
            readBytes.clear();
            readAt.clear();
            continue;
        }
        std::size_t at = pos;
        if (purged) {
            // The purge may have thrown away what waited; what survives was written after it.
            // Writes within the latency allowance before the frame may still have been purged:
            // the first of them that the chunk fits is taken.
            at = std::string::npos;
            auto w = std::lower_bound(writes.begin(), writes.end(), pos,
                                      [](const SimWrite& x, std::size_t o) { return x.start < o; });
            for (int tried = 0; w != writes.end() && tried < 4; ++w) {
                if (w->t < frames[lastFrame].t - kLatencyS) continue;
                ++tried;
                if (stream.compare(w->start, bytes.size(), bytes) == 0) {
                    at = w->start;
                    break;
                }
            }
        }
        if (at == std::string::npos || stream.compare(at, bytes.size(), bytes) != 0) {
            out.error = "wire log offset " + std::to_string(offset) + ": the host read " +
                        shown(bytes) + ", which the simulator did not write there";
            return out;
        }
        purged = false;
        pos = at + bytes.size();
        for (std::size_t i = 0; i < bytes.size(); ++i) readAt.push_back(at + i);
        readBytes += bytes;
        if (bytes.empty() || bytes.back() != '>') continue;
        if (haveCur && acceptedSinceTx) {
            // A read after a reply was taken, with nothing sent since: the duplicate drain of a
            // later try. It looks at the first frame of what it read, not the newest, and
            // takes the whole read (so a value is read from that first frame).
            const std::string first = readBytes.substr(0, readBytes.find('>') + 1);
            if (answers(cur.text, first)) {
                cur.reply = first;
                cur.errorReply = first.size() > 2 && first[2] == 'e' && cur.text[2] != 'e';
                const SimWrite& w = writes[static_cast<std::size_t>(writeAt(readAt[0]))];
                cur.replyFor = w.frame;
                cur.replyWrittenAt = w.t;
                acceptedSinceTx = !cur.errorReply;
            } else {
                acceptedSinceTx = false;  // the drain ends and keeps what it had
            }
        } else if (const std::size_t lt = readBytes.rfind('<'); lt != std::string::npos && haveCur) {
            // The driver looks at the newest frame of what it read.
            const std::string frame = readBytes.substr(lt);
            if (answers(cur.text, frame)) {
                cur.answered = true;
                cur.reply = frame;
                cur.errorReply = frame.size() > 2 && frame[2] == 'e' && cur.text[2] != 'e';
                const SimWrite& w = writes[static_cast<std::size_t>(writeAt(readAt[lt]))];
                cur.replyFor = w.frame;
                cur.replyWrittenAt = w.t;
                acceptedSinceTx = !cur.errorReply;
            }
        }
        readBytes.clear();
        readAt.clear();
    }
    close();
    return out;
}

}  // namespace soak
