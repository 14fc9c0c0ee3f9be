// Build information compiled into the program (generated at configure time).
#pragma once

#include <string>

namespace vesk::support {

struct BuildInfo {
    std::string version;
    std::string ref;
    std::string refType;
    std::string commit;
};

const BuildInfo& buildInfo();

}  // namespace vesk::support
