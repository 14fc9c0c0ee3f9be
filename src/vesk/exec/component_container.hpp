// The component container, the composition root's one registry: each
// singleton is created once, on first use, from its registered factory, and
// disposed of in reverse order of creation when the container stops. Command
// objects are not held here: the command tree makes them per run from the
// singletons. Thread-safe; a factory may ask for other components.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace vesk::exec {

class ComponentContainer {
public:
    struct Settings {
        std::string environment = "cli";
        std::string httpServerHost = "127.0.0.1";
        // Prefix of the carried resources served as the static web page.
        std::string staticResourceLocation = "web";
    };

    template <class T>
    using Factory = std::function<std::unique_ptr<T>(ComponentContainer&)>;
    template <class T>
    using Disposer = std::function<void(T&)>;

    ComponentContainer();
    explicit ComponentContainer(Settings settings);
    ComponentContainer(const ComponentContainer&) = delete;
    ComponentContainer& operator=(const ComponentContainer&) = delete;
    // Stops the container when that was not done; failures are dropped here.
    ~ComponentContainer();

    const Settings& settings() const { return settings_; }

    // Registers the singleton of type T. `dispose` runs when the container
    // stops, before the object is destroyed, and may fail.
    template <class T>
    void registerSingleton(Factory<T> factory, Disposer<T> dispose = {}) {
        auto create = [factory = std::move(factory)](ComponentContainer& container) -> std::shared_ptr<void> {
            std::unique_ptr<T> object = factory(container);
            if (!object) throw std::logic_error(std::string("Component factory returned nothing: ") + typeid(T).name());
            return std::shared_ptr<T>(std::move(object));
        };
        std::function<void(void*)> disposeErased;
        if (dispose) disposeErased = [dispose = std::move(dispose)](void* object) { dispose(*static_cast<T*>(object)); };
        registerErased(std::type_index(typeid(T)), std::move(create), std::move(disposeErased));
    }

    // Makes `Interface` a second name of the singleton of `Implementation`:
    // both resolve to one object, which only the implementation's
    // registration creates and disposes of.
    template <class Interface, class Implementation>
    void registerAlias() {
        registerErased(
            std::type_index(typeid(Interface)),
            [](ComponentContainer& container) -> std::shared_ptr<void> {
                Interface* object = &container.get<Implementation>();
                return std::shared_ptr<void>(static_cast<void*>(object), [](void*) {});
            },
            {});
    }

    template <class T>
    bool isRegistered() const {
        std::lock_guard lock(mutex_);
        return registrations_.count(std::type_index(typeid(T))) > 0;
    }

    // The singleton of type T, created on first use. Throws IllegalState when
    // T is not registered, when the container has stopped, or on a cycle.
    template <class T>
    T& get() {
        return *static_cast<T*>(getErased(std::type_index(typeid(T))));
    }

    // Allows use; a stopped container cannot be started again.
    void start();
    // Disposes of every created singleton, the newest first. All are disposed
    // even when one fails; the first failure is then rethrown.
    void stop();
    bool isRunning() const;

private:
    struct Registration {
        std::function<std::shared_ptr<void>(ComponentContainer&)> create;
        std::function<void(void*)> dispose;
    };
    struct Instance {
        std::type_index type;
        std::shared_ptr<void> object;
    };
    enum class State { NEW, RUNNING, STOPPED };

    void registerErased(std::type_index type, std::function<std::shared_ptr<void>(ComponentContainer&)> create,
                        std::function<void(void*)> dispose);
    void* getErased(std::type_index type);

    Settings settings_;
    mutable std::recursive_mutex mutex_;
    State state_ = State::NEW;
    std::unordered_map<std::type_index, Registration> registrations_;
    std::vector<Instance> instances_;  // in creation order
    std::vector<std::type_index> creating_;
};

}  // namespace vesk::exec
