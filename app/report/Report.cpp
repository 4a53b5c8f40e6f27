/*
 * Counts test records, one JSON object per line, into a report: totals, tallies per group and per
 * day, lines that could not be read, and groups that fail clearly more often than the rest.
 * AddFile and AddText cut their input into blocks and feed them to a Pipeline, ParseBlock turns
 * whole lines into items on worker threads, and Merge adds those to the shared report, group index
 * and id set on the calling thread, so these need no lock. Finish comes after the inputs: it names
 * and sorts the groups, looks for standouts and leaves the builder empty for another report.
 */
#include "Report.h"

#include "Utf8Path.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <utility>

// The inverse of GroupByWord, which keeps the spelling in one place. The match is exact, so "Slot"
// gives nothing. A new grouping must be added to this list as well as to the switch below.
std::optional<GroupBy> GroupByNamed(std::string_view name) {
    for (GroupBy by : {GroupBy::Slot, GroupBy::Station, GroupBy::Firmware, GroupBy::Day, GroupBy::Port})
        if (name == GroupByWord(by))
            return by;
    return std::nullopt;
}

const char *GroupByWord(GroupBy by) {
    switch (by) {
    case GroupBy::Slot:
        return "slot";
    case GroupBy::Station:
        return "station";
    case GroupBy::Firmware:
        return "firmware";
    case GroupBy::Day:
        return "day";
    case GroupBy::Port:
        return "port";
    }
    return "slot";
}

// The words the console and the station use for the same stages.
const char *StepWords(int stage) {
    static const char *const words[8] = {"starting",
                                         "choosing the firmware file",
                                         "waiting for the board",
                                         "starting the bootloader",
                                         "testing the link",
                                         "writing the flash",
                                         "testing the link after writing",
                                         "starting the application"};
    // The table and the bound of 8 go together; a stage outside 0 to 7 gives "unknown" instead of
    // reading past the table.
    return stage >= 0 && stage < 8 ? words[stage] : "unknown";
}

// Durations are taken from passed records only, so a run that failed early does not shorten the
// times. For a failure, stage is used as an index with no check, so the caller must pass one
// within failedAt.
void Tally::Add(RecordResult result, int stage, std::optional<std::int64_t> durationMs) {
    switch (result) {
    case RecordResult::Success:
        ++passed;
        if (durationMs)
            durations.Add(*durationMs);
        break;
    case RecordResult::FailedCheck:
    case RecordResult::PageError:
        ++failed;
        ++failedAt[static_cast<std::size_t>(stage)];
        break;
    case RecordResult::Interrupted:
        ++interrupted;
        break;
    }
}

void Tally::Merge(const Tally &other) {
    passed += other.passed;
    failed += other.failed;
    interrupted += other.interrupted;
    for (std::size_t s = 0; s < failedAt.size(); ++s)
        failedAt[s] += other.failedAt[s];
    durations.Merge(other.durations);
}

// What a worker hands back for one block. It holds its own strings and nothing of the builder, so
// it can be made on another thread and merged later.
struct ReportBuilder::Parsed {
    struct Item {
        // The form of key depends on the grouping, and firmwareName is filled only when grouping
        // by firmware.
        std::string key, firmwareName, station;
        RecordResult result = RecordResult::Success;
        std::uint8_t stage = 0;
        // hasId and hasDuration say whether high, low and durationMs mean anything; a duration of
        // 0 is thus different from none.
        bool hasId = false, byPort = false, hasDuration = false;
        std::int32_t day = 0;
        std::int64_t durationMs = 0;
        std::uint64_t high = 0, low = 0;
    };
    std::vector<Item> items;
    std::vector<std::pair<std::uint64_t, std::string>> bad; // line numbers from 1 within the block
    std::uint64_t badCount = 0;
    // Counts blank and broken lines too, since Merge uses it to number the lines of the next
    // block.
    std::uint64_t lines = 0;
};

