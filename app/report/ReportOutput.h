// A report shown: an aligned table for a terminal, CSV for a spreadsheet, one self-contained HTML page.
#pragma once

#include "Report.h"

#include <string>
#include <vector>

// The table's cells, the header first and the totals last; numbers as the table shows them.
struct ReportRows {
    std::vector<std::string> header;
    std::vector<bool> numeric; // right-aligned
    std::vector<std::vector<std::string>> rows;
};
ReportRows TableRows(const Report &report);

// The table with its columns aligned by characters (code points, so Cyrillic names line up), then what
// stands out and the notes.
std::string ReportTable(const Report &report);
// The table as CSV (RFC 4180: CRLF line ends, fields with a comma, quote or line end quoted), numbers
// plain: durations in milliseconds, the failure rate in percent.
std::string ReportCsv(const Report &report);
// One page that needs nothing from elsewhere: inline CSS, SVG charts, no script.
std::string ReportHtml(const Report &report);
// The lines that could not be read: the first MaxBadLinesNamed by file and line, then how many more.
std::string BadLinesText(const Report &report);

// Helpers, shown by the tests.
std::string CsvField(std::string text);
std::string HtmlEscape(const std::string &text);
std::size_t CodePoints(const std::string &utf8);
// "11.5 s", or "-" when nothing was counted.
std::string DurationText(std::uint64_t count, std::int64_t ms);
