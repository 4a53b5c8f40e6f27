/*
 * Drives the timer queue on a virtual clock: Advance jumps Now to each due timer and runs it, and
 * RunUntil repeats that in steps until a condition holds. Message boxes and dialogs return without
 * a real operator, from queued answers, and are recorded. Terminate ends both loops.
 */
#include "TestHost.h"

#include <algorithm>

void TestHost::Advance(std::int64_t ms) {
    const std::int64_t target = Now + ms;
    while (!Terminated) {
        const std::optional<std::int64_t> next = Queue.Own->NextDue();
        if (!next || *next > target * TimerQueue::PerMs)
            break;
        // A timer already overdue runs at the present time, so the clock does not go back.
        Now = std::max(Now, *next / TimerQueue::PerMs);
        Queue.Own->RunNext();
    }
    // A timer's handler may itself have moved the clock past target, through a message box or
    // Hold.
    Now = std::max(Now, target);
}

bool TestHost::RunUntil(const std::function<bool()> &pred, std::int64_t limitMs, std::int64_t stepMs) {
    const std::int64_t end = Now + limitMs;
    while (!pred() && Now < end && !Terminated)
        Advance(stepMs);
    return pred();
}

void TestHost::ShowMessage(const std::string &text) {
    Messages.push_back({Now, text});
    if (WhileMessageOpen)
        WhileMessageOpen(text);
}

std::optional<std::string> TestHost::ExecuteOpenDialog(const TOpenDialog &dialog) {
    DialogFilters.push_back(dialog.Filter);
    std::optional<std::string> answer;
    if (!DialogAnswers.empty()) {
        answer = DialogAnswers.front();
        DialogAnswers.pop_front();
    }
    DialogsShown.push_back(answer);
    return answer;
}

void TestHost::Terminate() {
    Terminated = true;
    Queue.Own->Halt();
}

std::uint32_t TestHost::GetTickCount() {
    return static_cast<std::uint32_t>(Now);
}

// The window's busy wait on the tick count, as it runs on a real clock that moves on each look: the time
// passes, and no timer is handled meanwhile.
void TestHost::Hold(unsigned ms, const std::function<void()> &then) {
    // One more than ms, so that a wait for strictly more than ms has ended too.
    Now += ms + 1;
    then();
}

std::vector<std::string> TestHost::MessageTexts() const {
    std::vector<std::string> texts;
    for (const Shown &m : Messages)
        texts.push_back(m.Text);
    return texts;
}
