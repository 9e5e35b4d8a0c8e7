#pragma once
// Writers of a firmware image. They report progress through a non-owning
// observer of the Updater's state, which may already be gone.

#include <atomic>
#include <memory>

#include "updater_state.h"

class LocalUpdaterI {
public:
    explicit LocalUpdaterI(std::weak_ptr<std::atomic<UpdaterState>> state) : state(std::move(state)) {}
    virtual ~LocalUpdaterI() = default;
    virtual int erase() = 0;
    virtual int write() = 0;
    virtual int update() = 0;

    void setState(UpdaterState value)
    {
        if (auto s = state.lock())
            s->store(value);
    }

protected:
    std::weak_ptr<std::atomic<UpdaterState>> state;
};
