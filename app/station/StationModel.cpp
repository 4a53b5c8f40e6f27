#include "StationModel.h"
#include "FirmwareImage.h"
#include "PortName.h"
#include "UpdateRecord.h"
#include "Utf8Path.h"

#include <algorithm>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

const char *ResultText(int code) {
    switch (code) {
    case BoardHost::ExitDone:
        return UpdateResult::Success;
    case BoardHost::ExitFailedCheck:
        return UpdateResult::FailedCheck;
    case BoardHost::ExitStuck:
        return UpdateResult::Stopped;
    case BoardHost::ExitInterrupted:
        return UpdateResult::Interrupted;
    default:
        return UpdateResult::Unknown;
    }
}

// The first clause of what the operator was told: "Загрузчик микроконтроллера не отвечает, программа
// будет закрыта. ..." says what failed before its first comma; a shorter message is taken to its first
// line end.
std::string FirstClause(const std::string &message) {
    std::string clause = message.substr(0, message.find_first_of(",\n"));
    while (!clause.empty() && (clause.back() == ' ' || clause.back() == '.' || clause.back() == ':'))
        clause.pop_back();
    return clause;
}

} // namespace

StationPorts StationPorts::System() {
    StationPorts ports;
    ports.list = [](BridgeWay way) { return ListBridgePorts(way); };
    ports.present = [](const std::string &port) { return PortPresent(port); };
    ports.identity = [](const std::string &port) { return BridgeIdentity(port); };
    ports.plugging = [](const std::string &port) { return BridgePlugging(port); };
    ports.makeBridge = [] { return MakeSerialBridge(); };
    return ports;
}

// ---------------------------------------------------------------------------------------------
// A board

StationBoard::StationBoard(StationModel &model_, std::unique_ptr<BridgeBackend> bridge_, std::size_t slot_,
                           std::string port_, std::string identity_, std::string plugged_)
    : OwnBridge{std::move(bridge_)},
      BoardHost(model_.loop, model_.options.firmware, model_.options.verbose, bridge.get()), slot(slot_),
      port(std::move(port_)), identity(std::move(identity_)), plugged(std::move(plugged_)),
      started(Clock::now()), model(model_) {
    // A failed check, or the hold after the start of the application, must not hold up the others.
    holdOnLoop = true;
    // A station's board begins its own update as soon as it is begun.
    promptsAtOnce = true;
}

std::string StationBoard::Serial() {
    TForm1 &form = Form();
    if (form.LastRecord && !form.LastRecord->serialNumber.empty())
        return form.LastRecord->serialNumber;
    if (form.RecordUnderWay())
        return form.RecordUnderWay()->serialNumber;
    return {};
}

void StationBoard::Stop() {
    if (Ended())
        return;
    // The application was started: the board holds its whole image, and the update ends as done, at once
    // or once the hold after the start is over (a turn of the loop away at most 100 ms).
    Form().FinishStartedApplication();
    // "Процесс завершен" is shown: the update is done, only its end is still on its way.
    if (Form().lb5.Visible) {
        End(ExitDone);
        return;
    }
    if (Form().ApplicationStarted())
        return;
    const int stage = Form().Stage;
    Form().RecordInterrupted();
    OnNote("tarnwick-cli: interrupted while " + std::string(StageName(stage)));
    End(ExitInterrupted);
}

void StationBoard::OnMark(const std::string &caption) {
    marks = std::min(marks + 1, 5);
    model.observer.BoardMark(*this, caption);
}

void StationBoard::OnProgress(int percent) {
    model.observer.BoardProgress(*this, percent);
}

void StationBoard::OnStatus(const std::string &text) {
    model.observer.BoardText(*this, StationObserver::Text::Status, text);
}

void StationBoard::OnMessage(const std::string &text) {
    model.observer.BoardText(*this, StationObserver::Text::Message, text);
}

void StationBoard::OnPrompt(const std::string &text) {
    model.observer.BoardText(*this, StationObserver::Text::Prompt, text);
}

void StationBoard::OnNote(const std::string &text) {
    model.observer.BoardText(*this, StationObserver::Text::Note, text);
}

void StationBoard::OnEnd(int) {
    model.BoardEnded(*this);
}

// ---------------------------------------------------------------------------------------------
// The station

