// Fuzz target for the bench host's settings file: arbitrary bytes as the file, read, written
// through the driver's settings calls and read again. Checks, by rules of this target's own:
//   - a file of blank lines, comments (';' or '#'), [section] headers and key=value lines in
//     a section is read, each key giving its first value with the white space around it cut;
//   - a file that is not read as settings is never written: every write is refused and the
//     file keeps its bytes;
//   - a write through writeString, writeInt or writeDouble reads back, from the file, as the
//     value written (a string with its line ends as spaces and the white space around it cut,
//     an integer and a double exactly); every other key reads as before; comments and blank
//     lines stay in their order; a byte-order mark and CR LF line ends stay;
//   - readString fills exactly its buffer, cut and NUL-terminated, whatever its size.
//
// Input: byte 0 picks the key written and byte 1 its value's kind, byte 2 the size of
// readString's buffer; the rest is the file. For string values, the bytes after the first NUL
// of the file part are the value.

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "IniSettings.h"
#include "Log.h"

namespace {

[[noreturn]] void failed(const char* pszWhat, const std::string& detail = "") {
    std::fprintf(stderr, "fuzz_settings: %s%s%s\n", pszWhat, detail.empty() ? "" : ": ",
                 detail.c_str());
    std::abort();
}

std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

const char kBom[] = "\xEF\xBB\xBF";

// The file as this target reads it.
struct Reading {
    bool bWellFormed = true;   // only lines of the kinds above
    std::vector<std::pair<std::string, std::string>> names;  // every (section, key) seen
    std::map<std::pair<std::string, std::string>, std::string> first;  // its first value
    std::vector<std::string> comments;  // comment and blank lines, as they stand
    bool bBom = false, bCrlf = false;
};

std::vector<std::string> linesOf(const std::string& bytes, bool& bBom, bool& bCrlf) {
    std::vector<std::string> lines;
    size_t at = 0;
    bBom = bytes.compare(0, 3, kBom) == 0;
    if (bBom)
        at = 3;
    bCrlf = false;
    while (at < bytes.size()) {
        size_t nl = bytes.find('\n', at);
        if (nl == std::string::npos)
            nl = bytes.size();
        std::string line = bytes.substr(at, nl - at);
        at = nl + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            if (lines.empty())
                bCrlf = true;
        }
        lines.push_back(line);
    }
    return lines;
}

Reading readingOf(const std::string& bytes) {
    Reading r;
    std::string section;
    for (const std::string& line : linesOf(bytes, r.bBom, r.bCrlf)) {
        const std::string t = trimmed(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') {
            // As it stands, but for a CR before its line end: a file's lines end one way.
            std::string comment = line;
            while (!comment.empty() && comment.back() == '\r')
                comment.pop_back();
            r.comments.push_back(comment);
        } else if (t[0] == '[') {
            const std::string inner = t.size() >= 2 && t.back() == ']' ? trimmed(t.substr(1, t.size() - 2)) : "";
            if (inner.empty())
                r.bWellFormed = false;
            section = inner;
        } else {
            const size_t eq = t.find('=');
            const std::string key = eq == std::string::npos ? "" : trimmed(t.substr(0, eq));
            if (key.empty() || section.empty()) {
                r.bWellFormed = false;
                continue;
            }
            r.names.emplace_back(section, key);
            r.first.emplace(std::make_pair(section, key), trimmed(t.substr(eq + 1)));
        }
    }
    return r;
}

std::string fileBytes(const std::string& path) {
    std::string out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
        failed("cannot write the scratch file", path);
}

// A folder of this process's own (so parallel runs do not meet), removed at exit.
struct Scratch {
    Scratch() {
        dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        dir += "/fuzz_settings." + std::to_string(getpid());
        if (mkdir(dir.c_str(), 0700) != 0 && access(dir.c_str(), W_OK) != 0)
            failed("cannot make the scratch folder", dir);
        path = dir + "/settings.ini";
    }
    ~Scratch() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path;
};

