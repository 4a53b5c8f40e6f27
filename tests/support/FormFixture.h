// A window on the test host, with emulated bridges behind the SI_ functions and a scratch folder as
// its working directory.
#pragma once

#include "EmulatorBridge.h"
#include "FirmwareFiles.h"
#include "LineEnds.h"
#include "TestHost.h"
#include "UTarnwick.h"
#include "Utf8Path.h"

#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

#ifdef _WIN32
// Removes a folder and everything in it through the \\?\ form, which has no MAX_PATH limit; MinGW's
// std::filesystem::remove_all stops at that limit, and a test makes a path of 300 characters.
inline void RemoveTree(const std::wstring &path) {
    WIN32_FIND_DATAW found;
    const HANDLE list = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (list != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring child = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(list, &found));
        FindClose(list);
    }
    RemoveDirectoryW(path.c_str());
}
#endif

class FormFixture : public ::testing::Test {
public:
    TestHost host;
    EmulatorBridge bridge{[this] { return host.Now; }};
    std::unique_ptr<TForm1> form;
    fs::path dir;

    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string leaf = "tarnwick-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
                           std::to_string(::getpid());
        for (char &c : leaf)
            if (c == '/')
                c = '_';
        dir = fs::temp_directory_path() / leaf;
        RemoveDir();
        fs::create_directories(dir);
        host.Cwd = dir.string();
        SetBridgeBackend(&bridge);
    }
    void TearDown() override {
        form.reset();
        SetBridgeBackend(nullptr);
        RemoveDir();
    }
    void RemoveDir() {
#ifdef _WIN32
        RemoveTree(L"\\\\?\\" + dir.wstring());
#else
        fs::remove_all(dir);
#endif
    }

    // Builds the window and runs its creation, as the program's start does.
    TForm1 &Create() {
        form = std::make_unique<TForm1>(host);
        form->FormCreate();
        return *form;
    }

    fs::path WriteFile(const std::string &name, const std::string &content) {
        fs::path path = dir / Utf8Path(name);
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        Settled(path);
        return path;
    }
    fs::path WriteFile(const std::string &name, const std::vector<std::uint8_t> &bytes) {
        return WriteFile(name, std::string(bytes.begin(), bytes.end()));
    }
    std::string ReadFile(const fs::path &path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};