StationModel::StationModel(TaskLoop &loop_, StationOptions options_, StationObserver &observer_,
                           StationPorts ports_)
    : loop(loop_), options(std::move(options_)), observer(observer_), ports(std::move(ports_)),
      settingsPath(options.settingsPath.empty() ? Utf8String(Utf8Path(WorkingFolder()) / "Tarnwick.ini")
                                                : options.settingsPath),
      settings(LoadSettings(settingsPath)), files(options.files ? *options.files : FileWork::Inline()),
      counts(loop.Timers(), settingsPath, files), records(loop.Timers(), files),
      pollTimer(loop.Timers(), [this] { Poll(); }) {
    counts.OnChanged = [this] { CountsChanged(); };
    records.OnChanged = [this] { observer.RecordTrouble(records.Trouble()); };
    for (StationSlot slot : options.slots) {
        if (slot.name.empty())
            slot.name = slot.port;
        slots.push_back(slot);
    }
    present.assign(slots.size(), false);
    lastResults.resize(slots.size());
}

StationModel::~StationModel() {
    // The boards go first: their ends would reach a model half gone.
    boards.clear();
}

int StationModel::OverallCode(const std::vector<int> &codes) {
    for (const int worst : {BoardHost::ExitInterrupted, BoardHost::ExitFailedCheck, BoardHost::ExitStuck})
        if (std::find(codes.begin(), codes.end(), worst) != codes.end())
            return worst;
    return BoardHost::ExitDone;
}

BridgeWay StationModel::Way() const {
    BridgeWay way = BridgeWay::Auto;
    if (options.way)
        way = *options.way;
    else
        ParseBridgeWay(settings.Bridge, &way);
    return way;
}

bool StationModel::SlotLeft(std::size_t slot) const {
    if (slot >= foundIdentity.size() || foundIdentity[slot].empty())
        return false;
    const auto it = watched.find(foundIdentity[slot]);
    return it != watched.end() && it->second.left && !it->second.updated;
}

bool StationModel::SlotPresent(std::size_t slot) const {
    return slot < present.size() && present[slot];
}

StationBoard *StationModel::BoardIn(std::size_t slot) const {
    // The newest: a board that ended may wait to be put away while the next one runs.
    for (auto it = boards.rbegin(); it != boards.rend(); ++it)
        if ((*it)->slot == slot)
            return it->get();
    return nullptr;
}

const std::string &StationModel::SlotPort(std::size_t slot) const {
    static const std::string none;
    return slot < found.size() ? found[slot] : none;
}

const std::string &StationModel::SlotIdentity(std::size_t slot) const {
    static const std::string none;
    return slot < foundIdentity.size() ? foundIdentity[slot] : none;
}

const std::optional<StationResult> &StationModel::LastResult(std::size_t slot) const {
    static const std::optional<StationResult> none;
    return slot < lastResults.size() ? lastResults[slot] : none;
}

const std::string &StationModel::Identity(const std::string &port) {
    // Asked of the system once per name and look: through the vendor's library it is a question to the
    // driver, and a look asks it of every port and slot.
    const auto [it, fresh] = identities.try_emplace(port);
    if (fresh)
        it->second = ports.identity(port);
    return it->second;
}

const std::string &StationModel::Plugged(const std::string &port) {
    const auto [it, fresh] = pluggings.try_emplace(port);
    if (fresh) {
        // A name may come to stand for another board between two looks (a pseudo-terminal's or a ttyUSB
        // number reused at once): what the system tells of the plugging makes it another board.
        it->second = Identity(port);
        if (ports.plugging)
            if (const std::string plugging = ports.plugging(port); !plugging.empty())
                it->second += " @ " + plugging;
    }
    return it->second;
}

std::optional<std::size_t> StationModel::SlotOf(const std::string &port) {
    const std::string identity = Identity(port);
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i].port == port || Identity(slots[i].port) == identity)
            return i;
    return std::nullopt;
}

