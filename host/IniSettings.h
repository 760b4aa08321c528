#pragma once
// The settings store: an INI file. Every write rewrites the file through a temporary file
// renamed over the old one, so a crash leaves the old file or the new one, never half of
// one. A file that cannot be read or parsed is reported and left alone: reads then give the
// defaults and writes are refused, so the user's file is never replaced by defaults.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Log.h"
#include "plugin/HostServices.h"

namespace host {

std::string defaultConfigPath();  // $XDG_CONFIG_HOME/mirelund/mirelund-host.ini

class IniSettings : public HostSettingsStore {
public:
    IniSettings(std::string path, std::shared_ptr<Log> log);

    // Reads the file; a missing file is an empty store. Returns false and sets error() when
    // the file is unreadable or malformed.
    bool load();
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

    std::optional<std::string> get(const std::string& section, const std::string& key) const;
    // Sets the value and saves; false (with error()) when the store is broken or the write failed.
    bool set(const std::string& section, const std::string& key, const std::string& value);

    int readInt(const char* pszSection, const char* pszKey, const int& nDefault) override;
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
    bool save();
    std::string path_;
    std::shared_ptr<Log> log_;
    std::vector<Line> lines_;
    bool broken_ = false;
    std::string error_;
};

}  // namespace host
