// Runs our relay bridge in a process of its own, as socat runs in its own:
//   relay-bridge <data root>
// bridges run/agent-a.relay.sock (old) to run/agent-b.relay.sock (new) and
// exits when the bridge fails.
#include <chrono>
#include <cstdio>
#include <thread>

#include "channel/relay.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: relay-bridge <data root>\n");
    return 2;
  }
  auto bridge = relay::Bridge::connect(argv[1], "a", "b");
  if (!bridge) {
    std::fprintf(stderr, "%s\n", bridge.error().c_str());
    return 1;
  }
  // The copy threads do the work; this thread only notices when they end.
  while (!(*bridge)->failure()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
