#pragma once
// Starting the game client with a fresh ticket, and ending the launcher when it ends.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace vxr::app {

inline constexpr const char* kClientName = "vxr-client";

struct ClientCommand {
    std::filesystem::path program;
    std::vector<std::string> args; // after the program name
    std::filesystem::path working_dir;
};

// The command for a ticket, or nothing when "vxr-client" exists neither in the installation
// directory nor in the current one. The refresh options are passed only with both values.
std::optional<ClientCommand> plan_client_launch(const std::filesystem::path& install_dir,
                                                const std::string& ticket,
                                                const std::string& server_value,
                                                std::optional<std::uint16_t> refresh_port,
                                                const std::optional<std::string>& refresh_secret);

inline constexpr std::string_view kClientNotFound = "Game client not found";

// Starts the client without waiting; on success a detached waiter ends the launcher with
// status 0 once the client is gone. The error is the caption the player reads: "Game
// client not found" or "Failed to start the game client: {error}"; the log says the same.
Result<Unit> launch_client(const std::optional<ClientCommand>& command);

} // namespace vxr::app
