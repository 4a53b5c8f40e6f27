#include "StationOutput.h"
#include "ConsoleOutput.h"
#include "Terminal.h"

namespace {

// Cut to the terminal's width, so that a line never wraps and the block's height stays its line count.
// Counts characters, not bytes: ports and stage names may hold non-ASCII letters.
std::string Fit(const std::string &text, int columns) {
    int seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (++seen > columns)
            return text.substr(0, i);
    }
    return text;
}

} // namespace

StationOutput::StationOutput(bool live_) : live(live_) {}

void StationOutput::BoardLine(const std::string &port, const std::string &text, bool error) {
    Print(port + ": " + text, error);
}

void StationOutput::Line(const std::string &text, bool error) {
    Print(text, error);
}

void StationOutput::Print(const std::string &text, bool error) {
    Clear();
    console::Write(error, text + "\n");
    Draw();
}

void StationOutput::ShowLive(const std::vector<std::string> &lines) {
    if (!live || lines == shown)
        return;
    Clear();
    shown = lines;
    Draw();
}

void StationOutput::Clear() {
    if (drawn > 0)
        console::Out("\x1b[" + std::to_string(drawn) + "A\r\x1b[J");
    drawn = 0;
}

void StationOutput::Draw() {
    if (live) {
        const int columns = TerminalColumns() - 1;
        std::string block;
        for (const std::string &line : shown)
            block += Fit(line, columns) + '\n';
        console::Out(block);
        drawn = static_cast<int>(shown.size());
    }
}
