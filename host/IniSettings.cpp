#include "IniSettings.h"

#include "SafeFile.h"
#include "Text.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {
namespace {

// Works from the deepest existing folder down by calling itself on the parent first. On failure
// errno holds the reason, which save() puts in its message.
bool makeDirs(const std::string& dir) {
    if (dir.empty()) return true;
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirs(dir.substr(0, slash))) return false;
    // EEXIST counts as success, since another process may have made the folder after the stat
    // above.
    return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".", so the result can always be opened
// as a folder.
std::string dirOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == 0) return "/";
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

const char kBom[] = "\xEF\xBB\xBF";

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes the descriptor held so far before taking the new one. In save() this is what lets go
    // of the lock on a file that has been replaced.
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { close(); }
    int get() const { return fd_; }
    bool close() {  // false when the close reported an error (a write that did not make it)
        if (fd_ < 0) return true;
        const int r = ::close(fd_);
        fd_ = -1;
        return r == 0;
    }

private:
    int fd_;
};

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // Sets errno itself, because a write of zero bytes leaves none and the caller reports the
        // failure from errno.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The file a path names once symlinks in its last part are followed (the target may not
// exist yet). Symlinked folders on the way are the kernel's business.
std::string followLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> buf(4096);
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        // readlink does not end the text with a null and cuts it silently, so a full buffer may
        // hold only part of the target and is not followed.
        if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return path;
        std::string to(buf.data(), static_cast<size_t>(n));
        // A relative target counts from the link's own folder: /a/s.ini pointing to t.ini becomes
        // /a/t.ini.
        path = to[0] == '/' ? to : dirOf(path) + "/" + to;
    }
    return path;  // a loop: opening it says so
}

}  // namespace

// XDG_CONFIG_HOME when it is absolute (a relative one is to be ignored, the XDG rules say),
// else ~/.config, with the home folder from HOME or, without a usable HOME, from the password
// database. Never the current folder: without a home the answer is empty.
std::string defaultConfigPath() {
    const std::string file = "/mirelund/mirelund-host.ini";
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x + file;
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
        home = h;
    } else {
        passwd pw{}, *found = nullptr;
        std::vector<char> buf(16384);
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
            found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    return home.empty() ? std::string() : home + "/.config" + file;
}

const char* const kNoConfigPath =
    "no settings file: HOME is not set, XDG_CONFIG_HOME is not an absolute folder, and this user has no "
    "home folder; give --config FILE";

IniSettings::IniSettings(std::string path, std::shared_ptr<Log> log)
    : path_(std::move(path)), log_(std::move(log)) {}

bool IniSettings::parse(const std::string& bytes, const std::string& path, Text& out,
                        std::string& error) {
    out = Text{};
    size_t at = 0;
    if (bytes.compare(0, 3, kBom) == 0) {
        out.bom = true;
        at = 3;
    }
    std::string section;
    int number = 0;
    while (at < bytes.size()) {
        size_t nl = bytes.find('\n', at);
        if (nl == std::string::npos) nl = bytes.size();
        std::string raw = bytes.substr(at, nl - at);
        at = nl + 1;
        ++number;
        if (!raw.empty() && raw.back() == '\r') {
            raw.pop_back();
            if (number == 1) out.crlf = true;
        }
        Line line{raw, section, {}, {}};
        const std::string t = trimmed(raw);
        if (t.empty() || t[0] == ';' || t[0] == '#') {
            // comment or blank
        } else if (t[0] == '[') {
            if (t.back() != ']' || t.size() < 3) {
                error = "settings file " + path + " line " + std::to_string(number) +
                        ": malformed section header \"" + t + "\"";
                return false;
            }
            section = trimmed(t.substr(1, t.size() - 2));
            line.section = section;
        } else {
            size_t eq = t.find('=');
            if (eq == std::string::npos || trimmed(t.substr(0, eq)).empty() || section.empty()) {
                error = "settings file " + path + " line " + std::to_string(number) + ": " +
                        (section.empty() ? "entry outside any [section]" : "expected key=value") +
                        ": \"" + t + "\"";
                return false;
            }
            line.key = trimmed(t.substr(0, eq));
            line.value = trimmed(t.substr(eq + 1));
        }
        out.lines.push_back(std::move(line));
    }
    return true;
}

bool IniSettings::load() {
    text_ = Text{};
    changed_.clear();
    broken_ = false;
    error_.clear();
    auto broken = [&](const std::string& why) {
        broken_ = true;
        error_ = why;
        return false;
    };
    if (path_.empty()) return broken(kNoConfigPath);
    std::string bytes, why;
    bool missing = false;
    if (!readSmallFile(path_, "settings file " + path_, kMaxSettingsFile, bytes, why, nullptr, &missing)) {
        if (missing) return true;  // no file yet
        return broken(why);
    }
    if (!parse(bytes, path_, text_, why)) {
        text_ = Text{};
        return broken(why);
    }
    return true;
}

