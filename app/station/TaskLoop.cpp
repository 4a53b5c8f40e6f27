/*
 * Keeps an owner's number registered while it lives; erasing it first makes Runs() refuse its
 * remaining tasks.
 */
#include "TaskLoop.h"

TaskLoop::Tasks::Tasks(TaskLoop &loop) : loop_(loop), owner_(++loop.lastOwner_) {
    loop_.owners_.insert(owner_);
}

TaskLoop::Tasks::~Tasks() {
    loop_.owners_.erase(owner_);
    loop_.Dropped(owner_);
}
