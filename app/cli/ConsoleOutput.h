// tarnwick-cli's standard output and error, written by a thread of their own: a reader that stops reading
// (a pipe nobody drains, a terminal stopped with Ctrl-S) never holds the loop the boards run on. What the
// reader cannot take waits in a bounded buffer; beyond it, whole writes are dropped and counted, and the
// number of lines dropped is said once the output flows again, or at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace console {

// How much output may wait for a reader.
inline constexpr std::size_t BufferBytes = 256 * 1024;

// Never waits: the text (with its line ends, if any) goes after everything written before it, to
// standard error or output.
void Write(bool error, std::string text);
inline void Out(std::string text) { Write(false, std::move(text)); }
inline void Err(std::string text) { Write(true, std::move(text)); }

// At the end: waits up to wait for what is buffered to be written, or until stop() holds (asked every
// 50 ms). Lines dropped and not yet said are said on standard error first. False when some output was
// never written.
bool Flush(std::chrono::milliseconds wait, const std::function<bool()> &stop = {});

// Lines dropped so far, said or not; for tests.
std::size_t Dropped();

// Where the writes go: the system's standard streams by default; a test puts a stalling reader here.
// Called only by the writer thread.
void SetSink(std::function<bool(bool error, const std::string &text)> sink);

} // namespace console
