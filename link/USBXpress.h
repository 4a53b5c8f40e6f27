// The USB bridge functions the program uses, under the names the bridge library gives them.
// Our own implementation sits behind them (see Bridge.h): the operating system's serial driver
// in the program, the board emulator in tests.
#pragma once

#include <cstdint>

using SI_STATUS = std::int32_t;
using SI_HANDLE = void *;
#ifdef _WIN32
using DWORD = unsigned long; // 32 bits there, and the very type windows.h declares, so both go together
#else
using DWORD = std::uint32_t;
#endif
using WORD = std::uint16_t;

// Status values. Only SI_SUCCESS is success; callers keep no other meaning of the rest.
constexpr SI_STATUS SI_SUCCESS = 0x00;
constexpr SI_STATUS SI_DEVICE_NOT_FOUND = 0xFF;      // no device at that index, or the port vanished
constexpr SI_STATUS SI_INVALID_HANDLE = 0x01;        // handle is null, unknown or already closed
constexpr SI_STATUS SI_READ_ERROR = 0x02;
constexpr SI_STATUS SI_WRITE_ERROR = 0x04;           // write failed, or not all bytes left in time
constexpr SI_STATUS SI_WRITE_TIMEOUT = 0x06;
constexpr SI_STATUS SI_INVALID_PARAMETER = 0x12;     // a line-control or baud value the port cannot take
constexpr SI_STATUS SI_GLOBAL_DATA_ERROR = 0x15;     // the device list could not be read
constexpr SI_STATUS SI_DEVICE_IO_FAILED = 0x1A;      // the operating system refused the open or a setting

// Receive queue states of SI_CheckRXQueue.
constexpr DWORD SI_RX_EMPTY = 0x00;
constexpr DWORD SI_RX_READY = 0x02;

constexpr DWORD SI_RETURN_SERIAL_NUMBER = 0x00;
constexpr DWORD SI_RETURN_DESCRIPTION = 0x01;
constexpr DWORD SI_RETURN_LINK_NAME = 0x02;
constexpr DWORD SI_MAX_DEVICE_STRLEN = 256;

SI_STATUS SI_GetNumDevices(DWORD *numDevices);
SI_STATUS SI_GetProductString(DWORD deviceNum, char *productString, DWORD options);
SI_STATUS SI_Open(DWORD deviceNum, SI_HANDLE *handle);
SI_STATUS SI_Close(SI_HANDLE handle);
SI_STATUS SI_SetLineControl(SI_HANDLE handle, WORD lineControl);
SI_STATUS SI_SetBaudRate(SI_HANDLE handle, DWORD baudRate);
SI_STATUS SI_Write(SI_HANDLE handle, const void *buffer, DWORD bytesToWrite, DWORD *bytesWritten);
SI_STATUS SI_Read(SI_HANDLE handle, void *buffer, DWORD bytesToRead, DWORD *bytesReturned);
// How many received bytes wait to be read, without reading them.
SI_STATUS SI_CheckRXQueue(SI_HANDLE handle, DWORD *numBytesInQueue, DWORD *queueStatus);