std::optional<std::string> IniSettings::get(const std::string& section,
                                            const std::string& key) const {
    // When a key stands twice in a section the first one wins, and put() changes that same one.
    // Comments, blanks and headers have an empty key and are passed over.
    for (const auto& l : text_.lines)
        if (!l.key.empty() && l.section == section && l.key == key) return l.value;
    return std::nullopt;
}

void IniSettings::put(std::vector<Line>& lines, const std::string& section,
                      const std::string& key, const std::string& value) {
    const std::string text = key + "=" + value;
    for (auto& l : lines) {
        if (!l.key.empty() && l.section == section && l.key == key) {
            l.value = value;
            l.text = text;
            return;
        }
    }
    // After the last line of the section, or a new section at the end.
    size_t insertAt = lines.size();
    bool found = false;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].section == section &&
            (!lines[i].key.empty() || trimmed(lines[i].text)[0] == '[')) {
            insertAt = i + 1;
            found = true;
        }
    if (!found) {
        if (!lines.empty() && !trimmed(lines.back().text).empty()) lines.push_back({"", "", {}, {}});
        lines.push_back({"[" + section + "]", section, {}, {}});
        insertAt = lines.size();
    }
    lines.insert(lines.begin() + static_cast<long>(insertAt), Line{text, section, key, value});
}

bool IniSettings::set(const std::string& section, const std::string& key,
                      const std::string& value) {
    if (broken_) {
        log_->error("not saving " + section + "/" + key + ": " + error_);
        return false;
    }
    // The value goes into memory before the save, so get() returns it even when the save fails.
    // The change then stays in changed_ and is tried again with the next set().
    put(text_.lines, section, key, value);
    // Keeps one entry per key, the latest, so a run of failed saves does not pile up old values.
    for (auto it = changed_.begin(); it != changed_.end(); ++it)
        if (it->section == section && it->key == key) {
            changed_.erase(it);
            break;
        }
    changed_.push_back({section, key, value});
    return save();
}

bool IniSettings::fail(const std::string& why) {
    error_ = why;
    log_->error(why);
    return false;
}

