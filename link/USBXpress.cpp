// The SI_ functions hand every call to a backend in place; they only guard the out-pointers,
// so that no backend has to.
#include "Bridge.h"

#include <algorithm>
#include <cctype>

namespace {
// Not owned: nothing here deletes it, so whoever sets it must keep it alive while calls may still
// reach it.
BridgeBackend *replacement = nullptr;
}

// Case is ignored, so "COM" and "com" both give BridgeWay::Com. The match is on the whole text,
// without trimming, and an unknown word leaves way unchanged.
bool ParseBridgeWay(const std::string &text, BridgeWay *way) {
    std::string lower = text;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "auto")
        *way = BridgeWay::Auto;
    else if (lower == "library")
        *way = BridgeWay::Library;
    else if (lower == "com")
        *way = BridgeWay::Com;
    else
        return false;
    return true;
}

// Passing nullptr brings SerialBridge() back.
void SetBridgeBackend(BridgeBackend *backend) {
    replacement = backend;
}

// Two blanks separate the parts. Port "COM5" with serial "0001", no place, checked and not refused
// gives "COM5  serial 0001  may be opened".
std::string BridgeSeenLine(const BridgeSeen &seen) {
    std::string line =
        seen.port + "  " + (seen.serial.empty() ? std::string("no serial number") : "serial " + seen.serial);
    if (!seen.place.empty())
        line += "  " + seen.place;
    // An unchecked port gets no verdict at all, since an empty refusal alone would read as
    // permission.
    if (seen.checked)
        line += seen.refusal.empty() ? "  may be opened" : "  cannot be opened: " + seen.refusal;
    return line;
}

// Looked up afresh on each call, so a replacement takes effect at once, also for handles opened
// earlier: those then go to a backend that did not issue them.
BridgeBackend &CurrentBridgeBackend() {
    return replacement ? *replacement : SerialBridge();
}

SI_STATUS SI_GetNumDevices(BridgeBackend &bridge, DWORD *numDevices) {
    if (!numDevices)
        return SI_INVALID_PARAMETER;
    *numDevices = 0;
    // The count was zeroed first, so a backend that fails without writing it leaves the caller
    // with no devices rather than a stale number.
    return bridge.GetNumDevices(numDevices);
}

SI_STATUS SI_GetProductString(BridgeBackend &bridge, DWORD deviceNum, char *productString, DWORD options) {
    if (!productString)
        return SI_INVALID_PARAMETER;
    // An empty string stands ready for the backend's failure paths; PortListBackend, for one,
    // returns without touching the buffer when the index or option is unknown.
    productString[0] = '\0';
    return bridge.GetProductString(deviceNum, productString, options);
}

SI_STATUS SI_Open(BridgeBackend &bridge, DWORD deviceNum, SI_HANDLE *handle) {
    if (!handle)
        return SI_INVALID_PARAMETER;
    return bridge.Open(deviceNum, handle);
}

SI_STATUS SI_Close(BridgeBackend &bridge, SI_HANDLE handle) {
    // Only null is caught here. A closed or foreign handle passes through, and recognising it is
    // the backend's task.
    if (!handle)
        return SI_INVALID_HANDLE;
    return bridge.Close(handle);
}

SI_STATUS SI_SetLineControl(BridgeBackend &bridge, SI_HANDLE handle, WORD lineControl) {
    if (!handle)
        return SI_INVALID_HANDLE;
    return bridge.SetLineControl(handle, lineControl);
}

SI_STATUS SI_SetBaudRate(BridgeBackend &bridge, SI_HANDLE handle, DWORD baudRate) {
    if (!handle)
        return SI_INVALID_HANDLE;
    return bridge.SetBaudRate(handle, baudRate);
}

