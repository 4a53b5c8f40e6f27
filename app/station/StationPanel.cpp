#include "StationPanel.h"
#include "Files.h"
#include "FirmwareImage.h"
#include "OperatorCause.h"
#include "Sha256.h"
#include "UpdateRecord.h"
#include "Utf8Path.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

// "12,3 с": seconds as a Russian reader writes them.
std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    std::string s = text;
    for (char &c : s)
        if (c == '.')
            c = ',';
    return s + " с";
}

// "1 плата", "2 платы", "5 плат".
std::string Boards(std::size_t n) {
    const std::size_t tens = n % 100, ones = n % 10;
    const char *word = (tens >= 11 && tens <= 14) ? "плат"
                       : ones == 1                ? "плата"
                       : (ones >= 2 && ones <= 4) ? "платы"
                                                  : "плат";
    return std::to_string(n) + " " + word;
}

} // namespace

std::string StationFirmware::Summary() const {
    if (path.empty())
        return StationPanel::NoFirmwareText;
    if (!ok)
        return reason;
    return name + ", " + std::to_string(size) + " байт, " + date + ", SHA-256 " + sha256.substr(0, 16);
}

StationFirmware InspectFirmware(const std::string &path, FirmwareLoader &loader, bool changedWhileRunning,
                                const std::string &approved) {
    StationFirmware f;
    f.path = path;
    if (path.empty())
        return f;
    f.name = Utf8String(Utf8Path(path).filename());
    // As a station's boards load it: the first device's flash, the extension compared with case.
    // A file that changed while the station ran is taken only once seen unchanged for a second by our own
    // clock; one chosen, or there at the start, as the window takes it.
    const FirmwareLoad load =
        loader.Load(path, {std::size_t(TargetDevices[0].FlashKB) * 1024, false, !changedWhileRunning});
    f.changing = load.trouble == FirmwareTrouble::Changing;
    // A file with nothing to send would end every board at writing, blaming the board.
    if (!load.Ok()) {
        f.reason = FirmwareTroubleText(load, path);
        return f;
    }
    f.loaded = load.firmware;
    f.size = f.loaded->fileSize;
    f.sha256 = f.loaded->sha256;
    f.imageSize = f.loaded->ImageSize;
    f.date = FileTimeText(f.loaded->fileTime);
    // Another build than the approved one (a test build copied into the shared folder): no board gets it.
    if (!approved.empty() && f.sha256 != approved) {
        f.reason = f.name + ": прошивка не утверждена — SHA-256 файла " + f.sha256 + ", утверждена " +
                   approved + " ([Station] Sha256 в Tarnwick.ini)";
        f.loaded = nullptr;
        f.unapproved = true;
        return f;
    }
    f.ok = true;
    return f;
}

namespace {

// A loader that watches a file settle on the station's own clock.
FirmwareLoader LoaderOn(TaskLoop &loop) {
    FirmwareLoader loader;
    loader.SteadyNow = [&loop] {
        return std::chrono::steady_clock::time_point(std::chrono::microseconds(loop.Timers().Now()));
    };
    return loader;
}

} // namespace

StationPanel::StationPanel(TaskLoop &loop, StationSetup setup_, StationPorts ports, std::string settingsPath)
    : setup(std::move(setup_)), loader(LoaderOn(loop)), stamp(StampOf(setup.firmware)),
      files(setup.files ? *setup.files : FileWork::Inline()),
      lookLoader(std::make_shared<FirmwareLoader>(LoaderOn(loop))),
      self(std::make_shared<StationPanel *>(this)),
      firmware(InspectFirmware(setup.firmware, loader, false, setup.approved)) {
    StationOptions options;
    // As SetFirmware gives it: a file that does not load (or is not approved) is no file the boards may
    // read for themselves.
    options.firmware = firmware.ok ? firmware.path : std::string();
    options.loaded = firmware.loaded;
    options.slots = setup.slots;
    options.fast = setup.fast;
    options.way = setup.way;
    options.record = setup.record;
    options.settingsPath = std::move(settingsPath);
    options.files = setup.files;
    StationObserver &observer = *this;
    model = std::make_unique<StationModel>(loop, options, observer, std::move(ports));
    model->mayStart = [this] { return RecheckFirmware(); };
    // The tiles show which boards are there in either way of running.
    model->Track(true);
    ApplyWay();
}

StationPanel::~StationPanel() {
    *self = nullptr;
    model.reset();
}

bool StationPanel::CanChooseFirmware() const {
    return !setup.locked && !closing && model->InFlight() == 0;
}

