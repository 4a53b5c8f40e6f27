// A file in memory that the loaders can open by name, so that each fuzz input costs no disk I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

class MemFile {
public:
    MemFile() {
        fd_ = ::memfd_create("tarnwick-fuzz", 0);
        if (fd_ < 0)
            std::abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemFile() { ::close(fd_); }
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;

    // Replaces the whole content.
    void Set(const std::uint8_t *data, std::size_t size) {
        if (::ftruncate(fd_, 0) != 0)
            std::abort();
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0)
                std::abort();
            done += static_cast<std::size_t>(n);
        }
    }
    void Set(const std::string &text) {
        Set(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    }

    const std::string &Path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// Stops the run on a broken property; libFuzzer saves the input that did it.
#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                    \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)
