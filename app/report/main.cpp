// tarnwick-report: the update records of a line read back into a table, CSV or a page.
#include "Files.h"
#include "Report.h"
#include "ReportOutput.h"
#include "Terminal.h"
#include "Utf8Path.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// Scripts see these numbers, and the help text repeats them: change both together.
constexpr int ExitOk = 0, ExitUsage = 64, ExitNoInput = 66, ExitCannotCreate = 73, ExitReadError = 74;

// Defined before Help, which copies it while the file's constants are initialized in order.
const std::string Usage =
    "usage: tarnwick-report [--by slot|station|firmware|day|port] [--csv] [--html FILE] RECORD...\n";

const std::string Help = "tarnwick-report - the update records of a line, counted and compared\n\n" + Usage +
                         R"HELP(
Reads the record files that tarnwick-cli --record, the stations and the window write
(one JSON line per update; files of several stations and of any age together) and
prints, for each group, the boards updated, passed, failed and interrupted, the
failure rate, the failures by the step they ended in, and the median and 95th
percentile time of an update that passed, with the totals below. A group whose
failure rate stands out from all the others together is named under the table.

A record is counted once however many files hold it (by its "id"; lines of earlier
versions, which have none, are taken as they are). Interrupted updates (stopped from
outside) count as boards but not as failures: the failure rate is failed of passed
and failed. Lines that cannot be read (cut, not JSON, an unknown result, a key
missing) are counted and the first 10 named by file and line on standard error.

  --by KIND      what a row of the table is:
                   slot      a station's slot (the default); records that name no
                             slot (tarnwick-cli's, or older ones) by their port
                   station   the station's name
                   firmware  the firmware (its SHA-256), with its file's name
                   day       the UTC date of the update's start
                   port      the port
                 Slots and ports are a station's: with records of several stations
                 they are shown as "station / slot"
  --csv          print the table as CSV for a spreadsheet instead (durations in ms)
  --html FILE    also write the table and its charts as one page, FILE (named .html or
                 .htm, not a RECORD), that needs nothing else to show (no network, no
                 script); written whole or not
  --help         show this text
  --version      print the program's name and version

Exit codes:
  0    the report was made (also when some lines could not be read)
  64   wrong command line
  66   a RECORD does not exist, is a folder or cannot be opened (named); no report
  73   the --html FILE could not be written
  74   a RECORD could not be read to its end (named); the report counts what was read;
       or the report could not be written to standard output
)HELP";

// The result tells whether the text was written; main looks at it for the report alone, since a
// failed message has nowhere else to go.
bool Say(bool error, const std::string &text) {
    return WriteStandard(error, text);
}

} // namespace

