/*
 * Turns a device index into an open port, and that port into a handle. Indices are resolved
 * through Entry against the last listing, which Refresh fills from ListPorts or from the one named
 * port. GetNumDevices lists afresh, so it can change what an index means; GetProductString and
 * Open list only when no listing is current. Open stores the port in open_, where Close looks it
 * up.
 */
#include "PortList.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {
// Handles are tokens, never reused and unique in the process, so a stale one is always recognised as
// closed, and a handle tells which of several backends opened it.
std::atomic<std::uintptr_t> nextHandle{1};
} // namespace

SI_STATUS PortListBackend::GetNumDevices(DWORD *numDevices) {
    Refresh();
    *numDevices = static_cast<DWORD>(ports_.size());
    return SI_SUCCESS;
}

SI_STATUS PortListBackend::GetProductString(DWORD deviceNum, char *productString, DWORD options) {
    const ListedPort *entry = Entry(deviceNum);
    if (!entry)
        return SI_DEVICE_NOT_FOUND;
    const std::string *text = nullptr;
    switch (options) {
    case SI_RETURN_SERIAL_NUMBER:
        text = &entry->serialNumber;
        break;
    case SI_RETURN_DESCRIPTION:
        text = &entry->description;
        break;
    case SI_RETURN_LINK_NAME:
        text = &entry->name;
        break;
    default:
        return SI_INVALID_PARAMETER;
    }
    // At most 255 bytes are copied, leaving room for the terminator: a 300-byte text fills a
    // 256-byte buffer exactly.
    const std::size_t n = std::min<std::size_t>(text->size(), SI_MAX_DEVICE_STRLEN - 1);
    std::memcpy(productString, text->data(), n);
    productString[n] = '\0';
    return SI_SUCCESS;
}

SI_STATUS PortListBackend::Open(DWORD deviceNum, SI_HANDLE *handle) {
    lastOpenError_.clear();
    const ListedPort *entry = Entry(deviceNum);
    if (!entry) {
        lastOpenError_ = "no serial bridge at index " + std::to_string(deviceNum);
        return SI_DEVICE_NOT_FOUND;
    }
    const std::string board = pinPending_ ? BoardBehind(*entry) : std::string();
    // An empty pinned_ means nothing identified the first board, so later opens go unchecked.
    if (!pinPending_ && pinned_ && !pinned_->empty() && !IsBoardBehind(*entry, *pinned_)) {
        lastOpenError_ = entry->name + ": another board is there now; the one being updated was unplugged";
        return SI_DEVICE_NOT_FOUND;
    }
    SI_STATUS status = SI_SUCCESS;
    std::unique_ptr<OpenPort> port = OpenListed(*entry, deviceNum, &status);
    if (!port)
        return status == SI_SUCCESS ? SI_DEVICE_IO_FAILED : status;
    // Pinning waits for a successful open: after a failed one pinPending_ stays set, and the next
    // attempt picks the board.
    if (pinPending_) {
        pinned_ = board;
        pinPending_ = false;
    }
    port->name = entry->name;
    // Counting from 1 keeps the first handle from being null, which the SI_ functions refuse.
    const std::uintptr_t id = nextHandle++;
    open_.emplace(id, std::move(port));
    *handle = reinterpret_cast<SI_HANDLE>(id);
    return SI_SUCCESS;
}

SI_STATUS PortListBackend::Close(SI_HANDLE handle) {
    const auto it = open_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == open_.end())
        return SI_INVALID_HANDLE;
    open_.erase(it);
    return SI_SUCCESS;
}

void PortListBackend::SetNamedPort(const std::string &name) {
    namedPort_ = name;
    listed_ = false;
}

void PortListBackend::Refresh() {
    listed_ = true;
    ports_ = namedPort_.empty() ? ListPorts() : std::vector<ListedPort>{NamedPort(namedPort_)};
}

// The pointer goes into ports_ and holds only until the next Refresh replaces that vector.
const ListedPort *PortListBackend::Entry(DWORD deviceNum) {
    if (!listed_)
        Refresh();
    return deviceNum < ports_.size() ? &ports_[deviceNum] : nullptr;
}