namespace {

// Between a station's name and its slot or port in a group's key: two stations' "Гнездо 1" are two sockets.
constexpr char StationMark = '\x1f';
// Before the port in the key of a record that names no slot, so that it is never a slot's name.
constexpr char PortMark = '\x1e';

// Cuts at either kind of slash, whatever system wrote the path: "C:\fw\app.bin" and "/fw/app.bin"
// both give "app.bin".
std::string FileName(const std::string &path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Works from its arguments alone, which lets several blocks be parsed at once. The block must hold
// whole lines; Feed sees to that.
ReportBuilder::Parsed ParseBlock(const std::string &block, GroupBy by) {
    ReportBuilder::Parsed parsed;
    RecordLine line;
    std::size_t at = 0;
    while (at < block.size()) {
        std::size_t end = block.find('\n', at);
        if (end == std::string::npos)
            end = block.size();
        std::string_view text(block.data() + at, end - at);
        // For a last line without a line end this goes one past the size, which ends the loop: in
        // "a\nb" the second line ends at 3 and at becomes 4.
        at = end + 1;
        ++parsed.lines;
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (text.find_first_not_of(" \t\r") == std::string_view::npos)
            continue; // an empty line is no record, nor a broken one
        std::string why = ReadRecordLine(text, line);
        if (!why.empty()) {
            // Keeping the first few of each block is enough: Merge takes blocks in order and stops
            // at the same limit, so the first bad lines of the file are among them. badCount still
            // counts the others.
            if (parsed.bad.size() < MaxBadLinesNamed)
                parsed.bad.emplace_back(parsed.lines, std::move(why));
            ++parsed.badCount;
            continue;
        }
        auto &item = parsed.items.emplace_back();
        item.result = line.result;
        item.stage = static_cast<std::uint8_t>(line.stage);
        item.day = line.day;
        if (line.durationMs) {
            item.hasDuration = true;
            item.durationMs = *line.durationMs;
        }
        // Only the high half is tested, so the code relies on ReadRecordLine setting both halves
        // or neither.
        if (line.idHigh) {
            item.hasId = true;
            item.high = *line.idHigh;
            item.low = *line.idLow;
        }
        item.station = line.station;
        switch (by) {
        case GroupBy::Slot:
            item.key = line.station;
            item.key += StationMark;
            // An empty slot name is treated like a missing one. Station "A" with port "COM3" then
            // gives "A", StationMark, PortMark, "COM3", while a slot really named "COM3" has no
            // PortMark and stays a separate group.
            if (line.slot && !line.slot->empty()) {
                item.key += *line.slot;
            } else {
                item.byPort = true;
                item.key += PortMark;
                item.key += line.port;
            }
            break;
        // byPort stays false here, because this key has no PortMark for Finish to strip.
        case GroupBy::Port:
            item.key = line.station;
            item.key += StationMark;
            item.key += line.port;
            break;
        case GroupBy::Station:
            item.key = line.station;
            break;
        case GroupBy::Firmware:
            // The hash is the key, so the same firmware under two file names is one group, and
            // records without a hash fall together under the empty key.
            item.key = line.firmwareSha256;
            item.firmwareName = FileName(line.firmwarePath);
            break;
        case GroupBy::Day:
            item.key = DayText(line.day);
            break;
        }
    }
    return parsed;
}

// Names with numbers in them in the order of the numbers: "Гнездо 2" before "Гнездо 10".
bool NaturalLess(const std::string &a, const std::string &b) {
    std::size_t i = 0, j = 0;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && digit(a[ie]))
                ++ie;
            while (je < b.size() && digit(b[je]))
                ++je;
            // Runs of digits are compared without converting them, so no length can overflow:
            // leading zeros are skipped, the longer run is the larger number, and equal lengths
            // compare digit by digit. "x9" comes before "x10" because 1 digit is fewer than 2.
            std::size_t is = i, js = j;
            // The last digit is kept even when it is a zero, so "00" compares as "0".
            while (is + 1 < ie && a[is] == '0')
                ++is;
            while (js + 1 < je && b[js] == '0')
                ++js;
            if (ie - is != je - js)
                return ie - is < je - js;
            const int c = a.compare(is, ie - is, b, js, je - js);
            if (c != 0)
                return c < 0;
            i = ie;
            j = je;
        } else {
            // Compared as unsigned so that UTF-8 bytes above 127 sort after ASCII whether or not
            // char is signed.
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

} // namespace

// Blocks go to worker threads as they are read; their results are counted in the order of the blocks,
// so the report is the same whatever thread finishes first.
class ReportBuilder::Pipeline {
public:
    Pipeline(ReportBuilder &builder, const std::string &file) : builder_(builder), file_(file) {}
    // Merges what is still pending, so the report holds the whole input once the pipeline is gone.
    ~Pipeline() { Finish(); }