// Names the driver writes under, and one that no file holds.
const std::pair<std::string, std::string> kFixedNames[] = {
    {"Mirelund", "nSerialBaud"}, {"Mirelund", "dParkAlt"}, {"Site", "sPortName"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 4096)
        return 0;
    static std::FILE* devNull = std::fopen("/dev/null", "w");
    static const auto log = std::make_shared<host::Log>(devNull, false);
    const uint8_t pick = data[0], kind = data[1], outSize = data[2];
    std::string bytes(reinterpret_cast<const char*>(data + 3), size - 3);
    std::string stringValue;
    if (const size_t nul = bytes.find('\0'); nul != std::string::npos) {
        stringValue = bytes.substr(nul + 1);
        stringValue.resize(std::strlen(stringValue.c_str()));
        bytes.resize(nul);
    }
    static const Scratch scratch;
    const std::string& path = scratch.path;
    writeFile(path, bytes);
    const Reading before = readingOf(bytes);

    host::IniSettings store(path, log);
    const bool bLoaded = store.load();
    if (before.bWellFormed && !bLoaded)
        failed("a well-formed file is not read", store.error());
    if (!bLoaded && store.error().empty())
        failed("a file not read gives no reason");
    if (bLoaded) {
        for (const auto& [name, value] : before.first) {
            const std::optional<std::string> got = store.get(name.first, name.second);
            if (before.bWellFormed && got != value)
                failed("a key reads as another value", name.first + "/" + name.second);
        }
    }

    // readString fills exactly its buffer.
    for (const auto& name : before.names) {
        std::unique_ptr<char[]> out(new char[outSize]);
        std::memset(out.get(), 0x5a, outSize);
        const int nOut = outSize;
        const int nErr = store.readString(name.first.c_str(), name.second.c_str(), "default",
                                          out.get(), nOut);
        if (outSize == 0)
            continue;
        if (nErr != 0 || !std::memchr(out.get(), '\0', outSize))
            failed("readString left its buffer without a NUL");
        const std::string expected =
            store.get(name.first, name.second).value_or("default").substr(0, outSize - 1u);
        if (expected != out.get())
            failed("readString gave another text", name.first + "/" + name.second);
        store.readInt(name.first.c_str(), name.second.c_str(), 7);
        store.readDouble(name.first.c_str(), name.second.c_str(), 7.5);
    }

    // One write through the driver's calls.
    const size_t nNames = before.names.size() + std::size(kFixedNames);
    const auto& name = pick % nNames < before.names.size()
                           ? before.names[pick % nNames]
                           : kFixedNames[pick % nNames - before.names.size()];
    const char* pszSection = name.first.c_str();
    const char* pszKey = name.second.c_str();
    int nWritten = 0;
    double dWritten = 0;
    std::string sWritten;
    int nErr = 0;
    switch (kind % 3) {
    case 0:
        nWritten = static_cast<int>(static_cast<uint32_t>(pick * 2654435761u));
        nErr = store.writeInt(pszSection, pszKey, nWritten);
        break;
    case 1: {
        uint64_t bits = 0;
        std::memcpy(&bits, bytes.data(), std::min<size_t>(bytes.size(), sizeof bits));
        std::memcpy(&dWritten, &bits, sizeof dWritten);
        nErr = store.writeDouble(pszSection, pszKey, dWritten);
        break;
    }
    default:
        nErr = store.writeString(pszSection, pszKey, stringValue.c_str());
        for (char& c : stringValue)
            if (c == '\n' || c == '\r')
                c = ' ';
        sWritten = trimmed(stringValue);
        break;
    }
    const std::string after = fileBytes(path);
    if (!bLoaded) {
        if (nErr == 0)
            failed("a write to a file not read succeeded");
        if (after != bytes)
            failed("a file not read was changed");
        return 0;
    }
    if (nErr != 0)
        failed("a write failed", store.error());

    host::IniSettings again(path, log);
    if (!again.load())
        failed("the written file is not read", again.error());
    switch (kind % 3) {
    case 0:
        if (again.readInt(pszSection, pszKey, nWritten + 1) != nWritten)
            failed("an integer reads back as another");
        break;
    case 1: {
        const double d = again.readDouble(pszSection, pszKey, 0.5);
        if (std::isnan(dWritten) ? !std::isnan(d)
                                 : d != dWritten || std::signbit(d) != std::signbit(dWritten))
            failed("a double reads back as another", std::to_string(dWritten));
        break;
    }
    default:
        if (again.get(name.first, name.second) != sWritten)
            failed("a text reads back as another", sWritten);
    }
    // Every other key as before, and the file's form kept.
    if (before.bWellFormed) {
        for (const auto& [other, value] : before.first)
            if (other != name && again.get(other.first, other.second) != value)
                failed("a write changed another key", other.first + "/" + other.second);
        const Reading now = readingOf(after);
        size_t k = 0;
        for (const std::string& c : now.comments)
            if (k < before.comments.size() && c == before.comments[k])
                ++k;
        if (k != before.comments.size())
            failed("a comment or blank line was lost or moved");
        if (now.bBom != before.bBom)
            failed("the byte-order mark was not kept");
        if (before.bCrlf) {
            size_t nLf = 0, nCrlf = 0;
            for (size_t i = 0; i < after.size(); ++i)
                if (after[i] == '\n') {
                    ++nLf;
                    nCrlf += i > 0 && after[i - 1] == '\r';
                }
            if (nLf != nCrlf)
                failed("CR LF line ends were not kept");
        }
    }
    return 0;
}