bool IniSettings::save() {
    // Through a symlink to the file it names: that file is replaced, in its own folder.
    const std::string target = followLinks(path_);
    const std::string dir = dirOf(target);
    const std::string failed = "cannot save settings to " + target + ": ";
    if (!makeDirs(dir)) return fail(failed + "cannot create folder " + dir + ": " +
                                    std::strerror(errno));

    // Lock the file itself. A save replaces the file, so a lock won on a file that was
    // replaced while this process waited is let go and taken again on the new one: only the
    // holder of the lock on the file that is there replaces it.
    Fd held;
    struct stat st{};
    for (int tries = 0;; ++tries) {
        // O_CREAT gives a first save a file to lock. O_NONBLOCK keeps the open from waiting if the
        // path is a pipe; the regular-file check below then refuses it.
        held = Fd(::open(target.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644));
        if (held.get() < 0) return fail(failed + std::strerror(errno));
        int r;
        while ((r = ::flock(held.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (r != 0) return fail(failed + "cannot lock it: " + std::strerror(errno));
        struct stat now{};
        if (::fstat(held.get(), &st) != 0) return fail(failed + std::strerror(errno));
        // Device and inode tell whether the path still names the locked file. If another process
        // renamed a new file into place during the wait, they differ and the loop opens the path
        // again.
        if (::stat(target.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino)
            break;
        if (tries == 1000) return fail(failed + "the file keeps being replaced");
    }
    if (!S_ISREG(st.st_mode)) return fail(failed + "it is not a regular file");
    // A file its owner made read-only (or one on a read-only file system) is not replaced
    // behind their back, though the folder would allow it.
    if (::access(target.c_str(), W_OK) != 0) return fail(failed + std::strerror(errno));

    // What is there now (another process may have saved since this one read it), with this
    // store's changes put in.
    std::string bytes, why;
    if (!readSmallFd(held.get(), "it", kMaxSettingsFile, bytes, why)) return fail(failed + why);
    Text fresh;
    if (!parse(bytes, path_, fresh, why))
        return fail(failed + "it was changed meanwhile and cannot be read now: " + why);
    if (bytes.empty()) {  // new, or emptied: keep the form this store read
        fresh.bom = text_.bom;
        fresh.crlf = text_.crlf;
    }
    // Replays only this store's own changes. If another process saved x=5 meanwhile and this one
    // set y=2, the file ends with both; for the same key, this store's value wins.
    for (const auto& c : changed_) put(fresh.lines, c.section, c.key, c.value);
    std::string out = fresh.bom ? kBom : "";
    for (const auto& l : fresh.lines) out += l.text + (fresh.crlf ? "\r\n" : "\n");

    // The temporary file sits in the target's folder because rename works only within one file
    // system. There it replaces the target in one step, so a reader sees the old content or the
    // new, never half.
    std::string tmpl = target + ".tmp.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    Fd tmp(::mkostemp(name.data(), O_CLOEXEC));
    if (tmp.get() < 0)
        return fail(failed + "cannot create a file in " + dir + ": " + std::strerror(errno));
    // The new file gets the old one's owner and permissions (as far as this user may give them).
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
        (void)!::fchown(tmp.get(), st.st_uid, st.st_gid);
    // The mode is set after the owner, since a change of owner can clear mode bits. The data is
    // synced before the rename, so that a crash cannot leave the settings name on content that
    // never reached the disk.
    bool ok = writeAll(tmp.get(), out) && ::fchmod(tmp.get(), st.st_mode & 07777) == 0 &&
              ::fsync(tmp.get()) == 0;
    // The close stands first in the condition so that it runs even after an earlier failure, and
    // its own error stops the rename.
    ok = tmp.close() && ok;
    if (ok) ok = ::rename(name.data(), target.c_str()) == 0;
    if (!ok) {
        // Saved first, as unlink may overwrite errno.
        const int err = errno;
        ::unlink(name.data());
        return fail(failed + std::strerror(err));
    }
    // The rename itself lasts once the folder is on disk.
    Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());

    // Memory now matches the file, other processes' changes included. Clearing changed_ keeps
    // later saves from putting these values over newer ones.
    text_ = std::move(fresh);
    changed_.clear();
    error_.clear();
    return true;
}

int IniSettings::readInt(const char* pszSection, const char* pszKey, const int& nDefault) {
    auto v = get(pszSection, pszKey);
    if (!v) return nDefault;
    int out = 0;
    auto r = std::from_chars(v->data(), v->data() + v->size(), out);
    // The number must take up the whole value: "12x", "3.5", an empty value and one too large for
    // int all give the default with a warning.
    if (r.ec != std::errc() || r.ptr != v->data() + v->size()) {
        log_->warn("settings " + std::string(pszSection) + "/" + pszKey + " = \"" + *v +
                   "\" is not a whole number; using " + std::to_string(nDefault));
        return nDefault;
    }
    return out;
}

int IniSettings::writeInt(const char* pszSection, const char* pszKey, const int& nValue) {
    return set(pszSection, pszKey, std::to_string(nValue)) ? 0 : 1;
}

double IniSettings::readDouble(const char* pszSection, const char* pszKey, const double& dDefault) {
    auto v = get(pszSection, pszKey);
    if (!v) return dDefault;
    double out = 0.0;
    const char* b = v->data();
    // from_chars accepts no leading plus, so it is stepped over: "+1.5" reads as 1.5.
    if (!v->empty() && (*v)[0] == '+') ++b;
    auto r = std::from_chars(b, v->data() + v->size(), out);
    if (r.ec != std::errc() || r.ptr != v->data() + v->size()) {
        log_->warn("settings " + std::string(pszSection) + "/" + pszKey + " = \"" + *v +
                   "\" is not a number; using the default");
        return dDefault;
    }
    return out;
}

int IniSettings::writeDouble(const char* pszSection, const char* pszKey, const double& dValue) {
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // with a point in any locale; 64 bytes are ample for that.
    auto r = std::to_chars(buf, buf + sizeof buf, dValue);
    return set(pszSection, pszKey, std::string(buf, r.ptr)) ? 0 : 1;
}

int IniSettings::readString(const char* pszSection, const char* pszKey, const char* pszDefault,
                            char* pszOut, const int& nOutSize) {
    if (!pszOut || nOutSize <= 0) return 1;
    // The default may be the output buffer itself: take it before writing.
    const std::string value = get(pszSection, pszKey).value_or(pszDefault ? pszDefault : "");
    // Leaves room for the ending null and cuts what does not fit: "hello" into 4 bytes gives
    // "hel", and the result is still 0.
    const size_t n = std::min(value.size(), static_cast<size_t>(nOutSize - 1));
    std::memmove(pszOut, value.data(), n);
    pszOut[n] = '\0';
    return 0;
}

int IniSettings::writeString(const char* pszSection, const char* pszKey, const char* pszValue) {
    std::string v = pszValue ? pszValue : "";
    // An entry is one line of the file, so a line break would split it and the rest would be
    // parsed as a line of its own. "a\nb" is stored as "a b"; a null value is stored as empty.
    for (char& c : v)
        if (c == '\n' || c == '\r') c = ' ';
    return set(pszSection, pszKey, v) ? 0 : 1;
}

}  // namespace host