    // Bytes that follow the ones fed before; last: the file ends with them.
    void Feed(std::string bytes, bool last) {
        if (skipping_) {
            // The rest of a line too long to keep: passed over up to its end.
            const auto end = bytes.find('\n');
            if (end == std::string::npos && !last)
                return;
            skipping_ = false;
            bytes.erase(0, end == std::string::npos ? bytes.size() : end + 1);
        }
        std::string block = std::move(carry_);
        carry_.clear();
        block += bytes;
        // Only text up to the last line end goes to a worker; the rest waits for the next call.
        // With "ab" carried and "c\nde" fed, the block is "abc\n" and "de" is carried.
        if (!last) {
            const auto end = block.rfind('\n');
            if (end == std::string::npos) {
                carry_ = std::move(block);
                if (carry_.size() > MaxLine) {
                    carry_.clear();
                    skipping_ = true;
                    // The notice goes through the same queue as real blocks, deferred so that it
                    // takes no thread, and therefore keeps its place in the line numbering. It
                    // counts the long line once; the skipped rest adds nothing.
                    Push(std::async(std::launch::deferred, [] {
                        Parsed tooLong;
                        tooLong.lines = 1;
                        tooLong.badCount = 1;
                        tooLong.bad.emplace_back(1, "longer than 16 MiB");
                        return tooLong;
                    }));
                }
                return;
            }
            carry_.assign(block, end + 1);
            block.resize(end + 1);
        }
        if (block.empty())
            return;
        // Copied before the call so that the worker never touches the builder; the text is moved
        // in for the same reason.
        const GroupBy by = builder_.by_;
        Push(std::async(
            std::launch::async, [by](std::string text) { return ParseBlock(text, by); }, std::move(block)));
    }

    void Finish() {
        while (!pending_.empty())
            MergeOldest();
    }

private:
    // With 4 threads the fifth push waits for the oldest block, leaving four. This also bounds the
    // memory a large file takes.
    void Push(std::future<Parsed> parsed) {
        pending_.push_back(std::move(parsed));
        // One block more than there are workers: the next is read while they work.
        while (pending_.size() > static_cast<std::size_t>(builder_.threads_))
            MergeOldest();
    }
    void MergeOldest() {
        Parsed parsed = pending_.front().get();
        pending_.pop_front();
        builder_.Merge(parsed, file_, lineBase_);
    }