std::vector<std::pair<std::size_t, std::string>> StationModel::Candidates(bool onlyPresent) {
    std::vector<std::pair<std::size_t, std::string>> list;
    if (options.slots.empty()) {
        // Found, not named: a port keeps the slot it was found in, named by it. A new one takes the slot
        // of a port that has gone, with no board left in it, else a slot of its own: where the system names
        // ports after the board (a COM number for each bridge's serial number), a day of boards must not
        // make a tile for each.
        const std::vector<std::string> listed = ports.list(Way());
        std::vector<std::optional<std::size_t>> at;
        std::vector<bool> taken(slots.size(), false);
        for (const std::string &port : listed) {
            at.push_back(SlotOf(port));
            if (at.back())
                taken[*at.back()] = true;
        }
        for (std::size_t k = 0; k < listed.size(); ++k) {
            if (!at[k]) {
                for (std::size_t i = 0; i < slots.size() && !at[k]; ++i)
                    if (!taken[i] && !SlotPresent(i) && !BoardIn(i)) {
                        slots[i] = {listed[k], listed[k]};
                        lastResults[i].reset();
                        taken[i] = true;
                        at[k] = i;
                    }
            }
            if (!at[k]) {
                slots.push_back({listed[k], listed[k]});
                present.push_back(false);
                lastResults.emplace_back();
                taken.push_back(true);
                at[k] = slots.size() - 1;
            }
            list.emplace_back(*at[k], listed[k]);
        }
        return list;
    }
    for (std::size_t i = 0; i < options.slots.size(); ++i) {
        std::string port = options.slots[i].port;
        if (ports.resolve) {
            port = ports.resolve(port);
            if (port.empty())
                continue;
        } else if (onlyPresent && !ports.present(port)) {
            continue;
        }
        list.emplace_back(i, port);
    }
    return list;
}

std::size_t StationModel::StartBoards(bool onlyPresent) {
    if (finished || (mayStart && !mayStart()))
        return 0;
    identities.clear();
    pluggings.clear();
    std::size_t started = 0;
    // One update per port, however many names the system gives it.
    for (const auto &[slot, port] : Candidates(onlyPresent)) {
        // Where the station looks on its own, what its last look found twice in a row (as the tiles show
        // it): a port that has only just appeared may not be open to us yet.
        if (onlyPresent && tracking && !SlotPresent(slot))
            continue;
        if (Busy(slot, port))
            continue;
        StartBoard(slot, port);
        ++started;
    }
    return started;
}

void StationModel::StartBoard(std::size_t slot, const std::string &port) {
    boards.push_back(
        std::make_unique<StationBoard>(*this, ports.makeBridge(), slot, port, Identity(port), Plugged(port)));
    StationBoard &board = *boards.back();
    board.order = begun++;
    watched[board.plugged].updated = true;
    TForm1 &form = board.Form();
    form.SharedSettings = &settings;
    form.Handed = options.loaded;
    form.PortOverride = port;
    form.FastMode = options.fast;
    form.WayOverride = Way();
    form.RecordFile = options.record;
    form.Records = &records;
    // Only a socket given a name of its own has one to record.
    if (slot < options.slots.size())
        form.RecordSlot = options.slots[slot].name;
    observer.BoardAdded(board);
    board.Start();
    board.countAtStart = form.SECnt.Value;
}

bool StationModel::Busy(std::size_t slot, const std::string &port) {
    // An ended board holds its port open until it is put away, a turn later. A board in flight keeps its
    // slot and its port's name too: another board plugged in its place under the same name names another
    // device, and its update, which opens the port by that name again at each step, must not meet a second
    // one there.
    const std::string &identity = Identity(port);
    return std::any_of(boards.begin(), boards.end(), [&](const auto &board) {
        return board->identity == identity || board->slot == slot || board->port == port;
    });
}

std::size_t StationModel::InFlight() const {
    return static_cast<std::size_t>(
        std::count_if(boards.begin(), boards.end(), [](const auto &board) { return !board->Ended(); }));
}

