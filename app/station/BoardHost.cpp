#include "BoardHost.h"
#include "Protocol.h"
#include "Utf8Path.h"

BoardHost::BoardHost(TaskLoop &loop_, std::string firmware_, bool verbose_, BridgeBackend *bridge)
    : loop(loop_), firmware(std::move(firmware_)), verbose(verbose_),
      form(std::make_unique<TForm1>(*this, bridge)), idleCheck(loop.Timers(), [this] { CheckIdle(); }),
      holdTimer(loop.Timers(), nullptr) {
    Bind();
    // A page refusal ends the board here, as nothing is left to wait for (ExitStuck).
    form->StopAtRefusal = true;
    // Fast waits wake when bytes arrive; the call may come from inside the bridge's own read, or from
    // the bridge's waiting thread, so it is posted to the loop: as the board's own task, which never runs
    // once the board is put away, however late it comes.
    form->ArrivalsWake = form->Bridge().NotifyArrivals([this] {
        tasks.PostFromAnyThread([this] {
            if (!ended)
                form->BytesArrived();
        });
    });
}

BoardHost::~BoardHost() {
    // No arrival is told from here on (a bridge that tells them on a thread of its own waits for one
    // being told); those already posted are dropped with tasks.
    form->Bridge().NotifyArrivals(nullptr);
    // A board that ended before the start of its application (a failed check, a stop) leaves its port
    // open: it is let go here, whatever the bridge does with what it still holds, so that the next board
    // in the socket finds it free. At the start of the application the window closed it itself.
    if (form->DeviceHandle && form->Stage < TForm1::stStartApplication)
        ::SI_Close(form->Bridge(), form->DeviceHandle);
}

void BoardHost::Bind() {
    for (TLabel *mark : form->Marks()) {
        mark->OnChange = [this, mark] {
            if (!mark->Visible)
                return;
            OnMark(mark->Caption);
            if (mark == &form->lb5)
                tasks.Post([this] { End(ExitDone); });
        };
    }
    // What a person is shown is the share of pages answered, not the window's hidden bar.
    form->OnPagesAnswered = [this] {
        const int pages = form->ImagePages();
        const int percent = pages > 0 ? static_cast<int>(form->PagesAnswered * 100LL / pages) : 100;
        if (form->PagesAnswered == 0 || percent != progress) {
            progress = percent;
            OnProgress(percent);
        }
    };
    form->StatusBar.OnChange = [this] {
        if (verbose)
            OnStatus(form->StatusBar.Text);
    };
}

const char *BoardHost::StageName(int stage) {
    switch (stage) {
    case TForm1::stCreated:
        return "starting";
    case TForm1::stChooseFile:
        return "choosing the firmware file";
    case TForm1::stWaitForBoard:
        return "waiting for the board";
    case TForm1::stStartBootloader:
        return "starting the bootloader";
    case TForm1::stTestLink:
        return "testing the link";
    case TForm1::stWriteFlash:
        return "writing the flash";
    case TForm1::stTestLinkAgain:
        return "testing the link after writing";
    case TForm1::stStartApplication:
        return "starting the application";
    default:
        return "unknown";
    }
}

void BoardHost::Start() {
    form->FormCreate();
    // The file is chosen and "Старт" pressed as soon as the window asks: its prompts wait a tick of the
    // sequence each only for a person.
    while (promptsAtOnce && !ended && form->Tim.Enabled &&
           (form->Stage == TForm1::stChooseFile || form->Stage == TForm1::stWaitForBoard))
        form->TimTimer();
    idleCheck.Start(200);
}

std::string BoardHost::AnswerCause(bool sayStep) const {
    const int stage = form->Stage;
    if (stage < TForm1::stTestLink || stage > TForm1::stTestLinkAgain)
        return {};
    const std::vector<std::uint8_t> &answer = form->LastAnswer();
    const std::string step = sayStep ? std::string(" while ") + StageName(stage) : std::string();
    if (answer.empty())
        return "the board did not answer" + step + ": was it unplugged?";
    const std::string hex = AnswerHexText(answer); // "B7 00 00 ", as the status bar shows it
    std::string cause =
        "the board's last answer" + step + ": " + hex.substr(0, hex.find_last_not_of(' ') + 1);
    // The link test's verdict, where it says more than the bytes.
    const std::string &status = form->StatusBar.Text;
    if (!status.empty() && status != hex && status != ConnectionOkText)
        cause += " (" + status + ")";
    return cause;
}

void BoardHost::End(int code_) {
    if (ended)
        return;
    // A failed check's message says what failed; what the board said is its cause.
    if (code_ == ExitFailedCheck)
        if (const std::string cause = AnswerCause(true); !cause.empty())
            OnNote("tarnwick-cli: " + cause);
    ended = true;
    code = code_;
    // An ended board stays still, whatever its window arms later.
    form->HaltTimers();
    idleCheck.Halt();
    holdTimer.Halt();
    OnEnd(code);
}

void BoardHost::CheckIdle() {
    if (ended || startPending || holding || form->Tim.Enabled || form->TimRx.Enabled)
        return;
    if (form->Stage == TForm1::stStartApplication && form->lb5.Visible)
        return; // the end is already on its way
    const std::string cause = AnswerCause(false);
    OnNote("tarnwick-cli: the update stopped while " + std::string(StageName(form->Stage)) +
           ", with nothing left to wait for" + (cause.empty() ? "" : "; " + cause));
    End(ExitStuck);
}

void BoardHost::ShowMessage(const std::string &text) {
    OnMessage(text);
}

void BoardHost::Prompt(FormPrompt prompt, const std::string &text) {
    OnPrompt(text);
    // The file comes with the dialog that follows; the answer to "connect the board, then press START" is
    // the press itself.
    if (prompt == FormPrompt::PressStart && form->btStart.Enabled && !startPending && !ended) {
        startPending = true;
        tasks.Post([this] {
            startPending = false;
            if (!ended)
                form->btStart.Click();
        });
    }
}

std::optional<std::string> BoardHost::ExecuteOpenDialog(const TOpenDialog &) {
    return firmware;
}

std::uint32_t BoardHost::GetTickCount() {
    return loop.TickCount();
}

std::string BoardHost::CurrentDir() {
    return ::WorkingFolder();
}

void BoardHost::Hold(unsigned ms, const std::function<void()> &then) {
    if (!holdOnLoop) {
        FormHost::Hold(ms, then);
        return;
    }
    holding = true;
    holdTimer.Start(ms, [this, then] {
        holdTimer.Stop();
        holding = false;
        if (!ended)
            then();
    });
}
