/*
 * Answers the host's bridge calls from emulated boards held in memory. A call finds its Slot by
 * list position through Listed or by handle through Find, then moves bytes to or from that slot's
 * board at the time now_ reports, leaving traces in log_ and in the slot's record. Slots and
 * handles are added but not removed while the bridge lives, so the pointers between them stay
 * good. A plug count kept in both tells a handle opened before a replug from a current one.
 */
#include "EmulatorBridge.h"

#include "Protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

struct EmulatorBridge::Slot {
    EmulatedDevice options;
    BoardEmulator board;
    DeviceRecord record;
    std::size_t index;
    bool open = false;
    int plugs = 0; // times plugged in again; a handle from an earlier time is dead
};

struct EmulatorBridge::Handle {
    Slot *slot;
    int plug;
    bool open = true;
    // A handle dies in two ways: its board is disconnected now, or has been plugged in again
    // since. Opened at count 0, it stays dead once Plug raises the slot's count to 1.
    bool Dead() const { return slot->board.Dropped() || plug != slot->plugs; }
};

namespace {

std::string Hex(std::span<const std::uint8_t> bytes) {
    // The final character of AnswerHexText's result is cut off for the log; the test is needed
    // because pop_back on an empty string is undefined.
    std::string text = AnswerHexText(bytes);
    if (!text.empty())
        text.pop_back();
    return text;
}

} // namespace

EmulatorBridge::EmulatorBridge(std::function<std::int64_t()> nowMs) : now_(std::move(nowMs)) {}

EmulatorBridge::~EmulatorBridge() = default;

std::size_t EmulatorBridge::AddDevice(EmulatedDevice device) {
    const std::size_t index = devices_.size();
    // Built before device is moved from. The board keeps its own copy of the configuration, so
    // later changes to Device(index).board do not reach it; use Board(index) for those.
    BoardEmulator board(device.board);
    devices_.push_back(std::make_unique<Slot>(Slot{std::move(device), std::move(board), {}, index}));
    return index;
}

EmulatedDevice &EmulatorBridge::Device(std::size_t index) {
    return devices_.at(index)->options;
}

BoardEmulator &EmulatorBridge::Board(std::size_t index) {
    return devices_.at(index)->board;
}

const EmulatorBridge::DeviceRecord &EmulatorBridge::Record(std::size_t index) const {
    return devices_.at(index)->record;
}

std::vector<std::uint8_t> EmulatorBridge::Written(std::size_t index) const {
    std::vector<std::uint8_t> all;
    for (const Chunk &chunk : devices_.at(index)->record.writes)
        all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
    return all;
}

bool EmulatorBridge::IsOpen(std::size_t index) const {
    return devices_.at(index)->open;
}

void EmulatorBridge::Unplug(std::size_t index) {
    Slot &slot = *devices_.at(index);
    log_.push_back("Unplug " + std::to_string(index));
    slot.board.Unplug();
}

void EmulatorBridge::Plug(std::size_t index) {
    Slot &slot = *devices_.at(index);
    log_.push_back("Plug " + std::to_string(index));
    // Plugging in a connected board is logged but changes nothing, so its open handle lives on.
    if (!slot.board.Dropped())
        return;
    slot.board.Plug();
    ++slot.plugs;
    // Frees the port even if the old handle was not closed, so the host can open the device again.
    slot.open = false;
}

// Counts connected boards only. With board 0 of three dropped, deviceNum 1 means the slot with
// index 2, just as GetNumDevices then reports two.
EmulatorBridge::Slot *EmulatorBridge::Listed(DWORD deviceNum) {
    DWORD i = 0;
    for (const auto &slot : devices_) {
        if (slot->board.Dropped())
            continue;
        if (i++ == deviceNum)
            return slot.get();
    }
    return nullptr;
}

EmulatorBridge::Handle *EmulatorBridge::Find(SI_HANDLE handle) {
    for (const auto &h : handles_) {
        // Compares addresses without following the caller's pointer. A closed handle keeps its
        // entry, so its address is not given to a new one and a second Close is reported as
        // invalid.
        if (h.get() == handle)
            return h->open ? h.get() : nullptr;
    }
    return nullptr;
}

SI_STATUS EmulatorBridge::GetNumDevices(DWORD *numDevices) {
    if (failDeviceCount) {
        log_.push_back("GetNumDevices failed");
        return SI_GLOBAL_DATA_ERROR;
    }
    *numDevices = static_cast<DWORD>(std::count_if(devices_.begin(), devices_.end(),
                                                   [](const auto &slot) { return !slot->board.Dropped(); }));
    log_.push_back("GetNumDevices " + std::to_string(*numDevices));
    return SI_SUCCESS;
}

SI_STATUS EmulatorBridge::GetProductString(DWORD deviceNum, char *productString, DWORD options) {
    Slot *slot = Listed(deviceNum);
    log_.push_back("GetProductString " + std::to_string(deviceNum));
    if (!slot)
        return SI_DEVICE_NOT_FOUND;
    ++slot->record.productStrings;
    // Any option other than the description gets a name built from the fixed index, which stays
    // the same when list positions shift.
    std::string text =
        options == SI_RETURN_DESCRIPTION ? slot->options.product : "emulated-" + std::to_string(slot->index);
    // Leaves room for the terminating zero, so the caller's buffer needs at most
    // SI_MAX_DEVICE_STRLEN bytes.
    text.resize(std::min<std::size_t>(text.size(), SI_MAX_DEVICE_STRLEN - 1));
    std::memcpy(productString, text.c_str(), text.size() + 1);
    return SI_SUCCESS;
}

