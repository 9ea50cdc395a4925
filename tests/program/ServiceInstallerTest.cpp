// "install": the systemd unit's text and quoting, the pass phrase's environment file, the environment the service
// needs to find the registration, and the reload run without a shell.

#include "ProgramTestSupport.h"
#include "program/ServiceInstaller.h"
#include "support/TestSupport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace zel::test {
namespace {

namespace fs = std::filesystem;

// Checks two different quotings: a dollar sign is doubled in a unit word but gets a backslash in
// the environment file.
TEST(ServiceInstallerTest, QuotingOfUnitWordsAndEnvironmentValues) {
  struct Row {
    std::string word;
    std::string quoted;
  };
  // The plain path is quoted too, not just the one with a space. Quotes and backslashes get a
  // backslash, while % and $ are doubled, since systemd would otherwise expand them: /100%/$HOME
  // becomes /100%%/$$HOME.
  const std::vector<Row> words = {
      {"/usr/bin/stowagent", "\"/usr/bin/stowagent\""},
      {"/opt/stow agent/bin/stowagent", "\"/opt/stow agent/bin/stowagent\""},
      {R"(/a"b\c)", R"("/a\"b\\c")"},
      {"/100%/$HOME", "\"/100%%/$$HOME\""},
  };
  for (const Row& row : words) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(QuoteUnitWord(row.word), row.quoted);
  }
  // A line break would end the directive and let the rest be read as another one, here
  // ExecStartPre, so the word has to be refused rather than quoted.
  ExpectError([] { QuoteUnitWord("/bin/a\nExecStartPre=/bin/evil"); }, ExCode::NotImplemented);

  // Quote, dollar, backslash and backtick each gain one backslash, and the returned line carries
  // its closing newline.
  EXPECT_EQ(MakeEnvironmentLine("STOW_BOOTSTRAP_PASS_PHRASE", R"(p"a$s\s`w)"),
            "STOW_BOOTSTRAP_PASS_PHRASE=\"p\\\"a\\$s\\\\s\\`w\"\n");
  ExpectError([] { MakeEnvironmentLine("STOW_BOOTSTRAP_PASS_PHRASE", "two\nlines"); }, ExCode::NotImplemented);
}

TEST(ServiceInstallerTest, UnitText) {
  ServiceInstallPlan plan;
  plan.executable = "/usr/local/bin/stowagent";
  plan.environmentFile = Path("/var/lib/stowagent/service.env");
  plan.environment = {{"STOWAGENT_COMMON_DATA_ROOT", "/srv/data"}, {"STOWAGENT_REGISTRY_ROOT", "/srv/registry"}};
  plan.passPhrase = "secret phrase";
  const std::string unit = MakeUnitText(plan);
  EXPECT_EQ(unit,
            "[Unit]\n"
            "Description=Stow Agent\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/usr/local/bin/stowagent\"\n"
            "Restart=on-failure\n"
            "RestartSec=60\n"
            "RestartPreventExitStatus=6\n"
            "TimeoutStartSec=15min\n"
            "LimitNOFILE=65536\n"
            "Environment=\"STOWAGENT_COMMON_DATA_ROOT=/srv/data\"\n"
            "Environment=\"STOWAGENT_REGISTRY_ROOT=/srv/registry\"\n"
            "EnvironmentFile=/var/lib/stowagent/service.env\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // The pass phrase itself never appears in the unit.
  EXPECT_EQ(unit.find("secret"), std::string::npos);

  // The search covers both Environment= and EnvironmentFile=, which share the prefix. The plan
  // still has its environmentFile path, so it is the absent pass phrase that leaves that line out.
  plan.passPhrase.reset();
  plan.environment.clear();
  EXPECT_EQ(MakeUnitText(plan).find("Environment"), std::string::npos);
}

TEST(ServiceInstallerTest, InstallWritesTheFilesAndReloads) {
  TempFolder folder("program-install");
  const fs::path config = folder.Get() / "config";
  fs::create_directories(config);
  // The units folder is not made here, unlike config: reading the unit back below shows that the
  // install created it.
  const fs::path unit = folder.Get() / "units" / "stow-agent.service";
  const fs::path reloaded = folder.Get() / "reloaded";

  ScopedEnv unitPath(kSystemdUnitVariable, unit.string());
  ScopedEnv systemctl(kSystemctlVariable, "touch");
  ScopedEnv passPhrase("STOW_BOOTSTRAP_PASS_PHRASE", "phrase $1");
  ScopedEnv dataRoot("STOWAGENT_COMMON_DATA_ROOT", (folder.Get() / "data").string());
  // With no value given, the registry root must be missing from the plan's environment, not
  // present as an empty entry.
  ScopedEnv registryRoot("STOWAGENT_REGISTRY_ROOT", std::nullopt);
  ServiceInstallPlan plan = MakeServiceInstallPlan(Path(config.string()));
  EXPECT_EQ(plan.unitFile.GetText(), unit.string());
  EXPECT_EQ(plan.environmentFile.GetText(), (config / "service.env").string());
  EXPECT_EQ(plan.passPhrase, std::optional<std::string>("phrase $1"));
  EXPECT_EQ(plan.environment,
            (std::map<std::string, std::string>{{"STOWAGENT_COMMON_DATA_ROOT", (folder.Get() / "data").string()}}));
  EXPECT_EQ(plan.reloadCommand, (std::vector<std::string>{"touch", "daemon-reload"}));
  EXPECT_EQ(plan.executable.front(), '/');

  // "touch daemon-reload" in a folder of the test's own shows that the reload ran, with its argument, no shell.
  plan.reloadCommand = {"touch", reloaded.string()};
  std::string failure;
  ASSERT_TRUE(InstallService(plan, failure)) << failure;
  EXPECT_EQ(ReadFileText(unit), MakeUnitText(plan));
  EXPECT_EQ(ReadFileText(config / "service.env"), "STOW_BOOTSTRAP_PASS_PHRASE=\"phrase \\$1\"\n");
  struct stat info {};
  ASSERT_EQ(::stat((config / "service.env").c_str(), &info), 0);
  // The mask drops the file type bits; 0600 leaves the pass phrase readable and writable by its
  // owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(reloaded));

  // The false program exits with 1. The message puts daemon-reload after the program's name,
  // though the command here is that one word.
  plan.reloadCommand = {"false"};
  EXPECT_FALSE(InstallService(plan, failure));
  EXPECT_EQ(failure, "false daemon-reload failed (exit status 1)");
  plan.reloadCommand = {(folder.Get() / "no-such-program").string()};
  EXPECT_FALSE(InstallService(plan, failure));
  // The reload command is still the missing program, yet the expected failure names the unit's
  // path: the write fails first and the reload is not reached.
  plan.unitFile = Path((folder.Get() / "units").string());  // a folder in the unit's place
  EXPECT_FALSE(InstallService(plan, failure));
  EXPECT_EQ(failure, "cannot write " + (folder.Get() / "units").string());
}

}  // namespace
}  // namespace zel::test