bool StationPanel::ChooseFirmware(const std::string &path) {
    if (!CanChooseFirmware())
        return false;
    stamp = StampOf(path);
    TakeFirmware(InspectFirmware(path, loader, false, setup.approved));
    setup.firmware = firmware.path;
    return true;
}

void StationPanel::CheckFirmware() {
    if (!closing)
        RecheckFirmware();
}

bool StationPanel::RecheckFirmware() {
    if (firmware.path.empty())
        return false;
    if (files.Threaded()) {
        LookAway();
        return firmware.ok;
    }
    // Read again only when it changed, or while it settles: the boards get the bytes read then.
    const FirmwareStamp now = StampOf(firmware.path);
    if (now == stamp && !firmware.changing)
        return firmware.ok;
    stamp = now;
    StationFirmware again = InspectFirmware(firmware.path, loader, true, setup.approved);
    if (again.ok != firmware.ok || again.reason != firmware.reason || again.loaded != firmware.loaded ||
        again.date != firmware.date)
        TakeFirmware(std::move(again));
    return firmware.ok;
}

// The same look, where a file on a share that stops answering holds nothing but the look itself.
void StationPanel::LookAway() {
    if (looking)
        return;
    looking = true;
    const std::weak_ptr<StationPanel *> panel = self;
    files.Run([path = firmware.path, was = stamp, settling = firmware.changing, loader = lookLoader,
               approved = setup.approved, panel]() -> FileWork::Reply {
        const FirmwareStamp now = StampOf(path);
        std::optional<StationFirmware> again;
        if (!(now == was) || settling)
            again = InspectFirmware(path, *loader, true, approved);
        return [panel, path, now, again = std::move(again)] {
            if (const auto p = panel.lock(); p && *p)
                (*p)->Looked(path, now, again);
        };
    });
}

void StationPanel::Looked(const std::string &path, FirmwareStamp now, std::optional<StationFirmware> again) {
    looking = false;
    // Another file was chosen meanwhile: this look was of one no longer shown.
    if (path != firmware.path || closing)
        return;
    stamp = now;
    if (again && (again->ok != firmware.ok || again->reason != firmware.reason ||
                  again->loaded != firmware.loaded || again->date != firmware.date))
        TakeFirmware(std::move(*again));
}

void StationPanel::TakeFirmware(StationFirmware now) {
    const bool wasOk = firmware.ok;
    firmware = std::move(now);
    model->SetFirmware(firmware.ok ? firmware.loaded : nullptr);
    // Only a change of whether it loads changes what runs (and this may be asked from inside a look).
    if (firmware.ok != wasOk)
        ApplyWay();
    Changed();
}

bool StationPanel::CanChangeWay() const {
    return !setup.locked && !closing;
}

bool StationPanel::SetContinuous(bool on) {
    if (!CanChangeWay())
        return false;
    // Choosing continuous running starts no board: those in their sockets now wait for a new plugging.
    if (on && !setup.continuous)
        model->LeavePresent();
    setup.continuous = on;
    ApplyWay();
    Changed();
    return true;
}

void StationPanel::HoldStarts(bool hold) {
    // Holds nest: the close question may come while the file dialog is open.
    if (hold)
        ++held;
    else if (held > 0)
        --held;
    ApplyWay();
}

bool StationPanel::EndChoice(const std::string &chosen) {
    const bool taken = !chosen.empty() && ChooseFirmware(chosen);
    HoldStarts(false);
    return taken;
}

void StationPanel::ApplyWay() {
    // Nothing starts on a file that does not load.
    model->Watch(setup.continuous && firmware.ok && !closing && held == 0);
}

bool StationPanel::CanStart() const {
    // Not before the ended boards are put away (a turn later): their ports are still open.
    return !setup.continuous && firmware.ok && !closing && model->Boards().empty();
}

std::size_t StationPanel::Start() {
    if (!CanStart())
        return 0;
    const std::size_t begun = model->StartBoards(true);
    // A new round: a tile shows only what belongs to the board in it now. The slots left out of it (a
    // port gone during the last round, a socket left empty) no longer show how their last board ended.
    if (begun > 0)
        swapped.assign(model->Slots().size(), true);
    Changed();
    return begun;
}

