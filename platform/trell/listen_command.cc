#include "platform/trell/commands.h"

namespace trell {

int run_listen(const Module&, const std::vector<std::string>&) {
    complain("listen is not available yet");
    return kExitUsage;
}

}  // namespace trell
