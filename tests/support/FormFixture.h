// A window on the test host, with emulated bridges behind the SI_ functions and a scratch folder as
// its working directory.
#pragma once

#include "EmulatorBridge.h"
#include "TestHost.h"
#include "UTarnwick.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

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
        fs::remove_all(dir);
        fs::create_directories(dir);
        host.Cwd = dir.string();
        SetBridgeBackend(&bridge);
    }
    void TearDown() override {
        form.reset();
        SetBridgeBackend(nullptr);
        fs::remove_all(dir);
    }

    // Builds the window and runs its creation, as the program's start does.
    TForm1 &Create() {
        form = std::make_unique<TForm1>(host);
        form->FormCreate();
        return *form;
    }

    fs::path WriteFile(const std::string &name, const std::string &content) {
        fs::path path = dir / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    fs::path WriteFile(const std::string &name, const std::vector<std::uint8_t> &bytes) {
        return WriteFile(name, std::string(bytes.begin(), bytes.end()));
    }
    std::string ReadFile(const fs::path &path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Intel HEX text of data placed from address 0: 16-byte data records and an end-of-file record.
    static std::string MakeHex(const std::vector<std::uint8_t> &data, std::uint16_t start = 0) {
        static const char digits[] = "0123456789ABCDEF";
        auto hex2 = [](std::string &out, unsigned v) {
            out += digits[(v >> 4) & 0xF];
            out += digits[v & 0xF];
        };
        std::string text;
        for (std::size_t pos = 0; pos < data.size(); pos += 16) {
            const std::size_t n = std::min<std::size_t>(16, data.size() - pos);
            const unsigned address = start + static_cast<unsigned>(pos);
            unsigned sum = static_cast<unsigned>(n) + (address >> 8) + (address & 0xFF);
            text += ':';
            hex2(text, static_cast<unsigned>(n));
            hex2(text, address >> 8);
            hex2(text, address & 0xFF);
            hex2(text, 0);
            for (std::size_t k = 0; k < n; ++k) {
                hex2(text, data[pos + k]);
                sum += data[pos + k];
            }
            hex2(text, (0x100 - (sum & 0xFF)) & 0xFF);
            text += "\r\n";
        }
        return text + ":00000001FF\r\n";
    }

    // Some firmware-like bytes: no long runs of 0xFF, so no page counts as blank.
    static std::vector<std::uint8_t> Firmware(std::size_t size, unsigned seed = 1) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>((i * 7 + seed * 13 + (i >> 8)) % 251);
        return bytes;
    }
};
