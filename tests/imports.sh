#!/usr/bin/env bash
# velmor.exe is copied alone into the agent folder and started from there, so it may import
# nothing but DLLs every Windows system has.
set -euo pipefail
exe=$1
allowed='^(kernel32|user32|advapi32|shell32|ole32|bcrypt|ntdll|setupapi|winhttp|crypt32|msvcrt|ws2_32|cfgmgr32)\.dll$'
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
[ -n "$dlls" ] || { echo "no imports found in $exe" >&2; exit 1; }
bad=$(grep -Ev "$allowed" <<<"$dlls" || true)
if [ -n "$bad" ]; then
  echo "velmor.exe needs DLLs that a Windows system does not have:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "imports: $(tr '\n' ' ' <<<"$dlls")"
