// How tarnwick-cli shows several boards at once. On a terminal: one live line per board in flight,
// redrawn in place at the bottom, and every other line printed above them. Elsewhere (a file, a pipe):
// plain lines, each of a board's prefixed with its port, so that one board's story can be picked out.
#pragma once

#include <string>
#include <vector>

class StationOutput {
public:
    explicit StationOutput(bool live);
    bool Live() const { return live; }

    // A line of one board's: for standard error (messages, the host's own words) or standard output.
    void BoardLine(const std::string &port, const std::string &text, bool error);
    // A line of the station's own, unprefixed.
    void Line(const std::string &text, bool error);
    // The live lines, one per board in flight; redrawn when they changed. Ignored unless live.
    void ShowLive(const std::vector<std::string> &lines);

private:
    void Print(const std::string &text, bool error);
    void Clear();
    void Draw();

    bool live;
    std::vector<std::string> shown;
    int drawn = 0; // lines of the live block now on the screen
};
