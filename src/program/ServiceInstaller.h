#pragma once

// "install": makes stowagent a systemd service named "stow-agent" (Description "Stow Agent"): a unit of
// Type=notify whose ExecStart is the running executable (quoted, no arguments), restarted 60 s after a failed start
// or a crash (Restart=on-failure, RestartSec=60) but not after refused credentials (RestartPreventExitStatus=6), with
// 15 minutes for a start (TimeoutStartSec) and 65536 open descriptors (LimitNOFILE), started on demand (enabling it is
// the administrator's decision), then "systemctl daemon-reload", run without a shell.
//
// The service must read what the registration wrote, so the installer hands it the environment that decides
// where and how: STOWAGENT_COMMON_DATA_ROOT and STOWAGENT_REGISTRY_ROOT as Environment= lines when they are set,
// and the bootstrap pass phrase (STOW_BOOTSTRAP_PASS_PHRASE), when set, through an EnvironmentFile of mode 0600 in
// the configuration folder, never in the unit itself.
//
// Paths for tests and unprivileged runs: STOWAGENT_SYSTEMD_UNIT names the unit file (default
// /etc/systemd/system/stow-agent.service); STOWAGENT_SYSTEMCTL the program run instead of "systemctl".
//
// Main thread; one-shot.

#include "foundation/Path.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zel {

inline constexpr char kSystemdUnitVariable[] = "STOWAGENT_SYSTEMD_UNIT";
inline constexpr char kSystemctlVariable[] = "STOWAGENT_SYSTEMCTL";
inline constexpr char kDefaultSystemdUnit[] = "/etc/systemd/system/stow-agent.service";
inline constexpr char kServiceEnvironmentFile[] = "service.env";

struct ServiceInstallPlan {
  std::string executable;  // absolute
  Path unitFile;
  Path environmentFile;                            // written only when passPhrase is set
  std::optional<std::string> passPhrase;           // STOW_BOOTSTRAP_PASS_PHRASE
  std::map<std::string, std::string> environment;  // Environment= values, by name
  std::vector<std::string> reloadCommand;          // argv of the reload
};

// The plan for this process: its executable, the variables above, the configuration folder's env file.
ServiceInstallPlan MakeServiceInstallPlan(const Path& configurationDirectory);

// One word of a unit's command line: in double quotes, with "\" and """ escaped by "\", "%" as "%%" and "$" as
// "$$". 9011 for a word with a line break or a NUL, which a unit cannot hold.
std::string QuoteUnitWord(const std::string& word);

// The unit file's text.
std::string MakeUnitText(const ServiceInstallPlan& plan);

// The env file's line: NAME="value" with "\", """, "$" and "`" escaped by "\". 9011 for a value with a line break
// or a NUL.
std::string MakeEnvironmentLine(const std::string& name, const std::string& value);

// Writes the env file (when a pass phrase is set) and the unit, atomically and with mode 0600, then runs the
// reload. False with a reason on failure; a failed reload leaves the files in place.
bool InstallService(const ServiceInstallPlan& plan, std::string& failure);

// Runs argv[0] (searched on PATH) with the arguments, no shell, standard input from /dev/null; its exit status,
// or -1 when it cannot be started or does not end normally.
int RunProgramAndWait(const std::vector<std::string>& argv);

}  // namespace zel
