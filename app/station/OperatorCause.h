// Why a board's update at the station did not pass, in words the operator at the line reads: what
// happened, what it means and what to do, in Russian; and the program's own technical text beside it,
// for whoever mends the station.
#pragma once

#include "StationModel.h"

#include <string>

struct OperatorCause {
    // The port would not open before anything was sent: no board was written, nothing of it changed.
    bool cannotOpen = false;
    std::string words; // the outcome in a few words: "ОШИБКА: загрузчик не отвечает"
    std::string help;  // what it means and what to do
    std::string detail; // the program's own text: the system's reason, the board's answer
};

// For a result that did not pass (a pass or an interrupt has no cause: empty words).
OperatorCause CauseOf(const StationResult &result);
