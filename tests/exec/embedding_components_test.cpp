// The composition root wires every service a command asks the container for.
#include "vesk/exec/components.hpp"

#include <gtest/gtest.h>

#include "vesk/app/system/embedding_generation.hpp"
#include "vesk/exec/component_container.hpp"

namespace vesk::exec {
namespace {

TEST(Components, TheEmbeddingPhaseIsASingletonOverTheSharedPorts) {
    ComponentContainer container;
    registerComponents(container);
    container.start();
    app::EmbeddingGeneration& first = container.get<app::EmbeddingGeneration>();
    EXPECT_EQ(&first, &container.get<app::EmbeddingGeneration>());
    container.stop();
}

}  // namespace
}  // namespace vesk::exec