const char *StationPanel::StageWords(int stage) {
    switch (stage) {
    case TForm1::stCreated:
    case TForm1::stChooseFile:
    case TForm1::stWaitForBoard:
        return "Подготовка";
    case TForm1::stStartBootloader:
        return "Запуск загрузчика";
    case TForm1::stTestLink:
        return "Проверка связи";
    case TForm1::stWriteFlash:
        return "Запись программы";
    case TForm1::stTestLinkAgain:
        return "Проверка связи после записи";
    case TForm1::stStartApplication:
        return "Запуск программы";
    default:
        return "";
    }
}

std::string StationPanel::FailuresInARowText(int failures) {
    const int last = failures % 10, lastTwo = failures % 100;
    const char *word = last == 1 && lastTwo != 11                                 ? "ошибка"
                       : last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14) ? "ошибки"
                                                                                  : "ошибок";
    return std::to_string(failures) + " " + word + " подряд: проверьте гнездо и кабель";
}

std::vector<StationTile> StationPanel::Tiles() {
    std::vector<StationTile> tiles;
    const auto &slots = model->Slots();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        StationTile tile;
        tile.name = slots[i].name;
        StationBoard *board = model->BoardIn(i);
        // A slot named by its USB socket shows the port found there; one named by its port, the socket
        // where the system tells it.
        const std::string &at = board ? board->port : model->SlotPort(i);
        tile.port = slots[i].port;
        if (!at.empty() && at != slots[i].port)
            tile.port += " · " + at;
        else if (Location)
            if (const std::string where = Location(slots[i].port); !where.empty())
                tile.port += " · " + where;
        const std::optional<StationResult> &last = model->LastResult(i);
        const bool present = model->SlotPresent(i);
        if (board && !board->Ended()) {
            tile.state = TileState::Running;
            tile.symbol = "▶";
            tile.words = StageWords(board->Form().Stage);
            tile.progress = board->Progress();
            tile.marks = board->Marks();
            tile.serial = board->Serial();
            tile.time = SecondsText(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - board->started).count());
        } else if (last && !(i < swapped.size() && swapped[i])) {
            // The result stays until the board is taken out (or one is put in where none was), or the next
            // "Старт".
            tile.serial = last->serial == "-" ? std::string() : last->serial;
            tile.time = SecondsText(last->seconds);
            // Where it stopped stays in view after the board is put away.
            tile.marks = last->marks;
            tile.progress = last->progress;
            if (last->Passed()) {
                tile.state = TileState::Passed;
                tile.symbol = "✔";
                tile.words = "УСПЕШНО";
                tile.progress = 100;
                tile.marks = 5;
            } else if (last->code == BoardHost::ExitInterrupted) {
                tile.state = TileState::Interrupted;
                tile.symbol = "■";
                tile.words = std::string("ПРЕРВАНО: ") + StageWords(last->stage);
            } else {
                // Why, in the operator's words; what the program said, beside it.
                OperatorCause cause = CauseOf(*last);
                tile.state = cause.cannotOpen ? TileState::CannotOpen : TileState::Failed;
                tile.symbol = cause.cannotOpen ? "⊘" : "✖";
                tile.words = std::move(cause.words);
                tile.help = std::move(cause.help);
                tile.detail = std::move(cause.detail);
            }
            if (setup.continuous)
                tile.words += " — снимите плату";
        } else if (present) {
            tile.state = TileState::Present;
            tile.symbol = "●";
            tile.words = !setup.continuous ? "Плата подключена, ждёт «Старт»"
                         : model->SlotLeft(i) ? "Плата подключена — переподключите её для записи"
                                              : "Плата подключена";
        } else {
            tile.state = TileState::Waiting;
            tile.symbol = "○";
            tile.words = "Ожидание платы";
        }
        const StationModel::SlotTally tally = model->Tally(i);
        if (tally.passed + tally.failed > 0)
            tile.tally =
                "Успешно: " + std::to_string(tally.passed) + "  Ошибок: " + std::to_string(tally.failed);
        // A port that would not open is the computer's matter (access, another program), not the socket's.
        if (tally.failedInARow >= FailuresToCheck && tile.state != TileState::CannotOpen)
            tile.advice = FailuresInARowText(tally.failedInARow);
        tiles.push_back(std::move(tile));
    }
    return tiles;
}

std::string StationPanel::CountsText() const {
    const int passed = model->Passed(), failed = model->Failed();
    std::string rate = "—";
    if (passed + failed > 0) {
        char text[16];
        std::snprintf(text, sizeof text, "%.0f %%", 100.0 * failed / (passed + failed));
        rate = text;
    }
    return "Успешно: " + std::to_string(passed) + "    Ошибок: " + std::to_string(failed) +
           "    Доля ошибок: " + rate + "    Всего записано: " + std::to_string(model->Counter());
}

