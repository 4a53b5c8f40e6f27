// Where SiUSBXp.dll is loaded from: the program's folder, then the system folder, never the current
// folder; with a loader that takes the folders to search and with one that refuses them, as a Windows 7
// without its 2011 loader update does (ERROR_INVALID_PARAMETER). The program is this test, alone in its
// folder; the stand-in library of the tests is copied where each case wants it, and removed again.
#include "LibraryBridge.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr DWORD SearchFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                              LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                              LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

HMODULE WINAPI RefusingSearchFlags(LPCWSTR name, HANDLE file, DWORD flags) {
    if (flags & SearchFlags) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return LoadLibraryExW(name, file, flags);
}

fs::path ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH * 4] = {};
    GetModuleFileNameW(module, path, MAX_PATH * 4);
    return path;
}

fs::path SystemFolder() {
    wchar_t path[MAX_PATH] = {};
    GetSystemDirectoryW(path, MAX_PATH);
    return path;
}

// A copy of the stand-in in a folder, for as long as it lives.
class Placed {
public:
    explicit Placed(const fs::path &folder) : path_(folder / "SiUSBXp.dll") {
        fs::copy_file(DOUBLE_DLL, path_, fs::copy_options::overwrite_existing);
    }
    ~Placed() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    Placed(const Placed &) = delete;
    Placed &operator=(const Placed &) = delete;
    const fs::path &Path() const { return path_; }

private:
    fs::path path_;
};

} // namespace

TEST(LibraryLoad, FromTheProgramsFolderThenTheSystemFolderNeverTheCurrentOne) {
    // The current folder always holds one.
    const fs::path current =
        fs::temp_directory_path() / ("tarnwick-load-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(current);
    const Placed inCurrent(current);
    const fs::path before = fs::current_path();
    fs::current_path(current);

    struct Case {
        const char *name;
        bool beside, inSystem;
    };
    const Case cases[] = {
        {"beside the program", true, false},
        {"in the system folder", false, true},
        {"in both", true, true},
        {"only in the current folder", false, false},
    };
    const std::pair<const char *, LoadLibraryExFn> loaders[] = {{"folders taken", LoadLibraryExW},
                                                                {"folders refused", RefusingSearchFlags}};
    for (const auto &[loaderName, loader] : loaders) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(loaderName) + ", " + c.name);
            std::unique_ptr<Placed> beside, inSystem;
            if (c.beside)
                beside = std::make_unique<Placed>(ModulePath(nullptr).parent_path());
            if (c.inSystem)
                inSystem = std::make_unique<Placed>(SystemFolder());
            SetLastError(0);
            const HMODULE module = LoadSiUsbXp(loader);
            const DWORD error = GetLastError();
            if (!c.beside && !c.inSystem) {
                EXPECT_EQ(module, nullptr) << ModulePath(module).string();
                EXPECT_EQ(error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
            } else {
                EXPECT_NE(module, nullptr) << "Windows error " << error;
                if (module) {
                    EXPECT_TRUE(fs::equivalent(ModulePath(module), (c.beside ? beside : inSystem)->Path()))
                        << ModulePath(module).string();
                }
            }
            // Unloaded, so that the next case loads afresh and the copies can go.
            if (module)
                FreeLibrary(module);
        }
    }
    fs::current_path(before);
}
