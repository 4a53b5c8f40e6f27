// The station window on Windows: native controls over StationPanel. The firmware line and its button,
// the way of running, "Старт", one tile per slot, the counts and a hint. The tiles are drawn on the
// window's own timer a few times a second, never as bytes arrive: the boards' page windows come first.
#pragma once

#include "StationPanel.h"
#include "Win32TaskLoop.h"

#include <windows.h>

#include <string>
#include <vector>

class StationWindow {
public:
    static constexpr const wchar_t *ClassName = L"TarnwickStation";
    static constexpr const wchar_t *TileClassName = L"TarnwickTile";
    static constexpr const wchar_t *AreaClassName = L"TarnwickTiles";
    static constexpr const char *Caption = "Tarnwick Station";

    StationWindow(HINSTANCE instance, StationPanel &panel, Win32TaskLoop &loop);
    ~StationWindow();
    StationWindow(const StationWindow &) = delete;
    StationWindow &operator=(const StationWindow &) = delete;

    void Show();
    // The message loop; returns the station's exit code once the window is gone.
    int Run();
    HWND Handle() const { return window; }

private:
    struct Tile {
        HWND hwnd = nullptr;
        StationTile shown;
        bool drawn = false;
    };

    HINSTANCE instance;
    StationPanel &panel;
    Win32TaskLoop &loop;
    HWND window = nullptr;
    HWND firmwareLine = nullptr, choose = nullptr, allAtOnce = nullptr, continuous = nullptr, start = nullptr,
         lockLine = nullptr, counts = nullptr, hint = nullptr, trouble = nullptr;
    // The tiles' area: it scrolls where the screen's work area cannot hold every row.
    HWND area = nullptr;
    HWND tips = nullptr; // a tile's whole cause and the program's own words, under the mouse
    std::vector<Tile> tiles;
    // Tiles drawn again in one turn at most (all, when tiles were just made): the rest on the next turns,
    // the boards' timers between, as each tile's text and painting cost calls into the system that Wine
    // answers slowly (64 tiles at once held the window 60-80 ms; four take 5-10 ms).
    static constexpr std::size_t TilesPerTurn = 4;
    std::vector<StationTile> toDraw; // the panel's tiles as the last refresh took them, drawn in turns
    std::size_t nextTile = 0;        // where the next turn goes on
    bool tilesPosted = false;        // a turn for the tiles left is asked for
    int columns = 4, scrollTop = 0, contentHeight = 0;
    std::wstring tipText; // the tooltip shown now
    UINT dpi = 96;
    // Controls, names, the small lines, the result's words (read from a step away), the program's own
    // words, and "Старт".
    HFONT font = nullptr, bold = nullptr, big = nullptr, small = nullptr, result = nullptr, tiny = nullptr,
          startFont = nullptr;
    // A tile's parts, in pixels at the window's dpi: where each begins, from the fonts.
    struct TileRows {
        int name, port, words, help, detail, band, height;
    } rows{};
    int exitCode = 0;
    bool closed = false; // the panel's close has ended; the window goes
    bool startLostFocus = false; // "Старт" had the keyboard when a round greyed it
    HWND focusPutOn = nullptr;   // where the keyboard went then

    static LRESULT CALLBACK TileProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK AreaProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

    int Scale(int pixels) const { return MulDiv(pixels, static_cast<int>(dpi), 96); }
    HWND Control(const wchar_t *cls, DWORD style, int id);
    void MakeFonts();
    void Layout(bool resize);
    void MeasureTile();
    // Places the tiles in the area, scrolled by scrollTop, and sets its scroll bar.
    void PlaceTiles();
    void Scroll(int to);
    void Refresh();
    // Draws again up to TilesPerTurn tiles whose content changed since drawn, from the snapshot the last
    // refresh took; true when changed ones are left.
    bool DrawTiles();
    void Command(int id);
    void ChooseFirmware();
    void Close();
    // Stops the boards, writes the settings and destroys the window once they are written.
    void CloseNow();
    // Logoff or shutdown: closed now, and the counts written before Windows is answered.
    void EndSession();
    void PaintTile(HWND hwnd, HDC dc, const StationTile &tile);
};