std::string StationPanel::Hint() const {
    if (closing)
        return "Закрытие: запись настроек…";
    if (firmware.changing)
        return setup.continuous ? "Файл прошивки изменяется: платы начнут, когда его запись закончится"
                                : "Файл прошивки изменяется: «Старт» — когда его запись закончится";
    if (firmware.unapproved)
        return setup.locked ? "Прошивка не утверждена: верните утверждённый файл"
                            : "Прошивка не утверждена: выберите утверждённый файл или верните его на место";
    if (!firmware.ok)
        return "Выберите файл прошивки";
    if (setup.continuous)
        return "Подключайте платы по одной: каждая прошивается один раз";
    if (model->InFlight() > 0)
        return "Идёт запись: " + Boards(model->InFlight());
    return "Подключите платы и нажмите «Старт»";
}

std::string StationPanel::CloseQuestion() const {
    return "Идёт запись: " + Boards(model->InFlight()) + ". Прервать и закрыть?";
}

void StationPanel::Close(std::function<void(int code)> closed_) {
    if (closing) {
        model->GiveUp();
        return;
    }
    closing = true;
    closed = std::move(closed_);
    model->Watch(false);
    model->Track(false);
    model->StopBoards();
    Changed();
    // The ended boards are put away on a later turn; the end comes once they are.
    if (model->Boards().empty())
        model->Finish([this](int code, bool) {
            if (closed)
                closed(code);
        });
}

void StationPanel::BoardEnded(StationBoard &board, const StationResult &result) {
    presentAtEnd.resize(model->Slots().size(), false);
    swapped.resize(model->Slots().size(), false);
    presentAtEnd[board.slot] = model->SlotPresent(board.slot);
    identityAtEnd.resize(model->Slots().size());
    identityAtEnd[board.slot] = board.plugged;
    // Another board may have been put in its place while it ran, and already seen there: its result is
    // not the one there now.
    swapped[board.slot] = presentAtEnd[board.slot] && model->SlotIdentity(board.slot) != board.plugged;
    if (OnBoardEnded && result.code != BoardHost::ExitInterrupted)
        OnBoardEnded(result.Passed());
    Changed();
}

void StationPanel::BoardGone(bool idle) {
    if (closing && idle && !model->Finished())
        model->Finish([this](int code, bool) {
            if (closed)
                closed(code);
        });
    Changed();
}

void StationPanel::PortsChanged() {
    presentAtEnd.resize(model->Slots().size(), false);
    swapped.resize(model->Slots().size(), false);
    identityAtEnd.resize(model->Slots().size());
    // Another board in the slot (a library's device number now names another board, or another plugging
    // under the same name) is a swap too.
    for (std::size_t i = 0; i < swapped.size(); ++i)
        if (model->SlotPresent(i) != presentAtEnd[i] ||
            (presentAtEnd[i] && model->SlotIdentity(i) != identityAtEnd[i]))
            swapped[i] = true;
    Changed();
}

void StationPanel::SettingsTrouble(const std::string &) {
    Changed();
}

void StationPanel::RecordTrouble(const std::string &text) {
    if (text != recordTrouble) {
        recordTrouble = text;
        Changed();
    }
}

std::string StationPanel::Trouble() const {
    // What the station owes and could not yet write: on the line until it is written. A lock held by
    // another program is waited for without a word. At the end, once the wait is over: what the file did
    // not get.
    std::string text = model->OwedText();
    // A record file named garbled gets no record: said for as long as the station runs. In Russian for
    // the operator; what the settings say of it in the program's own words, in brackets.
    if (model->Options().record.empty() && !model->SettingsRead().RecordFileNotText.empty())
        text = "Журнал обновлений не ведётся: имя его файла в Tarnwick.ini не удаётся прочитать (" +
               model->SettingsRead().RecordFileNotText + ")" + (text.empty() ? "" : "; ") + text;
    const SettingsWriter &counts = model->Counts();
    if (model->Finished() && !model->Finishing() && counts.Uncounted() > 0)
        text += (text.empty() ? "" : "; ") +
                std::string("Счётчик не записан: плат с целой прошивкой не учтено — ") +
                std::to_string(counts.Uncounted()) + " (" + model->SettingsPath() + ")";
    return text;
}

int StationPanel::Uncounted() const {
    return model->Counts().Uncounted();
}

const std::string &StationPanel::SettingsPath() const {
    return model->SettingsPath();
}

void StationPanel::Changed() {
    if (OnChanged)
        OnChanged();
}
