#include "app/speed_commands.h"

#include "gallery/speed_test.h"

namespace tarnwick {

namespace {

// Each call measures on a client of its own, so two tests at once do not share connections
// (they do measure each other's traffic, which is not worth preventing).
Result<gallery::SpeedResult> speed_test(AppState& state) { return gallery::speed_test(clock_of(state)); }

Result<double> upload_probe(AppState& state) { return gallery::upload_probe(clock_of(state)); }

constexpr CommandSpec kSpeedCommands[] = {
    command<&speed_test>("speed_test", Mode::Network),
    command<&upload_probe>("upload_probe", Mode::Network),
};

}  // namespace

std::span<const CommandSpec> speed_commands() { return kSpeedCommands; }

}  // namespace tarnwick