void StationModel::BoardEnded(StationBoard &board) {
    TForm1 &form = board.Form();
    StationResult row;
    row.port = board.port;
    row.slot = slots[board.slot].name;
    row.code = board.Code();
    // The record knows a page error from other stops, and the bridge's serial number; an update that
    // never reached "Старт" has none.
    const std::optional<UpdateRecord> &record = form.LastRecord;
    row.result = record ? record->result : ResultText(row.code);
    row.serial = record && !record->serialNumber.empty() ? record->serialNumber : "-";
    if (row.code != BoardHost::ExitDone) {
        row.failure = FirstClause(record ? record->message : std::string());
        row.openFailure = form.OpenFailure;
        row.answer = board.AnswerCause(true);
        row.refusal = form.Refusal;
        row.refusedPage = form.RefusedPage;
        // A board pulled out while it was written fails at its next step; its port has gone with it. The
        // board, not the name: a library's device number may name another board now, and this one another
        // number.
        if (row.code != BoardHost::ExitInterrupted && ports.present) {
            // This plugging of this board: a ttyUSB number handed at once to the next bridge plugged in
            // names another.
            const auto names = [&](const std::string &port) {
                if (!ports.identity)
                    return true;
                std::string plugged = ports.identity(port);
                if (ports.plugging)
                    if (const std::string plugging = ports.plugging(port); !plugging.empty())
                        plugged += " @ " + plugging;
                return plugged == board.plugged;
            };
            row.portThere = ports.present(board.port) && names(board.port);
            if (!row.portThere && ports.list && ports.identity)
                for (const std::string &port : ports.list(Way()))
                    row.portThere = row.portThere || names(port);
        }
    }
    row.stage = form.Stage;
    row.marks = board.Marks();
    row.progress = board.Progress();
    // The update's own time, as its record says it; a board that never reached "Старт" has only its own.
    row.seconds = record ? static_cast<double>(record->durationMs) / 1000.0
                         : std::chrono::duration<double>(Clock::now() - board.started).count();
    row.order = board.order;
    results.push_back(row);
    lastResults[board.slot] = row;
    if (tallies.size() < slots.size())
        tallies.resize(slots.size());
    SlotTally &tally = tallies[board.slot];
    if (row.code == BoardHost::ExitDone) {
        ++passed;
        ++tally.passed;
        tally.failedInARow = 0;
    } else if (row.code != BoardHost::ExitInterrupted) {
        ++failed;
        ++tally.failed;
        ++tally.failedInARow;
    }
    // Counted at once: a later failure, interrupt or crash of the station must not lose it.
    const int whole = std::max(form.SECnt.Value - board.countAtStart, 0);
    counted += whole;
    Count(whole);
    observer.BoardEnded(board, row);
    // Put away on a later turn: the board's own handler is still running. Its port closes with it.
    tasks.Post([this, ended = &board] {
        boards.erase(
            std::remove_if(boards.begin(), boards.end(), [&](const auto &b) { return b.get() == ended; }),
            boards.end());
        observer.BoardGone(InFlight() == 0 && boards.empty());
    });
}

void StationModel::Watch(bool on) {
    watching = on && !finished;
    UpdateTimer();
    if (watching)
        Poll();
}

void StationModel::Track(bool on) {
    tracking = on && !finished;
    UpdateTimer();
    if (tracking)
        Poll();
}

void StationModel::UpdateTimer() {
    if (watching || tracking) {
        if (!pollTimer.Active())
            pollTimer.Start(PollMs);
    } else {
        pollTimer.Stop();
    }
}

void StationModel::Poll() {
    // Ports by what they name and which plugging it is: two names that come to name one port are one
    // board, one name that comes to name another plugging is another. Boards found in one look start in
    // the order their names came (as named, or as listed), not in the order of device numbers, which the
    // system hands out as it likes.
    std::map<std::string, std::pair<std::size_t, std::string>> seen; // plugged: the first slot and name
    std::vector<std::string> order;                                  // pluggings, in the order found
    identities.clear();
    pluggings.clear();
    for (const auto &[slot, port] : Candidates(true)) {
        const std::string &plugged = Plugged(port);
        if (seen.emplace(plugged, std::make_pair(slot, port)).second)
            order.push_back(plugged);
    }
    // Gone: plugged in again later, it is a new board to update.
    for (auto it = watched.begin(); it != watched.end();)
        it = seen.count(it->first) ? std::next(it) : watched.erase(it);
    if (std::exchange(leavePresent, false))
        for (const std::string &plugged : order)
            watched[plugged].left = true;
    std::vector<bool> now(slots.size(), false);
    std::vector<std::string> ids(slots.size());
    found.assign(slots.size(), std::string());
    std::optional<bool> may; // asked once, when a board is due
    for (const std::string &plugged : order) {
        const auto &[slot, port] = seen[plugged];
        Watched &state = watched[plugged];
        ++state.polls;
        // Shown as there once found twice in a row, as it is then updated.
        if (state.polls < 2)
            continue;
        now[slot] = true;
        ids[slot] = plugged;
        found[slot] = port;
        // Found twice in a row, as the same plugging: the system has finished making the port (its access
        // rights come a moment after the device, and may change its node's time). A board still busy on a
        // port that came back, or on one another board was plugged into, is let finish first.
        if (watching && !state.updated && !state.left && !Busy(slot, port)) {
            if (!may)
                may = !mayStart || mayStart();
            if (*may)
                StartBoard(slot, port);
        }
    }
    if (now != present || ids != foundIdentity) {
        present = now;
        foundIdentity = ids;
        observer.PortsChanged();
    }
}

