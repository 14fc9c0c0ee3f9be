#include <cstdio>

#include "vesk/support/build_info.hpp"

int main() {
    std::printf("vesk %s\n", vesk::support::buildInfo().version.c_str());
    return 0;
}
