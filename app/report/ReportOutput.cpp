/*
 * Turns a finished Report into a terminal table, CSV, an HTML page and a list of unreadable lines,
 * each built up as one string and returned. FailureStages picks the step columns and Rows fixes
 * the row order, groups first and totals last, so the outputs agree on both. TableRows turns these
 * into formatted cells, which ReportTable lays out and ReportHtml combines with the raw tallies;
 * ReportCsv goes to the tallies directly because it writes plain numbers. Names stay as recorded
 * until the writer that emits them cleans, quotes or escapes them for its own format. The report
 * is only read, and no state is kept between calls.
 */
#include "ReportOutput.h"

#include <algorithm>
#include <cstdio>

namespace {

// The stages any failure ended in: one column each, in the order of the sequence.
std::vector<int> FailureStages(const Report &report) {
    // Judged by the total, not by each group, so every row gets the same step columns even where a
    // group has 0 in one. Failures at stages 2 and 5 alone give {2, 5}; with no failures the list
    // is empty and the step columns drop out.
    std::vector<int> stages;
    for (int s = 0; s < 8; ++s)
        if (report.total.failedAt[static_cast<std::size_t>(s)] != 0)
            stages.push_back(s);
    return stages;
}

// Changes only an ASCII a to z in first place, so "slot" becomes "Slot" and any other first byte
// is left as it is. The result does not depend on the locale.
std::string Capitalised(const char *word) {
    std::string text = word;
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

std::string Number(std::uint64_t n) {
    return std::to_string(n);
}

// One row's numbers, the same for every output; a group's or the totals'.
struct RowValues {
    // Raw, as the report has it: whoever writes it out must escape or clean it.
    std::string name;
    // Points into the report that Rows was given, so a row must not outlive that report.
    const Tally *tally;
};

// The totals come last, and callers rely on it: ReportTable rules a line above the last row and
// ReportHtml puts it in the table's foot. ReportHtml also pairs these rows by index with those of
// TableRows, so both must keep this order.
std::vector<RowValues> Rows(const Report &report) {
    std::vector<RowValues> rows;
    for (const Group &g : report.groups)
        rows.push_back({g.name, &g.tally});
    rows.push_back({"Total", &report.total});
    return rows;
}

// The width is in code points, not bytes. Taking the smaller of width and length keeps the
// unsigned subtraction from wrapping when the text is wider than the column; it then comes back
// unpadded and is not cut.
std::string PadRight(const std::string &text, std::size_t width) {
    return text + std::string(width - std::min(width, CodePoints(text)), ' ');
}
std::string PadLeft(const std::string &text, std::size_t width) {
    return std::string(width - std::min(width, CodePoints(text)), ' ') + text;
}

// Rounds to the given number of decimals: 11.46 with 1 gives "11.5". snprintf never writes past
// the buffer; a longer result would be cut to 63 characters.
std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Starts with a space so that calls can be chained straight after a tag's name. The value is
// escaped here, so callers pass it raw; escaping it beforehand would double it. The name is
// written as given.
std::string Attribute(const char *name, const std::string &value) {
    return std::string(" ") + name + "=\"" + HtmlEscape(value) + "\"";
}

// Each note is a line with its own line end, and the result is empty when none applies, which
// callers test before they add a blank line or a paragraph. The text is not escaped: the note on
// slots holds quotation marks, which ReportHtml escapes.
std::string NotesText(const Report &report) {
    std::string text;
    if (report.by == GroupBy::Slot && report.withoutSlot)
        text += Number(report.withoutSlot) + (report.withoutSlot == 1 ? " record names" : " records name") +
                " no slot (written by tarnwick-cli, or before stations named their slots): "
                "grouped by their port, as \"port ...\".\n";
    if (report.duplicates)
        text += Number(report.duplicates) + (report.duplicates == 1 ? " line repeats" : " lines repeat") +
                " a record counted already (the same id): counted once.\n";
    if (report.total.interrupted)
        text += "Interrupted updates (stopped from outside) count as boards, not as failures.\n";
    return text;
}

} // namespace

// Counts the bytes that do not continue a character: UTF-8 continuation bytes have 10 as their top
// bits, which the mask 0xC0 compares with 0x80. "Гнездо 3" is 14 bytes but counts 8, six two-byte
// letters, a space and a digit.
std::size_t CodePoints(const std::string &utf8) {
    std::size_t n = 0;
    for (const char c : utf8)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The count decides, not the time: a measured 0 ms shows as "0.0 s", while a group in which
// nothing passed shows "-".
std::string DurationText(std::uint64_t count, std::int64_t ms) {
    if (count == 0)
        return "-";
    return Fixed(double(ms) / 1000.0, 1) + " s";
}

// The columns are six fixed ones, then one for each failure stage, then the two durations.
// ReportHtml addresses cells by these positions, with 6 as the first step column, so a column
// added or moved here must be followed there. Names go in unescaped.
ReportRows TableRows(const Report &report) {
    ReportRows t;
    const auto stages = FailureStages(report);
    t.header = {
        Capitalised(GroupByWord(report.by)), "Boards", "Passed", "Failed", "Interrupted", "Failure rate"};
    for (int s : stages)
        t.header.push_back(StepWords(s));
    t.header.push_back("Median");
    t.header.push_back("95th pct.");
    // Everything but the name is aligned right, headings included, so that a heading ends where
    // its numbers end.
    t.numeric.assign(t.header.size(), true);
    t.numeric[0] = false;
    for (const RowValues &r : Rows(report)) {
        const Tally &y = *r.tally;
        // The rate is "-" when nothing passed or failed, since FailureRate would give 0 there and
        // a group of interrupted updates alone would look faultless.
        std::vector<std::string> row = {r.name,
                                        Number(y.Boards()),
                                        Number(y.passed),
                                        Number(y.failed),
                                        Number(y.interrupted),
                                        y.passed + y.failed ? PercentText(y.FailureRate()) : "-"};
        for (int s : stages)
            row.push_back(Number(y.failedAt[static_cast<std::size_t>(s)]));
        // Quantile is asked even when no duration was counted; DurationText then ignores its
        // answer.
        row.push_back(DurationText(y.durations.Count(), y.durations.Quantile(0.5)));
        row.push_back(DurationText(y.durations.Count(), y.durations.Quantile(0.95)));
        t.rows.push_back(std::move(row));
    }
    return t;
}

// A name from the records as a terminal may be given it: control characters (an escape sequence, a
// line end that would break the table, the C1 controls) become U+FFFD.
std::string Printable(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F are encoded in UTF-8 as 0xC2 followed by 0x80 to 0x9F, so both bytes
        // are looked at. 0xC2 0xA0, a no-break space, passes unchanged. The length check keeps a
        // lone 0xC2 at the end from being read past.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) {
            out += "\xEF\xBF\xBD";
            // Skips the second byte of a C1 control, so the pair becomes one U+FFFD; left in, it
            // would follow as a stray continuation byte.
            i += c1 ? 1 : 0;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string ReportTable(const Report &report) {
    ReportRows t = TableRows(report);
    for (auto &row : t.rows)
        for (std::string &cell : row)
            cell = Printable(cell);
    // Each column is as wide as its widest cell or its heading. Indexing the rows by the header's
    // columns needs every row to have as many cells as the header, which TableRows sees to.
    std::vector<std::size_t> width(t.header.size());
    for (std::size_t c = 0; c < t.header.size(); ++c) {
        width[c] = CodePoints(t.header[c]);
        for (const auto &row : t.rows)
            width[c] = std::max(width[c], CodePoints(row[c]));
    }
    const auto line = [&](const std::vector<std::string> &cells) {
        std::string text;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            if (c)
                text += "  ";
            text += t.numeric[c] ? PadLeft(cells[c], width[c]) : PadRight(cells[c], width[c]);
        }
        // Drops padding at the end of the line. If a line were all spaces, npos + 1 wraps to 0 and
        // the whole text is erased.
        text.erase(text.find_last_not_of(' ') + 1);
        return text + "\n";
    };
    std::string text = line(t.header);
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        if (r + 1 == t.rows.size()) {
            // The rule is as long as a full line: the widths plus two spaces between columns, so
            // the last column's two are taken off again. Widths 8, 6 and 6 add up to 26, and 24
            // dashes are drawn.
            std::size_t total = 0;
            for (std::size_t w : width)
                total += w + 2;
            text += std::string(total - 2, '-') + "\n";
        }
        text += line(t.rows[r]);
    }
    const auto stages = FailureStages(report);
    if (!stages.empty())
        text +=
            "Failures are counted under the step they ended in. Median and 95th pct.: of the updates that "
            "passed.\n";
    if (!report.standouts.empty()) {
        text += "\nStands out:\n";
        for (const Standout &s : report.standouts)
            text += "  " + Printable(StandoutText(report, s)) + "\n";
    }
    const std::string notes = NotesText(report);
    if (!notes.empty())
        text += "\n" + notes;
    return text;
}

// Takes its own copy because the apostrophe is put into the text itself. That comes before the
// test for quoting, so it lands inside the quotes: =A,B becomes "'=A,B" with the double quotes
// around it. A double quote within a quoted field is doubled.
std::string CsvField(std::string text) {
    // A name from the records that a spreadsheet would take for a formula (=HYPERLINK(...), +, -, @)
    // is kept as text.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos)
        text.insert(0, 1, '\'');
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// Follows the column order of TableRows but formats the numbers itself, without units: 12 failed
// of 40 gives 30.0 under a heading that carries the percent sign. Cells without a value stay empty
// instead of "-", so a column holds numbers or nothing.
std::string ReportCsv(const Report &report) {
    const auto stages = FailureStages(report);
    std::vector<std::string> header = {GroupByWord(report.by), "boards",          "passed", "failed",
                                       "interrupted",          "failure rate (%)"};
    for (int s : stages)
        header.push_back(std::string("failed: ") + StepWords(s));
    header.push_back("median (ms)");
    header.push_back("95th percentile (ms)");
    // A byte order mark first: without it Excel reads the file in the system's ANSI code page, and
    // Cyrillic names ("Гнездо 1") come out garbled.
    std::string csv = "\xEF\xBB\xBF";
    // Every cell passes through CsvField here, headings too, so callers hand over raw text.
    const auto row = [&csv](const std::vector<std::string> &cells) {
        for (std::size_t c = 0; c < cells.size(); ++c)
            csv += (c ? "," : "") + CsvField(cells[c]);
        csv += "\r\n";
    };
    row(header);
    for (const RowValues &r : Rows(report)) {
        const Tally &y = *r.tally;
        std::vector<std::string> cells = {r.name,
                                          Number(y.Boards()),
                                          Number(y.passed),
                                          Number(y.failed),
                                          Number(y.interrupted),
                                          y.passed + y.failed ? Fixed(100 * y.FailureRate(), 1) : ""};
        for (int s : stages)
            cells.push_back(Number(y.failedAt[static_cast<std::size_t>(s)]));
        // Keeps "no update passed" apart from a median of 0 ms: the first leaves both duration
        // cells empty, the second writes 0.
        const bool timed = y.durations.Count() != 0;
        cells.push_back(timed ? std::to_string(y.durations.Quantile(0.5)) : "");
        cells.push_back(timed ? std::to_string(y.durations.Quantile(0.95)) : "");
        row(cells);
    }
    return csv;
}

// One pass over the source, so the & of an entity just written is not escaped again. Both kinds of
// quotation mark are covered, which makes the result fit for attribute values as well as text.
// Bytes of Cyrillic letters are all 0x80 or above and go through as they are.
std::string HtmlEscape(const std::string &text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Builds the page from top to bottom in one string. The table takes its shown text from TableRows
// and its machine-readable counts from the tallies; the three charts work from the report itself.
std::string ReportHtml(const Report &report) {
    const std::string by = GroupByWord(report.by);
    const ReportRows t = TableRows(report);
    const auto stages = FailureStages(report);
    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    h += "<title>Tarnwick report by " + by + "</title>\n";
    h += R"(<style>
body { font-family: "Liberation Sans", "DejaVu Sans", Arial, sans-serif; margin: 24px; color: #222; }
h1 { font-size: 22px; } h2 { font-size: 17px; margin-top: 28px; }
table { border-collapse: collapse; font-size: 13px; }
th, td { border: 1px solid #ccc; padding: 3px 8px; }
th { background: #eee; } td.n { text-align: right; font-variant-numeric: tabular-nums; }
tr.total td { font-weight: bold; background: #f6f6f6; }
.standout { color: #a40000; font-weight: bold; }
svg text { font-size: 12px; fill: #222; }
.passed { fill: #3c9a3c; } .failed { fill: #c83232; } .interrupted { fill: #aaa; }
.line { fill: none; stroke: #c83232; stroke-width: 2; } .axis { stroke: #888; }
p.notes, ul.bad, p.legend { font-size: 13px; color: #555; }
</style>
</head>
<body>
)";
    h += "<h1>Tarnwick updates by " + by + "</h1>\n";
    h += "<p class=\"summary\">" + Number(report.records) + " records from " + Number(report.files.size()) +
         (report.files.size() == 1 ? " file" : " files");
    if (report.duplicates)
        h += ", " + Number(report.duplicates) + " repeated lines counted once";
    if (report.badLines)
        h += ", " + Number(report.badLines) + " lines that could not be read";
    h += ".</p>\n";

    // The table; every cell carries its value and column, for whoever reads the page by program.
    static const char *const fixedColumns[] = {"group", "boards", "passed", "failed", "interrupted", "rate"};
    // Names for data-col, parallel to the header of TableRows: six fixed, the stages, two
    // durations. The stage number is used in place of its words, so stage 2 is "failed-at-2"
    // whatever its heading says.
    std::vector<std::string> columns(std::begin(fixedColumns), std::end(fixedColumns));
    for (int s : stages)
        columns.push_back("failed-at-" + std::to_string(s));
    columns.push_back("median");
    columns.push_back("p95");
    // The steps' columns under one heading of their own.
    h += "<table id=\"report\">\n<thead><tr>";
    // With step columns the head has two rows, and the other headings span both. Without them
    // there is one row and no span.
    const std::string span = stages.empty() ? "" : " rowspan=\"2\"";
    for (std::size_t c = 0; c < t.header.size(); ++c) {
        // The step columns get one shared heading, written at the first of them and as wide as
        // their number; their own names follow in the second row. With two stages, columns 6 and 7
        // are covered by it and the median at 8 is a heading of its own again.
        if (c >= 6 && c < 6 + stages.size()) {
            if (c == 6)
                h += "<th colspan=\"" + std::to_string(stages.size()) + "\">Failures by step</th>";
            continue;
        }
        h += "<th" + span + ">" + HtmlEscape(t.header[c]) + "</th>";
    }
    h += "</tr>";
    if (!stages.empty()) {
        h += "\n<tr>";
        for (int s : stages)
            h += std::string("<th>") + StepWords(s) + "</th>";
        h += "</tr>";
    }
    h += "</thead>\n<tbody>\n";
    const auto rows = Rows(report);
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        // The last row closes the body and opens the foot. As Rows adds the totals even to a
        // report without groups, the closing tfoot further down has its opening tag in every case.
        const bool total = r + 1 == t.rows.size();
        if (total)
            h += "</tbody>\n<tfoot>\n";
        h += total ? "<tr class=\"total\" data-total=\"1\">"
                   : "<tr" + Attribute("data-group", rows[r].name) + ">";
        const Tally &y = *rows[r].tally;
        for (std::size_t c = 0; c < t.rows[r].size(); ++c) {
            // Set for the counts alone. The name, the rate and the durations keep it empty and get
            // no data-value, only their shown text.
            std::string value;
            if (c >= 1 && c <= 4)
                value = Number(c == 1 ? y.Boards() : c == 2 ? y.passed : c == 3 ? y.failed : y.interrupted);
            else if (c > 5 && c < 6 + stages.size())
                value = Number(y.failedAt[static_cast<std::size_t>(stages[c - 6])]);
            h += std::string("<td") + (c ? " class=\"n\"" : "") + Attribute("data-col", columns[c]) +
                 (value.empty() ? "" : Attribute("data-value", value)) + ">" + HtmlEscape(t.rows[r][c]) +
                 "</td>";
        }
        h += "</tr>\n";
    }
    h += "</tfoot>\n</table>\n";
    if (!stages.empty())
        h += "<p class=\"notes\">Failures are counted under the step they ended in; median and 95th "
             "percentile "
             "are of the updates that passed.</p>\n";
    for (const Standout &s : report.standouts)
        h += "<p class=\"standout\">" + HtmlEscape(StandoutText(report, s)) + "</p>\n";
    const std::string notes = NotesText(report);
    if (!notes.empty())
        h += "<p class=\"notes\">" + HtmlEscape(notes) + "</p>\n";

    // Passes and failures per group: one bar each, its parts in proportion to the most boards of a group.
    {
        const int labelWidth = 260, barWidth = 640, rowHeight = 22;
        // Starts at 1 so that the bar widths below never divide by zero.
        std::uint64_t most = 1;
        for (const Group &g : report.groups)
            most = std::max(most, g.tally.Boards());
        const int height = rowHeight * static_cast<int>(report.groups.size()) + 10;
        h += "<h2>Passed and failed by " + by + "</h2>\n";
        // The colours said in words too: a reader with a grey printout or a colour-blind eye tells them apart.
        h += "<p class=\"legend\"><svg width=\"12\" height=\"12\"><rect class=\"passed\" width=\"12\" "
             "height=\"12\"/></svg> passed <svg width=\"12\" height=\"12\"><rect class=\"failed\" "
             "width=\"12\" height=\"12\"/></svg> failed <svg width=\"12\" height=\"12\"><rect "
             "class=\"interrupted\" width=\"12\" height=\"12\"/></svg> interrupted; beside each bar: passed / "
             "failed</p>\n";
        h += "<svg id=\"chart-groups\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
             std::to_string(labelWidth + barWidth + 150) + "\" height=\"" + std::to_string(height) + "\">\n";
        // The top of the current row. Bars are 16 high in a row of 22, which leaves a gap of 6,
        // and the text's baseline lies 15 below the top.
        int y = 5;
        for (const Group &g : report.groups) {
            h += "<g" + Attribute("data-group", g.name) + ">";
            h += "<text x=\"" + std::to_string(labelWidth - 6) + "\" y=\"" + std::to_string(y + 15) +
                 "\" text-anchor=\"end\">" + HtmlEscape(g.name) + "</text>";
            // Runs along the bar: each part starts where the one before ended, and the numbers
            // follow 6 after the last.
            double x = labelWidth;
            const std::pair<const char *, std::uint64_t> parts[] = {
                {"passed", g.tally.passed}, {"failed", g.tally.failed}, {"interrupted", g.tally.interrupted}};
            for (const auto &[kind, count] : parts) {
                // With 40 boards in the largest group, 30 passed and 10 failed are 480 and 160
                // wide and fill the 640. A group of 20 boards fills half of it, so bar lengths
                // compare between groups.
                const double w = double(barWidth) * double(count) / double(most);
                h += std::string("<rect class=\"") + kind + "\"" + Attribute("data-kind", kind) +
                     Attribute("data-value", Number(count)) + " x=\"" + Fixed(x, 1) + "\" y=\"" +
                     std::to_string(y) + "\" width=\"" + Fixed(w, 1) + "\" height=\"" +
                     std::to_string(rowHeight - 6) + "\"><title>" + HtmlEscape(g.name) + ": " +
                     Number(count) + " " + kind + "</title></rect>";
                x += w;
            }
            h += "<text x=\"" + Fixed(x + 6, 1) + "\" y=\"" + std::to_string(y + 15) + "\">" +
                 Number(g.tally.passed) + " / " + Number(g.tally.failed) + "</text></g>\n";
            y += rowHeight;
        }
        h += "</svg>\n";
    }

    // Failures per day: a line over the days from the first to the last (those without a record at 0),
    // or over the days seen alone where they lie years apart.
    {
        std::vector<std::pair<std::int32_t, std::uint64_t>> points;
        if (!report.days.empty()) {
            const std::int32_t first = report.days.begin()->first, last = report.days.rbegin()->first;
            // Filling the gaps costs a point for each day, so a single record with a date far off
            // could swell the page. Beyond this span only the days present are drawn, evenly
            // spaced, and distance along the axis no longer measures time.
            if (last - first <= 3660) {
                for (std::int32_t d = first; d <= last; ++d) {
                    const auto at = report.days.find(d);
                    points.emplace_back(d, at == report.days.end() ? 0 : at->second.failed);
                }
            } else {
                for (const auto &[d, tally] : report.days)
                    points.emplace_back(d, tally.failed);
            }
        }
        const int left = 50, width = 840, plot = 160, top = 10;
        // At least 1, so that days without failures lie on the axis instead of dividing by zero.
        std::uint64_t most = 1;
        for (const auto &p : points)
            most = std::max(most, p.second);
        h += "<h2>Failures per day</h2>\n";
        h += "<svg id=\"chart-days\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
             std::to_string(left + width + 20) + "\" height=\"" + std::to_string(top + plot + 40) + "\">\n";
        h += "<line class=\"axis\" x1=\"" + std::to_string(left) + "\" y1=\"" + std::to_string(top + plot) +
             "\" x2=\"" + std::to_string(left + width) + "\" y2=\"" + std::to_string(top + plot) + "\"/>";
        h += "<text x=\"" + std::to_string(left - 6) + "\" y=\"" + std::to_string(top + 10) +
             "\" text-anchor=\"end\">" + Number(most) + "</text><text x=\"" + std::to_string(left - 6) +
             "\" y=\"" + std::to_string(top + plot) + "\" text-anchor=\"end\">0</text>\n";
        std::string polyline, marks;
        for (std::size_t i = 0; i < points.size(); ++i) {
            // The points are spread evenly over the width: three lie at 50, 470 and 890. A single
            // one is put in the middle, as the division by size - 1 would be by zero.
            const double x =
                left +
                (points.size() == 1 ? width / 2.0 : double(width) * double(i) / double(points.size() - 1));
            // SVG counts y downwards, so the height is taken off the axis at 170. With a most of
            // 4, one failure lies at 130 and four at 10.
            const double y = top + plot - double(plot) * double(points[i].second) / double(most);
            polyline += Fixed(x, 1) + "," + Fixed(y, 1) + " ";
            const std::string day = DayText(points[i].first);
            marks += "<circle class=\"failed\"" + Attribute("data-day", day) +
                     Attribute("data-value", Number(points[i].second)) + " cx=\"" + Fixed(x, 1) + "\" cy=\"" +
                     Fixed(y, 1) + "\" r=\"3\"><title>" + day + ": " + Number(points[i].second) +
                     " failed</title></circle>\n";
        }
        // Without any dated record only the axis and its scale are drawn; front and back need at
        // least one point. The circles are written after the line because SVG paints later
        // elements on top.
        if (!points.empty()) {
            h += "<polyline class=\"line\" points=\"" + polyline + "\"/>\n" + marks;
            h += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(top + plot + 20) + "\">" +
                 DayText(points.front().first) + "</text>";
            h += "<text x=\"" + std::to_string(left + width) + "\" y=\"" + std::to_string(top + plot + 20) +
                 "\" text-anchor=\"end\">" + DayText(points.back().first) + "</text>\n";
        }
        h += "</svg>\n";
    }

    // Failures by the step they ended in.
    {
        const int labelWidth = 260, barWidth = 560, rowHeight = 22;
        // The longest bar belongs to the stage with the most failures and the others are in
        // proportion: 3 of a most of 12 is 140 of the 560.
        std::uint64_t most = 1;
        for (int s : stages)
            most = std::max(most, report.total.failedAt[static_cast<std::size_t>(s)]);
        h += "<h2>Failures by step</h2>\n";
        if (stages.empty()) {
            h += "<p class=\"notes\">No update failed.</p>\n";
        } else {
            h += "<svg id=\"chart-steps\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                 std::to_string(labelWidth + barWidth + 60) + "\" height=\"" +
                 std::to_string(rowHeight * static_cast<int>(stages.size()) + 10) + "\">\n";
            int y = 5;
            for (int s : stages) {
                const std::uint64_t n = report.total.failedAt[static_cast<std::size_t>(s)];
                const double w = double(barWidth) * double(n) / double(most);
                h += std::string("<g") + Attribute("data-step", StepWords(s)) + "><text x=\"" +
                     std::to_string(labelWidth - 6) + "\" y=\"" + std::to_string(y + 15) +
                     "\" text-anchor=\"end\">" + StepWords(s) + "</text><rect class=\"failed\"" +
                     Attribute("data-value", Number(n)) + " x=\"" + std::to_string(labelWidth) + "\" y=\"" +
                     std::to_string(y) + "\" width=\"" + Fixed(w, 1) + "\" height=\"" +
                     std::to_string(rowHeight - 6) + "\"><title>" + StepWords(s) + ": " + Number(n) +
                     " failed</title></rect><text x=\"" + Fixed(labelWidth + w + 6, 1) + "\" y=\"" +
                     std::to_string(y + 15) + "\">" + Number(n) + "</text></g>\n";
                y += rowHeight;
            }
            h += "</svg>\n";
        }
    }

    if (report.badLines) {
        h += "<h2>Lines that could not be read</h2>\n<ul class=\"bad\">\n";
        for (const BadLine &b : report.firstBadLines)
            h += "<li>" + HtmlEscape(b.file + ":" + std::to_string(b.line) + ": " + b.why) + "</li>\n";
        // The report names only the first few lines but counts them all: with 14 bad lines and 10
        // named, this says "and 4 more".
        if (report.badLines > report.firstBadLines.size())
            h += "<li>and " + Number(report.badLines - report.firstBadLines.size()) + " more</li>\n";
        h += "</ul>\n";
    }
    h += "</body>\n</html>\n";
    return h;
}

// Empty when every line could be read, with no heading left over. Otherwise each line, the heading
// and the closing count end in a line end.
std::string BadLinesText(const Report &report) {
    if (report.badLines == 0)
        return {};
    std::string text =
        Number(report.badLines) + (report.badLines == 1 ? " line" : " lines") + " could not be read:\n";
    for (const BadLine &b : report.firstBadLines)
        text += "  " + b.file + ":" + std::to_string(b.line) + ": " + b.why + "\n";
    if (report.badLines > report.firstBadLines.size())
        text += "  and " + Number(report.badLines - report.firstBadLines.size()) + " more\n";
    return text;
}