    ReportBuilder &builder_;
    const std::string file_;
    std::string carry_;
    bool skipping_ = false;
    // Lines in the blocks merged so far. It belongs to the pipeline, so numbering starts anew with
    // each input.
    std::uint64_t lineBase_ = 0;
    std::deque<std::future<Parsed>> pending_;
};

// Both values are raised to at least 1: a block size of 0 would leave the read loop in AddFile
// without an end.
ReportBuilder::ReportBuilder(GroupBy by, int threads, std::size_t blockSize)
    : by_(by), threads_(std::max(threads, 1)), blockSize_(std::max<std::size_t>(blockSize, 1)) {
    report_.by = by;
}

ReportBuilder::~ReportBuilder() = default;

void ReportBuilder::Merge(Parsed &parsed, const std::string &file, std::uint64_t &lineBase) {
    for (auto &[line, why] : parsed.bad)
        if (report_.firstBadLines.size() < MaxBadLinesNamed)
            report_.firstBadLines.push_back({file, lineBase + line, std::move(why)});
    report_.badLines += parsed.badCount;
    lineBase += parsed.lines;

    for (Parsed::Item &item : parsed.items) {
        // A repeated id is dropped before any tally, group or station sees it. Records without an
        // id cannot be compared, so each one counts.
        if (item.hasId) {
            // The first line of an id counts; the same record in another file (or twice in one) does not.
            if (!ids_.Insert(item.high, item.low)) {
                ++report_.duplicates;
                continue;
            }
        } else {
            ++report_.withoutId;
        }
        ++report_.records;
        if (item.byPort)
            ++report_.withoutSlot;
        // The empty name is entered too, so records with and without a station make two stations
        // for Finish.
        if (report_.stations.count(item.station) == 0)
            report_.stations.insert(item.station);
        const std::optional<std::int64_t> duration =
            item.hasDuration ? std::optional<std::int64_t>(item.durationMs) : std::nullopt;
        // The index holds positions, not pointers, so it stays right when the vector grows. Groups
        // are only appended until Finish.
        auto [at, added] = groupIndex_.try_emplace(item.key, report_.groups.size());
        if (added) {
            Group group;
            group.key = item.key;
            // Provisional: the file name from the group's first record, or empty for other
            // groupings. Finish makes the final name.
            group.name = item.firmwareName;
            group.byPort = item.byPort;
            report_.groups.push_back(std::move(group));
        }
        report_.groups[at->second].tally.Add(item.result, item.stage, duration);
        report_.total.Add(item.result, item.stage, duration);
        report_.days[item.day].Add(item.result, item.stage, std::nullopt);
    }
}

// error is set only when the outcome is not Done. After ReadFailed the file stays listed and the
// lines read before the failure stay counted.
ReportBuilder::FileRead ReportBuilder::AddFile(const std::string &utf8Path, std::string &error) {
    std::error_code ec;
    if (std::filesystem::is_directory(Utf8Path(utf8Path), ec)) {
        error = "a folder, not a file";
        return FileRead::CannotOpen;
    }
    std::FILE *f = OpenUtf8(utf8Path, "rb");
    if (!f) {
        error = std::strerror(errno);
        return FileRead::CannotOpen;
    }
    report_.files.push_back(utf8Path);
    FileRead outcome = FileRead::Done;
    {
        // The inner scope ends the pipeline before the function returns, so its last blocks are
        // merged by then.
        Pipeline pipeline(*this, utf8Path);
        for (;;) {
            std::string block(blockSize_, '\0');
            const std::size_t got = std::fread(block.data(), 1, block.size(), f);
            block.resize(got);
            if (got < blockSize_ && std::ferror(f)) {
                error = std::strerror(errno);
                outcome = FileRead::ReadFailed;
            }
            // Read once, up to the end the file has now: lines a writer appends meanwhile wait for the
            // next report, and a line it is in the middle of is the one cut line at the end.
            const bool last = got < blockSize_;
            // A file of exactly two blocks needs a third, empty read to be known as finished; that
            // call still matters, since it sends off the carried text.
            pipeline.Feed(std::move(block), last);
            if (last)
                break;
        }
    }
    std::fclose(f);
    return outcome;
}

void ReportBuilder::AddText(const std::string &file, std::string_view text) {
    report_.files.push_back(file);
    Pipeline pipeline(*this, file);
    // In blocks as a file is read, so that the lines cut between them are put together as there.
    for (std::size_t at = 0;; at += blockSize_) {
        // With 10 bytes and blocks of 4, the pieces start at 0, 4 and 8, and the third is last.
        // Empty text is last at once.
        const bool last = text.size() - std::min(at, text.size()) <= blockSize_;
        pipeline.Feed(std::string(text.substr(std::min(at, text.size()), blockSize_)), last);
        if (last)
            break;
    }
}

// Hands the report over and resets the builder with the same grouping. The ids are forgotten too,
// so a record already reported counts again in the next report.
Report ReportBuilder::Finish() {
    Report report = std::move(report_);
    report_ = Report();
    report_.by = by_;
    groupIndex_.clear();
    ids_ = IdSet();

    const bool severalStations = report.stations.size() > 1;
    for (Group &g : report.groups) {
        switch (report.by) {
        case GroupBy::Slot:
        case GroupBy::Port: {
            const auto mark = g.key.find(StationMark);
            const std::string station = g.key.substr(0, mark);
            std::string value = g.key.substr(mark + 1);
            // Drops the PortMark in front of the port: the name becomes "port COM3", or "A / port
            // COM3" when there are several stations.
            if (g.byPort)
                value = "port " + value.substr(1);
            g.name = severalStations ? (station.empty() ? "(no station)" : station) + " / " + value : value;
            break;
        }
        case GroupBy::Station:
            g.name = g.key.empty() ? "(no station)" : g.key;
            break;
        case GroupBy::Firmware:
            // Twelve characters of the hash follow the file name, which tells apart builds that
            // share a name.
            if (g.key.empty())
                g.name = "(unknown firmware)";
            else
                g.name = (g.name.empty() ? std::string() : g.name + " ") + g.key.substr(0, 12);
            break;
        case GroupBy::Day:
            g.name = g.key;
            break;
        }
    }
    // Names the natural order holds equal ("x01", "x1") fall back on their bytes, then on the key: an
    // order that is not strict would be undefined for std::sort.
    std::sort(report.groups.begin(), report.groups.end(), [](const Group &a, const Group &b) {
        if (NaturalLess(a.name, b.name))
            return true;
        if (NaturalLess(b.name, a.name))
            return false;
        if (a.name != b.name)
            return a.name < b.name;
        return a.key < b.key;
    });

    for (const Group &g : report.groups) {
        // Interrupted records say nothing about pass or fail, so they are left out of the rates.
        // The group is compared with all the others, not with a total that includes itself.
        const std::uint64_t decided = g.tally.passed + g.tally.failed;
        const std::uint64_t othersFailed = report.total.failed - g.tally.failed;
        const std::uint64_t othersDecided = report.total.passed + report.total.failed - decided;
        if (decided < StandoutMinBoards || g.tally.failed < StandoutMinFailures ||
            othersDecided < StandoutMinBoards)
            continue;
        const double rate = double(g.tally.failed) / double(decided);
        const double othersRate = double(othersFailed) / double(othersDecided);
        // The rate must be at least twice that of the others, however large the sample; when the
        // others never failed, this test lets the group through.
        if (rate < 2 * othersRate)
            continue;
        // Two proportions against their pooled rate: how many standard errors the group lies above.
        const double pooled = double(report.total.failed) / double(decided + othersDecided);
        // With 10 of 50 failed against 10 of 200, the rates are 0.2 and 0.05, pooled is 20/250 =
        // 0.08, se is about 0.043 and z about 3.5.
        const double se =
            std::sqrt(pooled * (1 - pooled) * (1.0 / double(decided) + 1.0 / double(othersDecided)));
        // se is 0 when everything passed or everything failed, and there is nothing to divide by.
        const double z = se > 0 ? (rate - othersRate) / se : 0;
        if (z < StandoutZ)
            continue;
        Standout s;
        // A group named by its port already says "port", so the word "slot" is not put before it.
        s.name = g.byPort ? g.name : std::string(GroupByWord(report.by)) + " " + g.name;
        s.failed = g.tally.failed;
        s.decided = decided;
        s.rate = rate;
        s.othersRate = othersRate;
        s.z = z;
        report.standouts.push_back(std::move(s));
    }
    return report;
}

std::string PercentText(double fraction) {
    // Rounded to tenths first, so the choice of form follows the number shown: 0.125 gives "12.5
    // %", and 0.19999 gives "20 %", not "20.0 %".
    const double tenths = std::round(fraction * 1000);
    char text[32];
    if (std::fmod(tenths, 10) == 0)
        std::snprintf(text, sizeof text, "%.0f %%", tenths / 10);
    else
        std::snprintf(text, sizeof text, "%.1f %%", tenths / 10);
    return text;
}

std::string StandoutText(const Report &, const Standout &s) {
    // Gives for example "slot 3: 10 of 50 failed (20 %), the others 5 %".
    return s.name + ": " + std::to_string(s.failed) + " of " + std::to_string(s.decided) + " failed (" +
           PercentText(s.rate) + "), the others " + PercentText(s.othersRate);
}
