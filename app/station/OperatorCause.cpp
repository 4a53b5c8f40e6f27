#include "OperatorCause.h"
#include "StationPanel.h"
#include "UTarnwick.h"

namespace {

bool Has(const std::string &text, const char *part) {
    return text.find(part) != std::string::npos;
}

// The group named in the system's reason ("... the group that owns the port (dialout): ..."); "dialout"
// where it names none.
std::string GroupIn(const std::string &reason) {
    const std::string mark = "owns the port (";
    const std::size_t at = reason.find(mark);
    if (at == std::string::npos)
        return "dialout";
    const std::size_t from = at + mark.size(), to = reason.find(')', from);
    return to == std::string::npos || to == from ? "dialout" : reason.substr(from, to - from);
}

enum class OpenTrouble { NoAccess, InUse, Missing, Silent, OtherBoard, Other };

// The bridges' own texts: the Linux one's (OpenFailureText, the lock's note), the COM ports' on Windows
// (ComOpenFailureText), the vendor library's and the emulator's. Their first clause says what happened;
// what follows is advice or a note ("...; another program has the port open", "...; is another program
// using it?", a stale lock that "cannot be removed: Permission denied"), which says nothing of the kind.
OpenTrouble TroubleIn(const std::string &reason) {
    const std::string what = reason.substr(0, reason.find(';'));
    if (Has(what, "permission denied"))
        return OpenTrouble::NoAccess;
    if (Has(what, "device busy") || Has(what, "in use by another program"))
        return OpenTrouble::InUse;
    if (Has(what, "another board"))
        return OpenTrouble::OtherBoard;
    if (Has(what, "no such"))
        return OpenTrouble::Missing;
    if (Has(what, "does not answer"))
        return OpenTrouble::Silent;
    return OpenTrouble::Other;
}

const char *Again = "Переподключите плату и запишите её снова";

OperatorCause Cause(const StationResult &r) {
    OperatorCause c;
    if (r.Passed() || r.code == BoardHost::ExitInterrupted)
        return c;
    const bool notOpen = !r.openFailure.empty();
    const OpenTrouble trouble = TroubleIn(r.openFailure);
    // A step after the first that found its port gone, or the board no longer there at the end: it was
    // taken out while it was written.
    const bool begun = r.stage > TForm1::stStartBootloader;
    if (notOpen && trouble == OpenTrouble::OtherBoard) {
        c.words = "ОШИБКА: в гнезде другая плата";
        c.help = "Плату сменили во время записи: запишите новую плату";
        c.detail = r.openFailure;
        return c;
    }
    if (notOpen && !begun) {
        c.cannotOpen = true;
        c.detail = r.openFailure;
        switch (trouble) {
        case OpenTrouble::NoAccess: {
            const std::string group = GroupIn(r.openFailure);
            c.words = "НЕТ ДОСТУПА К ПОРТУ";
            c.help = "Пользователь не в группе «" + group +
                     "», которой принадлежит порт: выполните sudo usermod -aG " + group +
                     " $USER и войдите в систему заново";
            break;
        }
        case OpenTrouble::InUse:
            c.words = "ПОРТ ЗАНЯТ";
            c.help = "Порт открыт другой программой: закройте её и повторите запись";
            break;
        case OpenTrouble::Missing:
            c.words = "ПЛАТА НЕ НАЙДЕНА";
            c.help = "Порта платы уже нет: подключите плату снова";
            break;
        case OpenTrouble::Silent:
            c.words = "ПОРТ НЕ ОТВЕЧАЕТ";
            c.help = "Отключите плату и подключите её снова";
            break;
        default:
            c.words = "ПОРТ НЕ ОТКРЫВАЕТСЯ";
            c.help = "Переподключите плату; если не поможет, проверьте драйвер моста CP210x";
            break;
        }
        return c;
    }
    if (r.refusal != PageAnswer::Accepted && r.refusal != PageAnswer::Unknown) {
        c.words = "ОШИБКА: плата отвергла страницу " + std::to_string(r.refusedPage);
        c.detail = PageAnswerMessage(r.refusal, r.refusedPage);
        switch (r.refusal) {
        case PageAnswer::ChecksumError:
            c.help =
                "Ошибка контрольной суммы: данные искажены по пути — проверьте кабель, запишите плату снова";
            break;
        case PageAnswer::LengthError:
            c.help = "Неверное число байт страницы: запишите плату снова; если ошибка повторится, проверьте "
                     "скорость обмена загрузчика платы";
            break;
        default:
            c.help = "Ошибка стирания или записи страницы во флэш-памяти микроконтроллера: запишите плату "
                     "снова; если ошибка повторится, плата неисправна";
            break;
        }
        return c;
    }
    if (begun && (!r.portThere || (notOpen && trouble == OpenTrouble::Missing))) {
        c.words = r.stage == TForm1::stWriteFlash ? "ОШИБКА: плата отключена во время записи"
                                                  : "ОШИБКА: плата отключена";
        c.help = "Подключите плату и запишите её снова";
        c.detail = notOpen ? r.openFailure : r.answer;
        return c;
    }
    if (begun && notOpen) {
        // The port opened at the start, and at a later step no more: another program took it meanwhile.
        c.words = "ОШИБКА: порт не открылся во время записи";
        c.help = trouble == OpenTrouble::InUse
                     ? "Порт занят другой программой: закройте её и запишите плату снова"
                     : Again;
        c.detail = r.openFailure;
        return c;
    }
    c.detail = r.answer;
    const bool silent = Has(r.answer, "did not answer");
    switch (r.stage) {
    case TForm1::stStartBootloader:
        c.words = "ОШИБКА: плата не найдена";
        c.help = Again;
        break;
    case TForm1::stTestLink:
        c.words = silent ? "ОШИБКА: загрузчик не отвечает" : "ОШИБКА: проверка связи не пройдена";
        c.help = silent ? "Плата не ответила на проверку связи: переподключите её и запишите снова"
                        : "Плата ответила не как загрузчик: переподключите её и запишите снова";
        break;
    case TForm1::stWriteFlash:
        c.words = silent ? "ОШИБКА: плата не ответила при записи" : "ОШИБКА: неверный ответ при записи";
        c.help = Again;
        break;
    case TForm1::stTestLinkAgain:
        c.words = silent ? "ОШИБКА: загрузчик не отвечает после записи"
                         : "ОШИБКА: проверка связи после записи не пройдена";
        c.help = Again;
        break;
    default:
        c.words =
            "ОШИБКА: " + (r.failure.empty() ? std::string(StationPanel::StageWords(r.stage)) : r.failure);
        break;
    }
    if (c.detail.empty())
        c.detail = r.failure;
    return c;
}

} // namespace

OperatorCause CauseOf(const StationResult &r) {
    OperatorCause c = Cause(r);
    // The tile names the port already: the text goes on from what it says of it.
    const std::string named = r.port + ": ";
    if (!r.port.empty() && c.detail.rfind(named, 0) == 0)
        c.detail.erase(0, named.size());
    return c;
}