SI_STATUS EmulatorBridge::Open(DWORD deviceNum, SI_HANDLE *handle) {
    lastOpenError_.clear();
    Slot *slot = Listed(deviceNum);
    if (!slot) {
        log_.push_back("Open " + std::to_string(deviceNum) + " failed");
        lastOpenError_ = "no such device";
        return SI_DEVICE_NOT_FOUND;
    }
    if (slot->options.failOpen || slot->open) {
        log_.push_back("Open " + std::to_string(slot->index) + " failed");
        ++slot->record.failedOpens;
        // Busy wins when both reasons hold, whatever openError says.
        lastOpenError_ =
            slot->open ? "device busy; another program has the port open" : slot->options.openError;
        return SI_DEVICE_IO_FAILED;
    }
    log_.push_back("Open " + std::to_string(slot->index));
    ++slot->record.opens;
    slot->open = true;
    slot->board.DiscardBefore(now_());
    handles_.push_back(std::make_unique<Handle>(Handle{slot, slot->plugs}));
    *handle = handles_.back().get();
    return SI_SUCCESS;
}

SI_STATUS EmulatorBridge::Close(SI_HANDLE handle) {
    Handle *h = Find(handle);
    if (!h) {
        log_.push_back("Close invalid");
        return SI_INVALID_HANDLE;
    }
    log_.push_back("Close " + std::to_string(h->slot->index));
    h->open = false;
    // Closing a handle from before a replug must not free the port, which a newer handle may hold
    // by now.
    if (h->plug == h->slot->plugs)
        h->slot->open = false;
    ++h->slot->record.closes;
    return SI_SUCCESS;
}

SI_STATUS EmulatorBridge::SetLineControl(SI_HANDLE handle, WORD lineControl) {
    Handle *h = Find(handle);
    if (!h)
        return SI_INVALID_HANDLE;
    char word[8];
    std::snprintf(word, sizeof word, "0x%04X", lineControl);
    log_.push_back("SetLineControl " + std::to_string(h->slot->index) + " " + word);
    // Recorded before the configured failure is returned, so a test sees the refused value too.
    h->slot->record.lineControls.push_back(lineControl);
    return h->slot->options.failLineControl ? SI_INVALID_PARAMETER : SI_SUCCESS;
}

SI_STATUS EmulatorBridge::SetBaudRate(SI_HANDLE handle, DWORD baudRate) {
    Handle *h = Find(handle);
    if (!h)
        return SI_INVALID_HANDLE;
    log_.push_back("SetBaudRate " + std::to_string(h->slot->index) + " " + std::to_string(baudRate));
    h->slot->record.baudRates.push_back(baudRate);
    return h->slot->options.failBaudRate ? SI_INVALID_PARAMETER : SI_SUCCESS;
}

SI_STATUS EmulatorBridge::Write(SI_HANDLE handle, const void *buffer, DWORD bytesToWrite,
                                DWORD *bytesWritten) {
    Handle *h = Find(handle);
    if (!h)
        return SI_INVALID_HANDLE;
    const auto *bytes = static_cast<const std::uint8_t *>(buffer);
    std::vector<std::uint8_t> data(bytes, bytes + bytesToWrite);
    const std::int64_t now = now_();
    log_.push_back("Write " + std::to_string(h->slot->index) + (data.empty() ? "" : " " + Hex(data)) +
                   (h->Dead() ? " failed" : ""));
    // A failed write appears in the log but not in record.writes, so Written returns only bytes
    // that were handed to the board.
    if (h->Dead())
        return SI_WRITE_ERROR;
    // Comes before data is moved into the record. If this very write makes the board drop the
    // connection, it still succeeds; the next one fails.
    h->slot->board.Receive(data, now);
    h->slot->record.writes.push_back({now, std::move(data)});
    *bytesWritten = bytesToWrite;
    return SI_SUCCESS;
}

SI_STATUS EmulatorBridge::CheckRXQueue(SI_HANDLE handle, DWORD *numBytesInQueue) {
    Handle *h = Find(handle);
    if (!h)
        return SI_INVALID_HANDLE;
    if (h->slot->board.Dropped())
        return SI_READ_ERROR;
    *numBytesInQueue = static_cast<DWORD>(h->slot->board.CountDue(now_()));
    return SI_SUCCESS;
}

SI_STATUS EmulatorBridge::Read(SI_HANDLE handle, void *buffer, DWORD bytesToRead, DWORD *bytesReturned) {
    Handle *h = Find(handle);
    if (!h)
        return SI_INVALID_HANDLE;
    const std::int64_t now = now_();
    if (h->Dead()) {
        log_.push_back("Read " + std::to_string(h->slot->index) + " failed");
        return SI_READ_ERROR;
    }
    std::vector<std::uint8_t> data;
    // Bytes beyond bytesToRead stay queued in the board for the next Read.
    for (const BoardEmulator::TimedByte &b : h->slot->board.TakeDue(now, bytesToRead))
        data.push_back(b.value);
    std::copy(data.begin(), data.end(), static_cast<std::uint8_t *>(buffer));
    *bytesReturned = static_cast<DWORD>(data.size());
    log_.push_back("Read " + std::to_string(h->slot->index) + (data.empty() ? "" : " " + Hex(data)));
    h->slot->record.reads.push_back({now, std::move(data)});
    return SI_SUCCESS;
}
