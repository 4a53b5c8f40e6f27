// A thread's sleep that a signal handler or another thread can cut short: what the console's loop does
// between its timers.
#pragma once

#include <chrono>

// Makes the wake-up ready; call once before a signal handler or another thread may use WakeSleeper.
void PrepareSleeper();
// Wakes the sleeping thread, or makes its next sleep return at once. Safe in a signal handler and from
// any thread.
void WakeSleeper();
// Sleeps until timeout has passed (rounded up to whole milliseconds) or WakeSleeper was called.
void SleepUntilWoken(std::chrono::microseconds timeout);

// A dispatcher that must run while the thread sleeps (Qt's, whose notifiers take in what arrives on a
// serial port) takes the sleep over. It returns once timeoutMs have passed or wakeDescriptor has become
// readable, and then calls DrainWakeups. The descriptor is a pipe's reading end; Windows has none (-1).
using DispatcherSleep = void (*)(int timeoutMs, int wakeDescriptor);
void SetDispatcherSleep(DispatcherSleep sleep);
void DrainWakeups();

// Each system's own part of the sleep: the wait itself, and the descriptor a dispatcher waits on.
void WaitForWakeup(int timeoutMs);
int WakeDescriptor();
