// The serial backends' shared rules, kept free of any port so they can be checked without one.
#pragma once

#include "USBXpress.h"

#include <cstdint>

// How a CP210x line-control word becomes the port's settings.
//
//   bits 8-15  data bits     5, 6, 7, 8 as given; anything else is refused (SI_INVALID_PARAMETER)
//   bits 4-7   parity        0 none, 1 odd, 2 even, 3 mark, 4 space; 5-15 are refused
//   bits 0-3   stop bits     0 -> 1 stop bit
//                            1 (1.5) -> 1.5 where the port can send it (Windows); elsewhere 2 stop
//                                       bits: Linux cannot send 1.5, and a longer stop is always
//                                       read correctly by a receiver set for 1 or 1.5
//                            2 -> 2 stop bits
//                            3-15 (no such setting) -> 1 stop bit, the UART default
//
// The window sends 0x0809 (8N, stop code 9 -> 1), 0x0821 (8E, stop code 1 -> 1.5 or 2) and 0x0811
// (8O, stop code 1 -> 1.5 or 2); all three are taken, so the board's 8-bit frames always get through.
// A pseudo-terminal (the emulated board) keeps 8 data bits without parity whatever is set; there a
// word that decodes is accepted even though the terminal ignores its data bits and parity.
struct SerialLineSettings {
    int dataBits = 8;
    char parity = 'N';           // 'N', 'O', 'E', 'M', 'S'
    int stopBits = 1;            // 1 or 2: what a port without 1.5 stop bits sends
    bool oneAndHalfStop = false; // the word asked for 1.5 stop bits (stopBits is then 2)
};

// False for a word whose data bits or parity cannot be set.
bool DecodeLineControl(WORD lineControl, SerialLineSettings *settings);

// USB ids of the CP210x bridges (vendor 0x10C4); other products of that vendor are not bridges.
bool IsBridgeUsbId(std::uint16_t vendorId, std::uint16_t productId);
