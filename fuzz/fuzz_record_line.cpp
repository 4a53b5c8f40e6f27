// Any bytes as a record file: each line is judged JSON exactly when nlohmann/json's parser takes it (but
// for NUL bytes, which it takes for the end, and nesting deeper than the reader's 256), and
// the report of the file is the same whatever the blocks it is read in and the threads that read them.
#include "MemFile.h"
#include "Report.h"
#include "ReportOutput.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        RecordLine record;
        const std::string why = ReadRecordLine(line, record);
        const bool json = why != "not JSON" && why != "cut short" && why != "empty";
        // nlohmann/json ends its input at a NUL byte, and so takes "{}\0junk"; a line with one (the zeros a
        // power cut leaves in a file) is refused here.
        // Nor does it nest arrays and objects deeper than 256 (nlohmann/json takes any depth, and so can
        // run out of stack): no record does.
        std::size_t depth = 0, deepest = 0;
        for (const char c : line) {
            depth += c == '[' || c == '{';
            depth -= depth > 0 && (c == ']' || c == '}');
            deepest = std::max(deepest, depth);
        }
        if (line.find('\0') != std::string::npos)
            FUZZ_CHECK(!json);
        else if (deepest < 256)
            FUZZ_CHECK(json == nlohmann::json::accept(line));
        at = end + 1;
    }
    ReportBuilder whole(GroupBy::Slot, 1), pieces(GroupBy::Slot, 2, 3);
    whole.AddText("records", text);
    pieces.AddText("records", text);
    const Report a = whole.Finish(), b = pieces.Finish();
    FUZZ_CHECK(ReportTable(a) + BadLinesText(a) == ReportTable(b) + BadLinesText(b));
    FUZZ_CHECK(a.records + a.duplicates + a.badLines <=
               std::size_t(std::count(text.begin(), text.end(), '\n')) + 1);
    return 0;
}
