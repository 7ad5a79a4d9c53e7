#!/usr/bin/env bash
# Drives the bash completion function of bm the way bash does (COMP_WORDS, COMP_CWORD) over a
# table of command lines and compares what it offers. Usage: bash_completion_test.sh FILE
set -uo pipefail
# shellcheck source=/dev/null
source "$1"

search_flags="--input --name --username --phone --location --state --country --gender"
search_flags+=" --language --work --interests --life --brand --info --text --report-id"

failures=0
# check "LINE" "EXPECTED": LINE is split on blanks as bash would; a trailing blank means the
# cursor is on a new, empty word. EXPECTED is the offered words, blank-separated, in order.
check() {
  local line=$1 expected=$2
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=(unset)
  _bm bm "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got="${COMPREPLY[*]}"
  if [[ $got != "$expected" ]]; then
    printf 'FAIL %-32s offered [%s], want [%s]\n' "'$line'" "$got" "$expected"
    failures=$((failures + 1))
  fi
}

# Command words and global options, which bm accepts anywhere.
check "bm " "login whoami parse lookup search"
check "bm se" "search"
check "bm l" "login lookup"
check "bm --" "--json --timeout --help"
check "bm --json se" "search"
check "bm --timeout 30s wh" "whoami"
check "bm --timeout = 30s wh" "whoami"   # --timeout=30s, as bash splits it
check "bm --timeout " ""
check "bm --timeout=" ""
check "bm whoami --j" "--json"
check "bm whoami " ""
check "bm login " ""
# search: its flags, and status only as the word right after it.
check "bm search st" "status"
check "bm search " "status"
check "bm search --" "$search_flags --json --timeout --help"
check "bm search --re" "--report-id"
check "bm search -na" ""                  # one hyphen is bm's too, but not offered
check "bm search --name Jane st" ""
check "bm search --name Jane --lo" "--location"
check "bm search --json --name Jane --lo" "--location"
check "bm search --name " ""              # the value of --name
check "bm search --name --" ""            # a value, even one that looks like a flag
check "bm search -report-id --" ""        # one hyphen takes a value as well
check "bm search --name --json --lo" "--location"   # --json was the name
check "bm search --name = Jane --t" "--text --timeout"
check "bm search status " ""
check "bm search status R1 --j" "--json"
check "bm search status --t" "--timeout"
# Free text: nothing at all.
check "bm parse " ""
check "bm parse --" ""
check "bm parse Jane in " ""
check "bm lookup " ""
check "bm -- " ""
check "bm search -- --n" ""

if ((failures > 0)); then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "bash completion: all cases pass"
