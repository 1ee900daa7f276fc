/*
 * Checks how command-line arguments turn into replica settings and an installation folder.
 * Argument lists go through the real parse_args, and the resulting Args is handed to settings_from
 * or install_dir, so parsing and conversion are tested together.
 */
#include "main/startup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/executable.h"

namespace veloran::app {
namespace {

// If parse_args yields anything but Args, std::get throws and the test fails there.
Args parsed(const std::vector<std::string>& arguments) { return std::get<Args>(parse_args(arguments)); }

TEST(Settings, FromTheCommandLineAlone) {
  const replica::Settings defaults = settings_from(parsed({}));
  EXPECT_EQ(defaults.listen, "0.0.0.0:30444");
  EXPECT_EQ(defaults.timeout, std::chrono::seconds(12));
  EXPECT_EQ(defaults.interval, 600u);
  EXPECT_FALSE(defaults.advertise);
  EXPECT_FALSE(defaults.introductions);

  // Port, timeout and interval differ from the defaults above, so an ignored option cannot pass
  // unnoticed.
  const replica::Settings given = settings_from(parsed({"--port", "7", "--timeout", "3", "--interval", "1", "--seed",
                                                        "b:1", "--seed", "a:2", "--ignore-ip", "10.0.0.1",
                                                        "--advertise", "h:3", "--node", "d", "--pin", "p",
                                                        "--staking-gateway", "--wallet-codes", "--activate",
                                                        "--activate-staking"}));
  EXPECT_EQ(given.listen, "0.0.0.0:7");
  EXPECT_EQ(given.timeout, std::chrono::seconds(3));
  EXPECT_EQ(given.interval, 1u);
  // Seeds keep their command-line order; sorting would put "a:2" first.
  EXPECT_EQ(given.seeds, (std::vector<std::string>{"b:1", "a:2"}));
  EXPECT_EQ(given.ignore_ip, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(given.advertise, "h:3");
  EXPECT_TRUE(given.staking_gateway && given.wallet_codes && given.activate && given.activate_staking);
  EXPECT_FALSE(given.introductions) << "only client mode turns them on";

  // A full --listen endpoint wins over --port, even when --port comes later: 9 is ignored.
  EXPECT_EQ(settings_from(parsed({"--listen", "1.2.3.4:5", "--port", "9"})).listen, "1.2.3.4:5");
}

TEST(InstallDir, TheConfigOptionElseTheProgramsFolder) {
  EXPECT_EQ(*install_dir(parsed({"--config", "some/where"})), "some/where");
  const std::string program = *platform::executable_path();
  EXPECT_EQ(*install_dir(parsed({})), std::filesystem::path(program).parent_path().string());
  // An absolute path keeps the default folder independent of the working directory.
  EXPECT_TRUE(std::filesystem::path(program).is_absolute());
}

}  // namespace
}  // namespace veloran::app
