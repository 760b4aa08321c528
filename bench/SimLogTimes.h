#pragma once
// What the Alpaca benchmarks read of the simulator's log (they run its programs as processes
// and link no rig).

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace simlog {

// The simulator's receive times of a frame, as unix seconds through the anchor taken at its start.
inline std::vector<double> receivedAt(const std::string& logPath, const std::string& frame, double anchor) {
    std::vector<double> out;
    std::ifstream in(logPath);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"rx\"") == std::string::npos) continue;
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("dir", "") == "rx" && j.value("frame", "") == frame)
            out.push_back(anchor + j["t"].get<double>());
    }
    return out;
}

}  // namespace simlog
