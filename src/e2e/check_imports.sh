#!/usr/bin/env bash
# Checks that Windows programs import only DLLs that every Windows has: a DLL of the toolchain
# (libstdc++, libgcc, libwinpthread) or of a library would have to ship beside the executable.
# winhttp.dll comes in through the transport library (src/http/) alone, which check_transport.sh
# keeps the only code that includes WinHTTP's headers or links it.
# usage: check_imports.sh OBJDUMP PROGRAM.exe...
set -euo pipefail
objdump=$1
shift
system='^(kernel32|kernelbase|ntdll|user32|advapi32|bcrypt|winhttp|msvcrt|ws2_32|shell32|ole32|oleaut32|crypt32|secur32|shlwapi|userenv|version|api-ms-win-[a-z0-9-]+)\.dll$'
status=0
for exe in "$@"; do
  dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
  [ -n "$dlls" ] || { echo "$exe: no imports found" >&2; status=1; continue; }
  while read -r dll; do
    if ! echo "$dll" | tr '[:upper:]' '[:lower:]' | grep -Eq "$system"; then
      echo "$exe imports $dll, which is not part of Windows" >&2
      status=1
    fi
  done <<<"$dlls"
  echo "$(basename "$exe"): $(echo $dlls)"
done
exit $status
