// What the serial backends share: the list of bridge ports with their product strings, the one port a
// setting names, and the table of open handles. A backend says only how to list, open and close.
#pragma once

#include "Bridge.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A port as a listing found it.
struct ListedPort {
    std::string name; // what is opened: a device path, "COM5", a library's device
    std::string description;
    std::string serialNumber;
    std::optional<std::uint16_t> vendorId, productId;
};

class PortListBackend : public BridgeBackend {
public:
    // A port while it is open; the backend's own kind holds its system handle and frees it when destroyed.
    struct OpenPort {
        virtual ~OpenPort() = default;
        std::string name;
    };

    SI_STATUS GetNumDevices(DWORD *numDevices) override;
    SI_STATUS GetProductString(DWORD deviceNum, char *productString, DWORD options) override;
    SI_STATUS Open(DWORD deviceNum, SI_HANDLE *handle) override;
    SI_STATUS Close(SI_HANDLE handle) override;
    std::string LastOpenError() const override { return lastOpenError_; }
    void SetNamedPort(const std::string &name) override;
    // The board behind the port the update's first open reaches is the update's: a later open that finds
    // another board there (BoardBehind differs: it was swapped under the same name) fails as a pulled
    // cable would, so that no byte of this update reaches the other board.
    void BeginUpdate() override {
        pinned_.reset();
        pinPending_ = true;
    }
    // Whether handle is one of this backend's open ports.
    bool Owns(SI_HANDLE handle) const { return open_.count(reinterpret_cast<std::uintptr_t>(handle)) > 0; }
    // The name of the port an open handle stands for; empty for any other handle.
    std::string NameOf(SI_HANDLE handle) const {
        const OpenPort *port = Find<OpenPort>(handle);
        return port ? port->name : std::string();
    }

protected:
    // The bridges present now, in the order a search tries them.
    virtual std::vector<ListedPort> ListPorts() = 0;
    // The one port a setting names, as it is listed.
    virtual ListedPort NamedPort(const std::string &name) { return {name, name, {}, {}, {}}; }
    // Opens a listed port (index: its place in the list); on failure says why through OpenError.
    virtual std::unique_ptr<OpenPort> OpenListed(const ListedPort &port, DWORD index, SI_STATUS *status) = 0;
    // What tells the board behind a listed port from another plugged in its place (BridgeIdentity and
    // BridgePlugging); empty where nothing does.
    virtual std::string BoardBehind(const ListedPort &port) {
        (void)port;
        return {};
    }
    // Whether the board behind a listed port is still the one BoardBehind told: at every step's open of an
    // update. A backend may tell it for the one port alone, sooner than a look at every port would.
    virtual bool IsBoardBehind(const ListedPort &port, const std::string &board) {
        return BoardBehind(port) == board;
    }

    // The open port behind a handle, as the backend's own kind; nullptr for an unknown or closed handle.
    template <class Port> Port *Find(SI_HANDLE handle) const {
        const auto it = open_.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == open_.end() ? nullptr : static_cast<Port *>(it->second.get());
    }
    void OpenError(const std::string &text) { lastOpenError_ = text; }
    const std::string &NamedPortSetting() const { return namedPort_; }

private:
    const ListedPort *Entry(DWORD deviceNum);
    void Refresh();

    std::string namedPort_;
    std::vector<ListedPort> ports_; // as of the last listing; indices refer to it
    bool listed_ = false;
    std::map<std::uintptr_t, std::unique_ptr<OpenPort>> open_;
    std::string lastOpenError_;
    std::optional<std::string> pinned_; // the update's board, once its first open found it
    bool pinPending_ = false;
};
