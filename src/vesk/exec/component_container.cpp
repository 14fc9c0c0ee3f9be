/*
 * Keeps type-erased registrations and live instances keyed by type_index behind one recursive
 * mutex, which lets a factory running inside getErased call back into it on the same thread. The
 * public templates funnel into registerErased and getErased; stop() takes the instance list away
 * under the lock and disposes outside it. Once the state is STOPPED, registration, lookup and
 * start throw IllegalState, while a further stop() returns at once.
 */
#include "vesk/exec/component_container.hpp"

#include <algorithm>

#include "vesk/support/errors.hpp"

namespace vesk::exec {

ComponentContainer::ComponentContainer() : ComponentContainer(Settings{}) {}

ComponentContainer::ComponentContainer(Settings settings) : settings_(std::move(settings)) {}

ComponentContainer::~ComponentContainer() {
    try {
        stop();
    } catch (...) {
        // A failure to dispose was reported by an explicit stop() if anyone cared.
    }
}

void ComponentContainer::registerErased(std::type_index type,
                                        std::function<std::shared_ptr<void>(ComponentContainer&)> create,
                                        std::function<void(void*)> dispose) {
    std::lock_guard lock(mutex_);
    if (state_ == State::STOPPED) throw support::IllegalState("component container has stopped");
    // Registering a type again replaces its factory and disposer; an instance already made stays
    // in use and later meets the new disposer.
    registrations_[type] = Registration{std::move(create), std::move(dispose)};
}

void* ComponentContainer::getErased(std::type_index type) {
    std::lock_guard lock(mutex_);
    if (state_ == State::STOPPED) throw support::IllegalState("component container has stopped");
    for (const auto& instance : instances_) {
        if (instance.type == type) return instance.object.get();
    }
    auto registration = registrations_.find(type);
    if (registration == registrations_.end()) {
        throw support::IllegalState(std::string("No component registered for ") + type.name());
    }
    // creating_ holds the types under construction: if A's factory asks for B and B's asks for A,
    // the second A is caught here before it can recurse without end.
    if (std::find(creating_.begin(), creating_.end(), type) != creating_.end()) {
        throw support::IllegalState(std::string("Circular component dependency at ") + type.name());
    }
    creating_.push_back(type);
    std::shared_ptr<void> object;
    try {
        object = registration->second.create(*this);
    } catch (...) {
        creating_.pop_back();
        throw;
    }
    creating_.pop_back();
    // Recorded only after the factory returns, so whatever it asked for stands earlier in the list
    // and is disposed of later.
    instances_.push_back(Instance{type, object});
    return object.get();
}

void ComponentContainer::start() {
    std::lock_guard lock(mutex_);
    if (state_ == State::STOPPED) throw support::IllegalState("component container has stopped");
    state_ = State::RUNNING;
}

bool ComponentContainer::isRunning() const {
    std::lock_guard lock(mutex_);
    return state_ == State::RUNNING;
}

void ComponentContainer::stop() {
    std::vector<Instance> instances;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::STOPPED) return;
        // Set before any disposer runs, so a disposer that calls get() meets IllegalState and
        // creates nothing new.
        state_ = State::STOPPED;
        instances.swap(instances_);
    }
    std::exception_ptr first;
    while (!instances.empty()) {
        Instance instance = std::move(instances.back());
        instances.pop_back();
        // This lookup runs without the lock; registerErased has refused changes to the map since
        // STOPPED was set.
        auto registration = registrations_.find(instance.type);
        try {
            if (registration != registrations_.end() && registration->second.dispose) {
                registration->second.dispose(instance.object.get());
            }
        } catch (...) {
            if (!first) first = std::current_exception();
        }
        instance.object.reset();
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace vesk::exec
