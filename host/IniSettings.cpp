#include "IniSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace host {
namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool makeDirs(const std::string& dir) {
    if (dir.empty()) return true;
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirs(dir.substr(0, slash))) return false;
    return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string dirOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::string defaultConfigPath() {
    std::string base;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) base = x;
    else if (const char* h = std::getenv("HOME"); h && *h) base = std::string(h) + "/.config";
    else base = ".";
    return base + "/mirelund/mirelund-host.ini";
}

IniSettings::IniSettings(std::string path, std::shared_ptr<Log> log)
    : path_(std::move(path)), log_(std::move(log)) {}

bool IniSettings::load() {
    lines_.clear();
    broken_ = false;
    error_.clear();
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return true;  // no file yet
    if (S_ISDIR(st.st_mode)) {
        broken_ = true;
        error_ = "settings file " + path_ + " is a folder";
        return false;
    }
    errno = 0;
    std::ifstream in(path_);
    if (!in) {
        broken_ = true;
        error_ = "settings file " + path_ + " cannot be read: " + std::strerror(errno);
        return false;
    }
    std::string raw, section;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        Line line{raw, section, {}, {}};
        const std::string t = trim(raw);
        if (t.empty() || t[0] == ';' || t[0] == '#') {
            // comment or blank
        } else if (t[0] == '[') {
            if (t.back() != ']' || t.size() < 3) {
                broken_ = true;
                error_ = "settings file " + path_ + " line " + std::to_string(number) +
                         ": malformed section header \"" + t + "\"";
                return false;
            }
            section = trim(t.substr(1, t.size() - 2));
            line.section = section;
        } else {
            size_t eq = t.find('=');
            if (eq == std::string::npos || trim(t.substr(0, eq)).empty() || section.empty()) {
                broken_ = true;
                error_ = "settings file " + path_ + " line " + std::to_string(number) + ": " +
                         (section.empty() ? "entry outside any [section]" : "expected key=value") +
                         ": \"" + t + "\"";
                return false;
            }
            line.key = trim(t.substr(0, eq));
            line.value = trim(t.substr(eq + 1));
        }
        lines_.push_back(std::move(line));
    }
    if (in.bad()) {
        broken_ = true;
        error_ = "settings file " + path_ + " cannot be read: " + std::strerror(errno);
        return false;
    }
    return true;
}

std::optional<std::string> IniSettings::get(const std::string& section,
                                            const std::string& key) const {
    for (const auto& l : lines_)
        if (!l.key.empty() && l.section == section && l.key == key) return l.value;
    return std::nullopt;
}

bool IniSettings::set(const std::string& section, const std::string& key,
                      const std::string& value) {
    if (broken_) {
        log_->error("not saving " + section + "/" + key + ": " + error_);
        return false;
    }
    auto render = [&] { return key + "=" + value; };
    for (auto& l : lines_) {
        if (!l.key.empty() && l.section == section && l.key == key) {
            l.value = value;
            l.text = render();
            return save();
        }
    }
    // After the last line of the section, or a new section at the end.
    size_t insertAt = lines_.size();
    bool found = false;
    for (size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].section == section && (!lines_[i].key.empty() || trim(lines_[i].text)[0] == '[')) {
            insertAt = i + 1;
            found = true;
        }
    if (!found) {
        if (!lines_.empty() && !trim(lines_.back().text).empty()) lines_.push_back({"", "", {}, {}});
        lines_.push_back({"[" + section + "]", section, {}, {}});
        insertAt = lines_.size();
    }
    lines_.insert(lines_.begin() + static_cast<long>(insertAt), Line{render(), section, key, value});
    return save();
}

bool IniSettings::save() {
    const std::string dir = dirOf(path_);
    if (!makeDirs(dir)) {
        error_ = "cannot create folder " + dir + ": " + std::strerror(errno);
        log_->error(error_);
        return false;
    }
    std::string tmpl = path_ + ".tmp.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error_ = "cannot write settings beside " + path_ + ": " + std::strerror(errno);
        log_->error(error_);
        return false;
    }
    std::string text;
    for (const auto& l : lines_) text += l.text + "\n";
    bool ok = true;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    ::fchmod(fd, 0644);
    if (ok && ::fsync(fd) != 0) ok = false;
    int err = errno;
    ::close(fd);
    if (ok && ::rename(name.data(), path_.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(name.data());
        error_ = "cannot save settings to " + path_ + ": " + std::strerror(err);
        log_->error(error_);
    }
    return ok;
}

int IniSettings::readInt(const char* pszSection, const char* pszKey, const int& nDefault) {
    auto v = get(pszSection, pszKey);
    if (!v) return nDefault;
    int out = 0;
    auto r = std::from_chars(v->data(), v->data() + v->size(), out);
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
    auto r = std::to_chars(buf, buf + sizeof buf, dValue);
    return set(pszSection, pszKey, std::string(buf, r.ptr)) ? 0 : 1;
}

int IniSettings::readString(const char* pszSection, const char* pszKey, const char* pszDefault,
                            char* pszOut, const int& nOutSize) {
    if (!pszOut || nOutSize <= 0) return 1;
    // The default may be the output buffer itself: take it before writing.
    const std::string value = get(pszSection, pszKey).value_or(pszDefault ? pszDefault : "");
    const size_t n = std::min(value.size(), static_cast<size_t>(nOutSize - 1));
    std::memmove(pszOut, value.data(), n);
    pszOut[n] = '\0';
    return 0;
}

int IniSettings::writeString(const char* pszSection, const char* pszKey, const char* pszValue) {
    std::string v = pszValue ? pszValue : "";
    for (char& c : v)
        if (c == '\n' || c == '\r') c = ' ';
    return set(pszSection, pszKey, v) ? 0 : 1;
}

}  // namespace host
