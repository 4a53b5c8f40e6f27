/*
 * Decodes line-control words into serial settings and recognises bridge USB ids, using nothing but
 * the arguments.
 */
#include "SerialRules.h"

#include <algorithm>
#include <iterator>

bool DecodeLineControl(WORD lineControl, SerialLineSettings *settings) {
    const int dataBits = lineControl >> 8;
    const int parity = (lineControl >> 4) & 0x0F;
    const int stopCode = lineControl & 0x0F;
    // Refusing before the first assignment leaves settings untouched, and keeps parity a valid
    // index into "NOEMS" below. 0x0811 passes: 8 data bits, parity 1 ('O'), stop code 1.
    if (dataBits < 5 || dataBits > 8 || parity > 4)
        return false;
    settings->dataBits = dataBits;
    settings->parity = "NOEMS"[parity];
    settings->stopBits = (stopCode == 1 || stopCode == 2) ? 2 : 1;
    settings->oneAndHalfStop = stopCode == 1;
    return true;
}

bool IsBridgeUsbId(std::uint16_t vendorId, std::uint16_t productId) {
    static constexpr std::uint16_t bridges[] = {0xEA60, 0xEA61, 0xEA63, 0xEA70, 0xEA71, 0xEA7A, 0xEA7B};
    return vendorId == 0x10C4 &&
           std::find(std::begin(bridges), std::end(bridges), productId) != std::end(bridges);
}
