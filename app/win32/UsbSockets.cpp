/*
 * Ties station slots to USB sockets by matching text. ListUsbPlaces asks Windows for each bridge's
 * port, location and location paths, and UsbPlaces keeps that list for a short while. PortInSocket
 * goes from a slot to a port and LocationOfPort goes back, both working on a list they are handed.
 * The two closures made at the end join matching to the cache, and share one list when given the
 * same UsbPlaces.
 */
#include "UsbSockets.h"
#include "BridgeComPorts.h"
#include "ComPortRules.h"
#include "PortName.h"
#include "Utf16.h"

#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <algorithm>

namespace {

const char Prefix[] = "usb:";

// Folds only A to Z, so the match does not depend on the locale; other bytes must be equal.
bool SameText(const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string Trimmed(std::string text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.back()))
        text.pop_back();
    std::size_t first = 0;
    while (first < text.size() && blank(text[first]))
        ++first;
    return text.substr(first);
}

// SetupAPI's text property, or a list of them (REG_MULTI_SZ).
std::vector<std::string> Texts(const wchar_t *buffer, DWORD type) {
    std::vector<std::string> texts;
    if (type == REG_SZ) {
        if (*buffer)
            texts.push_back(Utf8(buffer));
    } else if (type == REG_MULTI_SZ) {
        // Each step skips a text and its terminator; the empty text after the last one ends the
        // list.
        for (const wchar_t *p = buffer; *p; p += wcslen(p) + 1)
            texts.push_back(Utf8(p));
    }
    return texts;
}

std::vector<std::string> DeviceTexts(HDEVINFO set, SP_DEVINFO_DATA &device, DWORD property) {
    // The call may fill 4092 of the 4096 bytes, so the last two characters stay zero and Texts
    // stops even if the stored value lacks its terminators. A longer value fails the call and
    // counts as no texts.
    wchar_t buffer[2048] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE *>(buffer),
                                           sizeof buffer - 2 * sizeof(wchar_t), nullptr))
        return {};
    return Texts(buffer, type);
}

std::vector<std::string> NodeTexts(DEVINST node, ULONG property) {
    wchar_t buffer[2048] = {};
    ULONG type = 0, size = sizeof buffer - 2 * sizeof(wchar_t);
    if (CM_Get_DevNode_Registry_PropertyW(node, property, &type, buffer, &size, 0) != CR_SUCCESS)
        return {};
    return Texts(buffer, type);
}

bool IsPortLocation(const std::string &text) {
    return text.rfind("Port_#", 0) == 0;
}

} // namespace

bool IsUsbSlot(const std::string &name) {
    return name.size() >= 4 && SameText(name.substr(0, 4), Prefix);
}

std::string PortInSocket(const std::string &slot, const std::vector<UsbPlace> &places) {
    if (!IsUsbSlot(slot))
        return {};
    const std::string place = Trimmed(slot.substr(4));
    // A bare "usb:" must stop here, or it would equal the empty location of a bridge whose place
    // is unknown.
    if (place.empty())
        return {};
    // The first match wins, so where several ports share a socket the order of places decides.
    for (const UsbPlace &p : places) {
        if (SameText(p.location, place))
            return p.port;
        for (const std::string &path : p.paths)
            if (SameText(path, place))
                return p.port;
    }
    return {};
}

std::string LocationOfPort(const std::string &port, const std::vector<UsbPlace> &places) {
    const std::string identity = PortIdentity(port);
    for (const UsbPlace &p : places)
        if (PortIdentity(p.port) == identity)
            return !p.location.empty() ? p.location : p.paths.empty() ? std::string() : p.paths.front();
    return {};
}

std::vector<UsbPlace> ListUsbPlaces() {
    std::vector<UsbPlace> places;
    ForEachBridgeComPort([&](const BridgeComPort &bridge) {
        UsbPlace place;
        place.port = bridge.port;
        for (const std::string &text : DeviceTexts(bridge.set, bridge.device, SPDRP_LOCATION_INFORMATION))
            place.location = text;
        place.paths = DeviceTexts(bridge.set, bridge.device, SPDRP_LOCATION_PATHS);
        // A bridge of several ports is a USB device whose interfaces are the ports: the socket is the
        // parent's.
        DEVINST parent = 0;
        // The parent's location replaces the port's own only if it has the "Port_#" form. Its
        // paths go after the port's own, which keeps an own path at the front for LocationOfPort.
        if (!IsPortLocation(place.location) && CM_Get_Parent(&parent, bridge.device.DevInst, 0) == CR_SUCCESS) {
            for (const std::string &text : NodeTexts(parent, CM_DRP_LOCATION_INFORMATION))
                if (IsPortLocation(text))
                    place.location = text;
            for (const std::string &path : NodeTexts(parent, CM_DRP_LOCATION_PATHS))
                place.paths.push_back(path);
        }
        places.push_back(std::move(place));
    });
    // By number, COM9 comes before COM10, which plain text order would reverse.
    std::sort(places.begin(), places.end(), [](const UsbPlace &a, const UsbPlace &b) {
        const unsigned na = ComPortNumber(a.port), nb = ComPortNumber(b.port);
        return na != nb ? na < nb : a.port < b.port;
    });
    return places;
}

const std::vector<UsbPlace> &UsbPlaces::Now() {
    const auto now = std::chrono::steady_clock::now();
    // The flag forces the first listing whatever the clock reads. The returned reference is to the
    // cached list, which a later call may replace.
    if (!looked || now - lookedAt >= std::chrono::milliseconds(200)) {
        places = list();
        lookedAt = now;
        looked = true;
    }
    return places;
}

StationPorts UsbStationPorts(StationPorts base, std::shared_ptr<UsbPlaces> places) {
    // The presence check is copied into the closure, which therefore does not depend on base. A
    // slot not named by socket resolves to itself while present, otherwise to nothing.
    base.resolve = [places, present = base.present](const std::string &slot) -> std::string {
        if (IsUsbSlot(slot))
            return PortInSocket(slot, places->Now());
        return present(slot) ? slot : std::string();
    };
    return base;
}

std::function<std::string(const std::string &)> UsbLocations(std::shared_ptr<UsbPlaces> places) {
    return [places](const std::string &port) { return LocationOfPort(port, places->Now()); };
}
