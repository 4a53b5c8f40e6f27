// The functions of the bridge vendor's USB library (SiUSBXp.dll, USBXpress) that the program loads at
// run time, declared as the library's programmer's guide gives them: each returns a status whose low
// byte is 0 on success, and all are __stdcall (WINAPI) on 32-bit Windows. Read and Write take a last
// OVERLAPPED pointer; null makes them synchronous, bounded by the library's timeouts.
#pragma once

#include <windows.h>

namespace siusbxp {

using Status = int;

using GetNumDevicesFn = Status(WINAPI *)(LPDWORD numDevices);
using GetProductStringFn = Status(WINAPI *)(DWORD deviceNum, LPVOID deviceString, DWORD flags);
using OpenFn = Status(WINAPI *)(DWORD deviceNum, HANDLE *handle);
using CloseFn = Status(WINAPI *)(HANDLE handle);
using ReadFn = Status(WINAPI *)(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesReturned,
                                OVERLAPPED *overlapped);
using WriteFn = Status(WINAPI *)(HANDLE handle, LPVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                                 OVERLAPPED *overlapped);
// In milliseconds, for every device of the process; the library's default is 1000 for both.
using SetTimeoutsFn = Status(WINAPI *)(DWORD readTimeout, DWORD writeTimeout);
using CheckRXQueueFn = Status(WINAPI *)(HANDLE handle, LPDWORD numBytesInQueue, LPDWORD queueStatus);
using SetBaudRateFn = Status(WINAPI *)(HANDLE handle, DWORD baudRate);
using SetLineControlFn = Status(WINAPI *)(HANDLE handle, WORD lineControl);

// Options of GetProductString beyond those of USBXpress.h: the USB ids as hexadecimal text.
constexpr DWORD ReturnVid = 0x03;
constexpr DWORD ReturnPid = 0x04;

} // namespace siusbxp
