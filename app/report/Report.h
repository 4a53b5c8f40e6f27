// Record files read back into counts per group: streamed in large blocks, the lines read on worker
// threads and counted in file order, each record id once.
#pragma once

#include "RecordLine.h"
#include "Tallies.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

enum class GroupBy { Slot, Station, Firmware, Day, Port };

std::optional<GroupBy> GroupByNamed(std::string_view name);
// "slot", "station", "firmware", "day", "port".
const char *GroupByWord(GroupBy by);
// What a record's stage says of where an update ended: "testing the link", "writing the flash", ...
const char *StepWords(int stage);

struct Tally {
    std::uint64_t passed = 0, failed = 0, interrupted = 0;
    std::array<std::uint64_t, 8> failedAt{}; // failures by the stage they ended in
    DurationHistogram durations;             // of the updates that passed: a whole update's time

    // Every record: passed, failed and interrupted.
    std::uint64_t Boards() const { return passed + failed + interrupted; }
    // Failed of passed and failed: an update stopped from outside says nothing of the board.
    double FailureRate() const { return passed + failed ? double(failed) / double(passed + failed) : 0.0; }
    void Add(RecordResult result, int stage, std::optional<std::int64_t> durationMs);
    void Merge(const Tally &other);
};

struct Group {
    std::string key;     // what records are grouped by
    std::string name;    // as the table shows it
    bool byPort = false; // under --by slot: records that name no slot, grouped by their port
    Tally tally;
};

struct BadLine {
    std::string file;
    std::uint64_t line = 0;
    std::string why;
};

// A group that fails far more often than all the others together.
struct Standout {
    std::string name;
    std::uint64_t failed = 0, decided = 0; // decided: passed and failed
    double rate = 0, othersRate = 0;
    double z = 0;
};

struct Report {
    GroupBy by = GroupBy::Slot;
    std::vector<std::string> files;
    std::vector<Group> groups; // in the order of their names, numbers in them by value
    Tally total;
    std::map<std::int32_t, Tally> days; // by the UTC date of start
    std::uint64_t records = 0;          // counted: each id once
    std::uint64_t duplicates = 0;       // lines of an id counted already
    std::uint64_t withoutId = 0;        // lines of earlier versions, taken as they are
    std::uint64_t withoutSlot = 0;      // under --by slot: grouped by their port
    std::set<std::string> stations;     // the names seen ("" for lines that name none)
    std::uint64_t badLines = 0;
    std::vector<BadLine> firstBadLines; // the first MaxBadLinesNamed of them
    std::vector<Standout> standouts;
};

inline constexpr std::size_t MaxBadLinesNamed = 10;
// A group stands out with at least this many passed and failed boards, this many failures, twice the
// others' failure rate or more, and a z score of at least StandoutZ against the others' pooled rate.
inline constexpr std::uint64_t StandoutMinBoards = 20;
inline constexpr std::uint64_t StandoutMinFailures = 3;
inline constexpr double StandoutZ = 3.0;

class ReportBuilder {
public:
    // threads: how many read lines at once (at least 1); blockSize: how much is read at a time.
    explicit ReportBuilder(GroupBy by, int threads = 2, std::size_t blockSize = BlockSize);
    ~ReportBuilder();
    ReportBuilder(const ReportBuilder &) = delete;
    ReportBuilder &operator=(const ReportBuilder &) = delete;

    // Reads the file at a UTF-8 path once, from its start to the end it has then, in blocks of
    // blockSize. With the system's reason when it cannot be opened or read; what was read of it stays
    // counted.
    enum class FileRead { Done, CannotOpen, ReadFailed };
    FileRead AddFile(const std::string &utf8Path, std::string &error);
    // The same over bytes at hand, named file.
    void AddText(const std::string &file, std::string_view text);

    Report Finish();

    static constexpr std::size_t BlockSize = std::size_t(4) << 20;
    // A longer line is counted as unreadable without being kept whole.
    static constexpr std::size_t MaxLine = std::size_t(16) << 20;

    struct Parsed; // one block's lines, read

private:
    class Pipeline;
    void Merge(Parsed &parsed, const std::string &file, std::uint64_t &lineBase);

    GroupBy by_;
    int threads_;
    std::size_t blockSize_;
    Report report_;
    std::unordered_map<std::string, std::size_t> groupIndex_;
    IdSet ids_;
};

// The groups' standouts as the table says them: "slot Гнездо 3: 12 of 40 failed (30 %), the others 2 %".
std::string StandoutText(const Report &report, const Standout &standout);
// 0.3 as "30 %", 0.0125 as "1.3 %".
std::string PercentText(double fraction);
