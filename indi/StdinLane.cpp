#include "StdinLane.h"

#include <fcntl.h>
#include <libindi/indibase.h>
#include <unistd.h>

#include <cstdio>

namespace mirelund_indi {

bool StdinLane::start() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    in_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (in_ < 0 || ::dup2(p[0], 0) < 0) {
        if (in_ >= 0) ::close(in_);
        ::close(p[0]);
        ::close(p[1]);
        in_ = -1;
        return false;
    }
    ::close(p[0]);
    quiet_ = p[1];
    thread_ = std::thread([this] { run(); });
    thread_.detach();  // it ends with indiserver's end, or with the process
    return true;
}

StdinLane::~StdinLane() = default;

void StdinLane::run() {
    LilXML* lp = newLilXML();
    char errmsg[MAXRBUF];
    errmsg[0] = 0;
    char buf[16384];
    // Where the bytes are: depth of open elements, inside a tag (and in which quote), and
    // whether the element under way is being skipped for its depth.
    int depth = 0;
    bool inTag = false, closing = false, special = false, skipping = false;
    char quote = 0, prev = 0;
    size_t tagLength = 0;
    unsigned long dropped = 0;
    for (;;) {
        const ssize_t n = ::read(in_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (inTag) {
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '\'' || c == '"') {
                    quote = c;
                } else if (tagLength == 0 && c == '/') {
                    closing = true;
                } else if (tagLength == 0 && (c == '?' || c == '!')) {
                    special = true;
                } else if (c == '>') {
                    inTag = false;
                    if (!special) {
                        if (closing) --depth;
                        else if (prev != '/') ++depth;
                    }
                    if (depth > kMaxDepth && !skipping) {
                        skipping = true;
                        delLilXML(lp);
                        lp = newLilXML();
                    }
                }
                ++tagLength;
            } else if (c == '<') {
                inTag = true;
                closing = special = false;
                quote = 0;
                tagLength = 0;
            }
            prev = c;
            if (skipping) {
                if (depth <= 0 && !inTag) {
                    skipping = false;
                    depth = 0;
                    if (++dropped == 1 || dropped % 1000 == 0)
                        std::fprintf(stderr, "refused a message nested deeper than %d elements (%lu so far); nothing of it was read\n",
                                     kMaxDepth, dropped);
                }
                continue;
            }
            XMLEle* root = readXMLEle(lp, c, errmsg);
            if (root) element(root);
            else if (errmsg[0]) {
                depth = 0;  // the parser starts again at the next element
                errmsg[0] = 0;
            }
        }
    }
    delLilXML(lp);
    // indiserver is gone: libindi's reader sees the end and the driver exits as it always has.
    ::close(quiet_);
}

}  // namespace mirelund_indi
