/*
 * Registers one object under its concrete type and under one of its base classes, then checks that
 * both lookups reach it and that a shared journal holds a single creation, disposal and
 * destruction.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vesk/exec/component_container.hpp"

namespace vesk::exec {
namespace {

struct Interface {
    virtual ~Interface() = default;
    virtual int id() const = 0;
};

// A second base first, so the interface part sits at an offset inside the object.
struct Other {
    virtual ~Other() = default;
    int padding = 7;
};

struct Implementation final : Other, Interface {
    explicit Implementation(std::vector<std::string>& journal) : journal(journal) { journal.push_back("create"); }
    ~Implementation() override { journal.push_back("destroy"); }
    int id() const override { return 42; }
    std::vector<std::string>& journal;
};

TEST(ComponentAliasTest, BothNamesReachOneObjectWhichIsDisposedOnce) {
    // Outlives the container, because the component keeps a reference to it and still writes from
    // its destructor.
    std::vector<std::string> journal;
    {
        ComponentContainer container;
        container.registerSingleton<Implementation>(
            [&journal](ComponentContainer&) { return std::make_unique<Implementation>(journal); },
            [&journal](Implementation&) { journal.push_back("dispose"); });
        container.registerAlias<Interface, Implementation>();
        container.start();
        Interface& byInterface = container.get<Interface>();
        EXPECT_EQ(byInterface.id(), 42);
        // The cast applies the base-class offset to the concrete pointer, so equality here means
        // the same object, not merely the same raw address.
        EXPECT_EQ(&byInterface, static_cast<Interface*>(&container.get<Implementation>()));
        container.stop();
    }
    // A container that treated the alias as a second owned entry would add entries here.
    EXPECT_EQ(journal, (std::vector<std::string>{"create", "dispose", "destroy"}));
}

}  // namespace
}  // namespace vesk::exec
