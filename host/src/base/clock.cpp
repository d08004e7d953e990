/*
 * Hands out the system's steady and wall clocks through one stateless object, shared by every
 * caller and living until exit.
 */
#include "base/clock.hpp"

namespace kestrune {
namespace {

class RealTime final : public TimeSource {
 public:
  [[nodiscard]] SteadyTime steady() const override { return std::chrono::steady_clock::now(); }
  [[nodiscard]] WallTime wall() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const TimeSource& real_time() {
  static const RealTime instance;
  return instance;
}

}  // namespace kestrune