// Runs in three steps: the whole command line is parsed and checked, then the records are read
// into the builder, then the report goes to standard output and, if asked for, to the page. A
// wrong command line therefore ends the program before any record is opened.
int main(int argc_, char **argv_) {
    PrepareConsoleProgram();
    const std::vector<std::string> argv = CommandLine(argc_, argv_);
    GroupBy by = GroupBy::Slot;
    bool csv = false;
    std::string html;
    std::vector<std::string> records;
    // Hands back the exit code, so that a wrong argument is told and main left in one statement.
    const auto usage = [](const std::string &why) {
        Say(true, "tarnwick-report: " + why + "\n" + Usage);
        return ExitUsage;
    };
    // Cleared by "--": what follows is a RECORD even when it starts with a dash.
    bool options = true;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string &arg = argv[i];
        // Acts as soon as it is reached, so no RECORD is needed, but a wrong argument before it
        // still ends with ExitUsage.
        if (options && (arg == "--help" || arg == "-h")) {
            Say(false, Help);
            return ExitOk;
        } else if (options && arg == "--version") {
            Say(false, "tarnwick-report " TARNWICK_VERSION "\n");
            return ExitOk;
        } else if (options && (arg == "--by" || arg.rfind("--by=", 0) == 0)) {
            std::string value;
            if (arg == "--by") {
                // Steps onto the value, and the loop's own increment then steps past it. The next
                // argument is taken whatever it looks like: "--by --csv" is refused as an unknown
                // kind, not read as two options.
                if (++i == argv.size())
                    return usage("--by needs slot, station, firmware, day or port");
                value = argv[i];
            } else {
                // Skips the 5 characters of "--by=". When the option is repeated, the last one
                // counts.
                value = arg.substr(5);
            }
            const auto named = GroupByNamed(value);
            if (!named)
                return usage("--by " + value + ": not slot, station, firmware, day or port");
            by = *named;
        } else if (options && arg == "--csv") {
            csv = true;
        } else if (options && (arg == "--html" || arg.rfind("--html=", 0) == 0)) {
            if (arg == "--html") {
                if (++i == argv.size())
                    return usage("--html needs a file");
                html = argv[i];
            } else {
                html = arg.substr(7);
            }
            // An empty name means "no page wanted" further down, so "--html=" has to be refused
            // here or it would be ignored without a word.
            if (html.empty())
                return usage("--html needs a file");
        } else if (options && arg == "--") {
            options = false;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            // A dash alone is one character long and so passes on as a RECORD name.
            return usage("unknown option " + arg);
        } else {
            records.push_back(arg);
        }
    }
    if (records.empty())
        return usage("no RECORD file given");
    if (!html.empty()) {
        // The page replaces FILE whole: a record file named there by mistake would be lost.
        std::string ending = html.size() >= 5 ? html.substr(html.size() - 5) : html;
        // Lower case, so that "PAGE.HTML" is accepted too.
        for (char &c : ending)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The ending is the last five characters: for "line.htm" that is "e.htm", and without its
        // first character ".htm". A name of ".htm" alone is refused, as nothing stands before the
        // dot. The substr cannot throw, as html is not empty here.
        if (ending != ".html" && ending.substr(1) != ".htm")
            return usage("--html " + html + ": the page's name ends in .html or .htm (it replaces the file)");
        // The comparison of names catches the same spelling even where no such file exists;
        // equivalent catches one file reached by two paths or through a link. Where equivalent
        // fails, as for a page not made yet, it gives false and sets ec instead of throwing, and
        // the names are taken as different.
        for (const std::string &file : records) {
            std::error_code ec;
            if (file == html || std::filesystem::equivalent(Utf8Path(file), Utf8Path(html), ec))
                return usage("--html " + html + " is also a RECORD: the page would replace it");
        }
    }

    // May be 0 where the number of cores is not known, which is treated like a single core.
    const unsigned cores = std::thread::hardware_concurrency();
    ReportBuilder builder(by, cores > 1 ? 2 : 1);
    int code = ExitOk;
    for (const std::string &file : records) {
        std::string error;
        // All files go into the one builder, so the groups and totals span them.
        const auto read = builder.AddFile(file, error);
        if (read == ReportBuilder::FileRead::CannotOpen) {
            // A report that leaves out a file asked for would count less than it seems to: none is made.
            Say(true, "tarnwick-report: " + file + ": " + error + "\n");
            // Nothing has gone to standard output yet, so what was read from earlier files is
            // dropped unseen.
            return ExitNoInput;
        }
        if (read == ReportBuilder::FileRead::ReadFailed) {
            Say(true, "tarnwick-report: " + file + ": could not be read to its end: " + error + "\n");
            // Remembered, not returned: the remaining files are still read and the report is made
            // from what could be counted.
            code = ExitReadError;
        }
    }
    const Report report = builder.Finish();
    // On failure the code changes but the run goes on, so a page asked for is still written.
    if (!Say(false, csv ? ReportCsv(report) : ReportTable(report))) {
        Say(true, "tarnwick-report: the report could not be written to standard output\n");
        code = ExitReadError;
    }
    // Goes to standard error, so the lines do not mix with a table or CSV redirected to a file.
    // They leave the exit code as it is.
    Say(true, BadLinesText(report));
    if (!html.empty() && !ReplaceFileText(html, ReportHtml(report))) {
        Say(true, "tarnwick-report: " + html + ": the page could not be written\n");
        // Takes the place of an ExitReadError set earlier: when both happen, the caller sees 73,
        // while the messages on standard error tell of each.
        return ExitCannotCreate;
    }
    return code;
}
