/*
 * Checks how the launch command for the client is planned from files on disk. Each test gets a
 * fresh install directory and a separate current directory, puts client files in one, both or
 * neither, then compares the planned program, working directory and arguments. Nothing is started.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/client_launch.hpp"

namespace vxr::app {
namespace {

namespace fs = std::filesystem;

struct ClientLaunch : ::testing::Test {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    fs::path root = fs::temp_directory_path() / ("vxr-client-" + std::to_string(getpid()));
    fs::path install = root / "install";
    fs::path cwd = root / "cwd";
    // Read before the constructor body changes the current directory, so the destructor can go
    // back.
    fs::path saved_cwd = fs::current_path();
    ClientLaunch() {
        fs::remove_all(root);
        fs::create_directories(install);
        fs::create_directories(cwd);
        fs::current_path(cwd);
    }
    ~ClientLaunch() override {
        // Leave the tree before deleting it, or the process would be left in a removed directory.
        fs::current_path(saved_cwd);
        fs::remove_all(root);
    }
    static void touch(const fs::path& p) { std::ofstream(p) << "#!/bin/sh\n"; }
};

TEST_F(ClientLaunch, NoClientAnywhere) {
    EXPECT_FALSE(plan_client_launch(install, "t", "global", 4000, std::string("s")));
}

TEST_F(ClientLaunch, InstallDirWinsOverCurrentDir) {
    touch(install / "vxr-client");
    touch(cwd / "vxr-client");
    auto command = plan_client_launch(install, "tkt", "global:1", 4000, std::string(48, 'a'));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program, install / "vxr-client");
    // The working directory follows the place where the program was found.
    EXPECT_EQ(command->working_dir, install);
    EXPECT_EQ(command->args,
              (std::vector<std::string>{"--ticket", "tkt", "--server", "global:1", "--refresh-port",
                                        "4000", "--refresh-secret", std::string(48, 'a')}));
}

TEST_F(ClientLaunch, CurrentDirAndNoRefreshServer) {
    touch(cwd / "vxr-client");
    auto command = plan_client_launch(install, "tkt", "test", std::nullopt, std::nullopt);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program, cwd / "vxr-client");
    EXPECT_EQ(command->working_dir, cwd);
    EXPECT_EQ(command->args, (std::vector<std::string>{"--ticket", "tkt", "--server", "test"}));
    // A port without a secret is not enough for the refresh options either.
    EXPECT_EQ(plan_client_launch(install, "t", "s", 4000, std::nullopt)->args.size(), 4u);
}

} // namespace
} // namespace vxr::app
