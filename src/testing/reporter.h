// A game or program for process tests that reports what it was started with. Header only, like
// wait.h. The script reads /proc: Linux only.
#pragma once

#include <string>

namespace testenv {

// A shell script that writes into report (whole, then renamed in place) its arguments one per
// line in brackets, its folder, session and standard streams.
inline std::string ReporterScript(const std::string& report) {
  return "#!/bin/sh\n"
         "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); "
         "err=$(readlink /proc/$$/fd/2)\n"
         "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
         "{\n"
         "  for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
         "  printf 'cwd=%s\\nsid=%s\\nstdin=%s\\nstdout=%s\\nstderr=%s\\n' \"$(pwd -P)\" \"$sid\" "
         "\"$in\" \"$out\" \"$err\"\n"
         "} > '" +
         report +
         ".tmp'\n"
         "mv '" +
         report + ".tmp' '" + report + "'\n";
}

}  // namespace testenv