void StationModel::StopBoards() {
    // By index: a stopped board's end may put nothing away before this returns, but may add to nothing.
    for (std::size_t i = 0; i < boards.size(); ++i)
        boards[i]->Stop();
}

int StationModel::Counter() const {
    return std::min(settings.Counter + counted, Settings::CounterMax);
}

void StationModel::Finish(std::function<void(int code, bool written)> done) {
    finished = true;
    watching = tracking = false;
    pollTimer.Stop();
    std::vector<int> codes;
    for (const StationResult &row : results)
        codes.push_back(row.code);
    const int code = OverallCode(codes);
    // The rest as after one board: written at a normal end, not after a failed check or an interrupt; the
    // whole images are counted whatever the end.
    if (code == BoardHost::ExitDone || code == BoardHost::ExitStuck)
        WriteSettings();
    counts.Finish([this, code, done](bool written) {
        // The counts first, then the record lines, each within its own bound.
        finishingRecords = true;
        records.Finish([this, code, done, written](bool recorded) {
            finishingRecords = false;
            int overall = code;
            const bool normal = overall == BoardHost::ExitDone || overall == BoardHost::ExitStuck;
            if (counts.Uncounted() > 0 && normal)
                overall = BoardHost::ExitUncounted;
            if (!recorded && (normal || overall == BoardHost::ExitUncounted))
                overall = BoardHost::ExitRecordLost;
            done(overall, written && recorded);
        });
    });
}

std::string StationModel::OwedText() const {
    // A first try still under way, or a lock another station holds for one write, is no trouble yet.
    std::string text;
    if (records.Owed() > 0 && !records.Trouble().empty())
        text = "Журнал обновлений не дописан: строк ждут записи — " + std::to_string(records.Owed()) +
               ", пробую снова (" + records.Trouble() + ")";
    if (counts.Uncounted() > 0 && !counts.LockHeld() && !counts.Trouble().empty())
        text += std::string(text.empty() ? "" : "; ") + "Счётчик не записан: плат ждут учёта — " +
                std::to_string(counts.Uncounted()) + ", пробую снова (" + counts.Trouble() + ")";
    return text;
}

void StationModel::WriteSettings() {
    // As a window that took the settings read at the start would write them at its close, with the
    // firmware given as its file.
    Settings written = settings;
    // Its handlers take the first device whatever the file says, and the baud rate of its connect for any
    // entry chosen.
    written.MC = 0;
    if (written.BaudRate >= 0)
        written.BaudRate = 6;
    if (!options.firmware.empty()) {
        written.FileName = options.firmware;
        written.FileOpenExt = Settings::FilterAfter(FileExtension(options.firmware) == ".hex");
    }
    // The file's count already holds the boards counted as they ended; what is left is added to it.
    counts.Save(written);
}

void StationModel::Count(int wholeImages) {
    counts.Count(wholeImages);
}

void StationModel::CountsChanged() {
    // A lock held by another program is tried again on a timer, without a word; any other trouble is
    // told once, and tried again as the next board ends, and at the end.
    if (!counts.LockHeld() && !counts.Trouble().empty() && troubleTold.empty()) {
        troubleTold = counts.Trouble();
        observer.SettingsTrouble(troubleTold);
    } else if (counts.Uncounted() == 0 && counts.Trouble().empty()) {
        observer.SettingsTrouble({});
    }
}
