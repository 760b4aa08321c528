#pragma once
// Checks, after a run, that every reply the driver took off the serial line answered the
// command it was taken for. Two logs of the same line are read side by side:
//
//  - the simulator's JSON-lines log: every frame it received ("rx"), in order, and every write
//    it made ("tx"), with the frame that write answers ("cmd");
//  - the bench host's wire log: every chunk the host wrote ("TX") and read ("RX").
//
// Frames: the host's n-th TX is the simulator's n-th rx (the check fails when the texts
// differ). Replies leave the simulator in the order of their frames, so each tx line belongs
// to the oldest frame still owed a reply (a dropped reply is logged at once, a duplicate gives
// two lines). Bytes: every RX chunk is a run of the simulator's written bytes. Between two
// chunks with no TX between them nothing can be lost, so the next chunk starts where the last
// one ended; a TX is preceded by a purge, which may throw away what waits, so the chunk after a
// TX starts at the first write made after the simulator received that TX's frame (less a
// latency allowance). A chunk that fits neither way fails the check: the model of the line is
// wrong, and no figure from it can be trusted.
//
// Acceptance: a read ends when a chunk ends with '>', and the driver looks only at the newest
// frame of what it read. Consecutive TXs of the same text with no reply taken between them are
// one command (its tries); the
// reply it accepted is the last frame so taken that answers the command by the protocol's rule
// (same axis digit, and the command's letters echoed, or an error reply, or the '#' form). A
// read that follows a taken reply with nothing sent between is the duplicate drain of a later
// try: it replaces the reply only when its first byte starts a frame that answers, and then
// with that first frame (the drain neither searches for the newest frame nor moves it). That
// reply is right when the simulator wrote it for a frame of this same text, sent during this
// command's tries. A reply to another command (a goto's "<1p>" taken for the query "<1p?>") is
// counted as wrong.
//
// A reply to an earlier sending of the same text (the duplicate of the last poll's answer,
// still on its way when the same query goes out again) is counted as stale, apart: it was
// written after this command's frame left the host, so it was not in the port at the purge,
// and its bytes are those of an answer to this command: no reader of the line can tell the
// two apart. One written before the frame left would have been purged; the byte model above
// refuses a chunk that shows otherwise.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace soak {

struct Command {
    std::string text;              // the frame as sent
    std::vector<std::size_t> sent;  // indices of its sendings among all frames
    std::size_t wireOffset = 0;    // byte offset of its first TX line in the wire log
    bool answered = false;         // a reply was accepted, an error reply included
    bool errorReply = false;
    std::string reply;             // the accepted frame, '<' to '>'
    std::size_t replyFor = 0;      // index of the frame the simulator wrote it for
    double replyWrittenAt = 0;     // when the simulator wrote it
    bool wrong = false;
    bool stale = false;            // written for an earlier sending of the same text
};

struct LineCheck {
    std::string error;            // set when the logs could not be read against each other
    std::size_t frames = 0;       // frames the host sent (= the simulator received)
    std::size_t simFrames = 0;    // from the simulator's summary
    std::map<std::string, long> faults;  // from the simulator's summary, by kind
    std::vector<Command> commands;
    std::size_t accepted = 0;     // commands with a reply accepted (not an error reply)
    std::size_t wrong = 0;
    std::vector<std::string> wrongDetails;  // the first few, for the message
    std::size_t stale = 0;
    std::vector<std::string> staleDetails;
};

// Reads both logs given as their text. `boundaries`: sorted byte offsets in the wire log where
// one of the caller's operations began; no command spans one.
LineCheck checkLine(const std::string& simLog, const std::string& wireLog,
                    const std::vector<std::size_t>& boundaries = {});

// The command's letters (and axis) that a reply must echo; exposed for the value checks.
bool answers(const std::string& cmd, const std::string& frame);

// The number a query's reply carries after its echoed letters, in the plain or the '#' form
// ("<1p45.0>" and "<1#p45.0>" both give 45.0).
double replyValue(const std::string& reply);

}  // namespace soak
