/*
 * Checks the life cycle of container-owned singletons by having small components write their
 * creation, disposal and destruction into one journal. Factories receive the container and fetch
 * their dependencies from it, so creation order follows from the first lookup, and stopping is
 * expected to undo it backwards. Further tests cover cycles, unregistered types, factories that
 * throw, lookup by base class and a first use raced by several threads. In the tests that share a
 * journal, it is declared before the container so that late destructor entries still have a
 * target.
 */
#include "vesk/exec/component_container.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vesk/support/errors.hpp"

namespace vesk::exec {
namespace {

// Components that write what happens to them into one shared journal.
struct Journal {
    std::vector<std::string> events;
};

struct Store {
    Store(Journal& journal) : journal(journal) { journal.events.push_back("create store"); }
    ~Store() { journal.events.push_back("destroy store"); }
    Journal& journal;
};

struct Service {
    Service(Journal& journal, Store& store) : journal(journal), store(store) {
        journal.events.push_back("create service");
    }
    ~Service() { journal.events.push_back("destroy service"); }
    Journal& journal;
    Store& store;
};

class Port {
public:
    // Adapter is registered under Port, so it may be deleted through a Port pointer, which
    // requires a virtual destructor.
    virtual ~Port() = default;
    virtual std::string name() const = 0;
};

class Adapter : public Port {
public:
    std::string name() const override { return "adapter"; }
};

// The lambdas capture the journal by reference, so it must outlive the container. Service's
// factory looks up Store before constructing, which is why "create store" precedes "create
// service" even when only Service is asked for.
void registerAll(ComponentContainer& container, Journal& journal, bool failingDispose = false) {
    container.registerSingleton<Store>(
        [&journal](ComponentContainer&) { return std::make_unique<Store>(journal); },
        [&journal, failingDispose](Store&) {
            // Written before the throw, so the journal shows the attempt even when disposal fails.
            journal.events.push_back("dispose store");
            if (failingDispose) throw std::runtime_error("store would not close");
        });
    container.registerSingleton<Service>(
        [&journal](ComponentContainer& c) { return std::make_unique<Service>(journal, c.get<Store>()); },
        [&journal](Service&) { journal.events.push_back("dispose service"); });
}

TEST(ComponentContainer, CreatesEachSingletonOnceOnFirstUseWithItsDependencies) {
    Journal journal;
    ComponentContainer container;
    registerAll(container, journal);
    container.start();
    EXPECT_TRUE(journal.events.empty()) << "nothing is made before it is asked for";
    Service& first = container.get<Service>();
    Service& second = container.get<Service>();
    EXPECT_EQ(&first, &second);
    // The store that Service's factory received and the one looked up directly must be the same
    // object.
    EXPECT_EQ(&first.store, &container.get<Store>());
    EXPECT_EQ(journal.events, (std::vector<std::string>{"create store", "create service"}));
    EXPECT_EQ(container.settings().environment, "cli");
    EXPECT_EQ(container.settings().httpServerHost, "127.0.0.1");
    EXPECT_EQ(container.settings().staticResourceLocation, "web");
}

TEST(ComponentContainer, StopDisposesInReverseOrderOfCreation) {
    Journal journal;
    ComponentContainer container;
    registerAll(container, journal);
    container.start();
    container.get<Service>();
    // Drops the creation entries so that the comparison below covers stop() alone.
    journal.events.clear();
    container.stop();
    // Each component is disposed and destroyed before the next one is touched, so the store that
    // Service refers to is still alive while Service goes away.
    EXPECT_EQ(journal.events, (std::vector<std::string>{"dispose service", "destroy service", "dispose store",
                                                        "destroy store"}));
    EXPECT_FALSE(container.isRunning());
    EXPECT_THROW(container.get<Store>(), support::IllegalState);
    // Stopping is final: a stopped container neither hands out components nor starts again.
    EXPECT_THROW(container.start(), support::IllegalState);
    EXPECT_NO_THROW(container.stop()) << "stopping twice does nothing";
}

TEST(ComponentContainer, AFailedDisposalStillDisposesTheRestAndIsReported) {
    Journal journal;
    ComponentContainer container;
    registerAll(container, journal, /*failingDispose=*/true);
    container.start();
    container.get<Service>();
    journal.events.clear();
    try {
        container.stop();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "store would not close");
    }
    // The store's disposer throws after writing its entry, yet "destroy store" still follows: a
    // failed disposal does not skip the destruction.
    EXPECT_EQ(journal.events, (std::vector<std::string>{"dispose service", "destroy service", "dispose store",
                                                        "destroy store"}));
}

TEST(ComponentContainer, RefusesUnknownAndCircularComponents) {
    struct A {};
    struct B {};
    ComponentContainer container;
    container.registerSingleton<A>([](ComponentContainer& c) {
        c.get<B>();
        return std::make_unique<A>();
    });
    container.registerSingleton<B>([](ComponentContainer& c) {
        c.get<A>();
        return std::make_unique<B>();
    });
    // Making A asks for B, whose factory asks for A while A is still unfinished. The container has
    // to detect this and throw instead of recursing without end.
    EXPECT_THROW(container.get<A>(), support::IllegalState);
    EXPECT_THROW(container.get<Journal>(), support::IllegalState);
    EXPECT_FALSE(container.isRegistered<Journal>());
    EXPECT_TRUE(container.isRegistered<A>());
}

TEST(ComponentContainer, AFailingFactoryLeavesNothingBehindAndMayBeRetried) {
    int attempts = 0;
    ComponentContainer container;
    container.registerSingleton<Journal>([&attempts](ComponentContainer&) {
        // The first call raises the counter to 1 and throws; the second raises it to 2 and
        // succeeds. A final count of 2 shows that the failure was not remembered in place of an
        // instance.
        if (++attempts == 1) throw std::runtime_error("not yet");
        return std::make_unique<Journal>();
    });
    EXPECT_THROW(container.get<Journal>(), std::runtime_error);
    EXPECT_NO_THROW(container.get<Journal>());
    EXPECT_EQ(attempts, 2);
}

TEST(ComponentContainer, PortsAreRegisteredWithTheirImplementation) {
    ComponentContainer container;
    container.registerSingleton<Port>([](ComponentContainer&) { return std::make_unique<Adapter>(); });
    EXPECT_EQ(container.get<Port>().name(), "adapter");
}

TEST(ComponentContainer, ConcurrentFirstUsesShareOneInstance) {
    // Atomic because a container that ran the factory on several threads would otherwise turn the
    // failure into a data race in the test.
    std::atomic<int> created{0};
    ComponentContainer container;
    container.registerSingleton<Journal>([&created](ComponentContainer&) {
        ++created;
        return std::make_unique<Journal>();
    });
    std::vector<Journal*> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes its own slot, so the vector needs no lock, and the joins come before the
    // reads. The index is captured by value because the loop changes it while threads run.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &container.get<Journal>(); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(created.load(), 1);
    for (Journal* journal : seen) EXPECT_EQ(journal, seen[0]);
}

}  // namespace
}  // namespace vesk::exec
