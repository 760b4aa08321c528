#pragma once
// The settings store: an INI file. A file that cannot be read or parsed is reported and left
// alone: reads then give the defaults and writes are refused, so the user's file is never
// replaced by defaults.
//
// The file must be a regular file of at most kMaxSettingsFile bytes; it is opened without
// blocking, so a FIFO or a device named by mistake is a clear error, not a hang.
//
// Every write saves at once, and a save is safe against the things that happen to a file a
// user owns:
//   - another process saving the same file: the save holds an exclusive lock on the file
//     (flock), reads the file again under it, and puts in only the keys this store changed
//     since its last save, so both processes' changes survive;
//   - a crash or a full disk: the new text goes to a temporary file in the same folder, is
//     synced, and is renamed over the old file, so the file is the old one or the new one,
//     never half of one; a save that fails leaves the old file and says why (error());
//   - a symlinked file: the file the link points to is replaced, in its own folder, and the
//     link stays a link;
//   - the file's permissions and owner are kept; a UTF-8 byte-order mark and CRLF line ends
//     are kept; comments (';' or '#') and blank lines are kept where they stand.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Log.h"
#include "common/HostServices.h"

namespace host {

// $XDG_CONFIG_HOME/mirelund/mirelund-host.ini, or ~/.config/...; empty when there is no home
// to put it in (then a store on it refuses with kNoConfigPath).
std::string defaultConfigPath();
extern const char* const kNoConfigPath;
// Where defaultConfigPath looks, in words for --help (and so the manual pages, which must not
// name the home of whoever built them).
constexpr const char* kDefaultConfigRule =
    "$XDG_CONFIG_HOME/mirelund/mirelund-host.ini, or ~/.config/mirelund/mirelund-host.ini";

// The largest settings file read: far above any real one, and a named device or a runaway
// file stops here instead of filling the memory.
constexpr std::size_t kMaxSettingsFile = 1024 * 1024;  // $XDG_CONFIG_HOME/mirelund/mirelund-host.ini

class IniSettings : public HostSettingsStore {
public:
    IniSettings(std::string path, std::shared_ptr<Log> log);

    // Reads the file; a missing file is an empty store. Returns false and sets error() when
    // the file is unreadable or malformed.
    bool load();
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

    std::optional<std::string> get(const std::string& section, const std::string& key) const;
    // Sets the value and saves; false (with error()) when the store is broken or the save
    // failed. After a failed save the value stays set here and goes out with the next save.
    bool set(const std::string& section, const std::string& key, const std::string& value);

    int readInt(const char* pszSection, const char* pszKey, const int& nDefault) override;
    // The write* calls answer 0 when saved, non-zero (with error()) when not.
    int writeInt(const char* pszSection, const char* pszKey, const int& nValue) override;
    double readDouble(const char* pszSection, const char* pszKey, const double& dDefault) override;
    int writeDouble(const char* pszSection, const char* pszKey, const double& dValue) override;
    int readString(const char* pszSection, const char* pszKey, const char* pszDefault,
                   char* pszOut, const int& nOutSize) override;
    int writeString(const char* pszSection, const char* pszKey, const char* pszValue) override;

private:
    struct Line {
        std::string text;     // the line as it stands in the file (comments, blanks, headers)
        std::string section;  // the section it belongs to
        std::string key;      // empty unless the line is key=value
        std::string value;
    };
    struct Change {
        std::string section, key, value;
    };
    struct Text {
        std::vector<Line> lines;
        bool bom = false;   // the file began with a UTF-8 byte-order mark
        bool crlf = false;  // its lines end in CR LF
    };
    static bool parse(const std::string& bytes, const std::string& path, Text& out,
                      std::string& error);
    static void put(std::vector<Line>& lines, const std::string& section, const std::string& key,
                    const std::string& value);
    bool save();
    bool fail(const std::string& why);
    std::string path_;
    std::shared_ptr<Log> log_;
    Text text_;
    std::vector<Change> changed_;  // set here and not yet saved, oldest first
    bool broken_ = false;
    std::string error_;
};

}  // namespace host
