// A systemctl for tests: it records every call and keeps one unit's state in
// files of its own. start, stop, restart, enable and disable change that
// state; show prints it as systemctl does (a unit that is not in the unit
// folder is not found), or the text of the file "show" when the test wrote
// one; the file "fail" makes every call fail with its text.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/service_manager.h"
#include "support/temp_dir.h"

namespace pelorvane::testing {

struct FakeSystemctl {
  FakeSystemctl(std::filesystem::path programPath, std::filesystem::path units, std::filesystem::path stateDir)
      : program(std::move(programPath)), unitDir(std::move(units)), state(std::move(stateDir)) {
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(program.parent_path());
    const std::string s = "'" + state.string() + "'", u = "'" + unitDir.string() + "'";
    WriteText(program,
              "#!/bin/sh\n"
              "s=" + s + "; u=" + u + "\n"
              "echo \"$*\" >> $s/calls\n"
              "for a in \"$@\"; do unit=\"$a\"; done\n"
              "[ -f $s/fail ] && { cat $s/fail >&2; exit 1; }\n"
              "case \"$1\" in\n"
              "  daemon-reload|reset-failed) ;;\n"
              "  enable) echo enabled > $s/enabled ;;\n"
              "  disable) echo disabled > $s/enabled ;;\n"
              "  start|restart) echo active > $s/active ;;\n"
              "  stop) echo inactive > $s/active ;;\n"
              "  show)\n"
              "    if [ -f $s/show ]; then cat $s/show; exit 0; fi\n"
              "    if [ ! -f \"$u/$unit\" ]; then printf 'LoadState=not-found\\nActiveState=inactive\\n"
              "MainPID=0\\nUnitFileState=\\nFragmentPath=\\nDropInPaths=\\n'; exit 0; fi\n"
              "    a=$(cat $s/active 2>/dev/null || echo inactive)\n"
              "    pid=0; [ \"$a\" = active ] && pid=4242\n"
              "    printf 'LoadState=loaded\\nActiveState=%s\\nSubState=x\\nMainPID=%s\\nUnitFileState=%s\\n"
              "FragmentPath=%s\\nDropInPaths=%s\\n' \"$a\" \"$pid\" \"$(cat $s/enabled 2>/dev/null || echo disabled)\" "
              "\"$u/$unit\" \"$(cat $s/dropins 2>/dev/null)\" ;;\n"
              "  *) echo \"unknown command $1\" >&2; exit 1 ;;\n"
              "esac\n");
    ::chmod(program.c_str(), 0755);
  }
  explicit FakeSystemctl(const std::filesystem::path& d)
      : FakeSystemctl(d / "bin" / "systemctl", d / "units", d / "systemd-state") {}

  platform::SystemdUnits units() const { return {unitDir, program}; }

  // The calls since the last look, without the queries.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    const auto path = state / "calls";
    if (!std::filesystem::exists(path)) return out;
    std::istringstream in(ReadText(path));
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("show ")) out.push_back(line);
    }
    std::filesystem::remove(path);
    return out;
  }

  std::filesystem::path program, unitDir, state;
};

}  // namespace pelorvane::testing
