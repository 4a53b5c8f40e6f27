#include "TestHost.h"

#include <algorithm>

void TestHost::TimerChanged(TTimer &timer) {
    if (Terminated || !timer.Enabled || timer.Interval == 0) {
        Due.erase(&timer);
        ArmedOrder.erase(&timer);
        return;
    }
    Due[&timer] = Now + timer.Interval;
    ArmedOrder[&timer] = ArmCount++;
}

void TestHost::Advance(std::int64_t ms) {
    const std::int64_t target = Now + ms;
    while (!Terminated) {
        TTimer *next = nullptr;
        for (auto &[timer, due] : Due) {
            if (due > target)
                continue;
            if (!next || due < Due[next] || (due == Due[next] && ArmedOrder[timer] < ArmedOrder[next]))
                next = timer;
        }
        if (!next)
            break;
        Now = std::max(Now, Due[next]);
        // Periodic: the next tick is counted from this one unless the handler restarts or stops it.
        Due[next] = Now + next->Interval;
        ArmedOrder[next] = ArmCount++;
        next->Fire();
    }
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
    Due.clear();
}

std::uint32_t TestHost::GetTickCount() {
    return static_cast<std::uint32_t>(Now);
}

// The window's busy wait on the tick count, as it runs on a real clock that moves on each look: the time
// passes, and no timer is handled meanwhile.
void TestHost::Hold(unsigned ms, const std::function<void()> &then) {
    Now += ms + 1;
    then();
}

std::vector<std::string> TestHost::MessageTexts() const {
    std::vector<std::string> texts;
    for (const Shown &m : Messages)
        texts.push_back(m.Text);
    return texts;
}