SI_STATUS SI_Write(BridgeBackend &bridge, SI_HANDLE handle, const void *buffer, DWORD bytesToWrite,
                   DWORD *bytesWritten) {
    // The count pointer is checked before the handle, so that the count can be zeroed before any
    // later refusal: a caller reading it after a failure sees 0 bytes written.
    if (!bytesWritten)
        return SI_INVALID_PARAMETER;
    *bytesWritten = 0;
    if (!handle)
        return SI_INVALID_HANDLE;
    // A null buffer is accepted for a length of 0, and such a call still reaches the backend.
    if (!buffer && bytesToWrite > 0)
        return SI_INVALID_PARAMETER;
    return bridge.Write(handle, buffer, bytesToWrite, bytesWritten);
}

SI_STATUS SI_Read(BridgeBackend &bridge, SI_HANDLE handle, void *buffer, DWORD bytesToRead,
                  DWORD *bytesReturned) {
    if (!bytesReturned)
        return SI_INVALID_PARAMETER;
    *bytesReturned = 0;
    if (!handle)
        return SI_INVALID_HANDLE;
    if (!buffer && bytesToRead > 0)
        return SI_INVALID_PARAMETER;
    return bridge.Read(handle, buffer, bytesToRead, bytesReturned);
}

SI_STATUS SI_CheckRXQueue(BridgeBackend &bridge, SI_HANDLE handle, DWORD *numBytesInQueue,
                          DWORD *queueStatus) {
    // Both results are required, even from a caller interested in just one, and both are set to
    // the empty state before the handle is looked at.
    if (!numBytesInQueue || !queueStatus)
        return SI_INVALID_PARAMETER;
    *numBytesInQueue = 0;
    *queueStatus = SI_RX_EMPTY;
    if (!handle)
        return SI_INVALID_HANDLE;
    const SI_STATUS status = bridge.CheckRXQueue(handle, numBytesInQueue);
    // The queue state is derived from the count alone, since backends report no state of their
    // own. It does not depend on status, so callers must check the returned status separately.
    if (*numBytesInQueue > 0)
        *queueStatus = SI_RX_READY;
    return status;
}

// From here on, the forms without a bridge argument pick the current backend and pass on to the
// overloads above, which hold the argument checks.
SI_STATUS SI_GetNumDevices(DWORD *numDevices) {
    return SI_GetNumDevices(CurrentBridgeBackend(), numDevices);
}

SI_STATUS SI_GetProductString(DWORD deviceNum, char *productString, DWORD options) {
    return SI_GetProductString(CurrentBridgeBackend(), deviceNum, productString, options);
}

SI_STATUS SI_Open(DWORD deviceNum, SI_HANDLE *handle) {
    return SI_Open(CurrentBridgeBackend(), deviceNum, handle);
}

SI_STATUS SI_Close(SI_HANDLE handle) {
    return SI_Close(CurrentBridgeBackend(), handle);
}

SI_STATUS SI_SetLineControl(SI_HANDLE handle, WORD lineControl) {
    return SI_SetLineControl(CurrentBridgeBackend(), handle, lineControl);
}

SI_STATUS SI_SetBaudRate(SI_HANDLE handle, DWORD baudRate) {
    return SI_SetBaudRate(CurrentBridgeBackend(), handle, baudRate);
}

SI_STATUS SI_Write(SI_HANDLE handle, const void *buffer, DWORD bytesToWrite, DWORD *bytesWritten) {
    return SI_Write(CurrentBridgeBackend(), handle, buffer, bytesToWrite, bytesWritten);
}

SI_STATUS SI_Read(SI_HANDLE handle, void *buffer, DWORD bytesToRead, DWORD *bytesReturned) {
    return SI_Read(CurrentBridgeBackend(), handle, buffer, bytesToRead, bytesReturned);
}

SI_STATUS SI_CheckRXQueue(SI_HANDLE handle, DWORD *numBytesInQueue, DWORD *queueStatus) {
    return SI_CheckRXQueue(CurrentBridgeBackend(), handle, numBytesInQueue, queueStatus);
}
